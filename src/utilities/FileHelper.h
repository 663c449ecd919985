#pragma once

#include <string>
#include <vector>

namespace Qiv {

// File-system chores. Nothing here follows a symbolic link when it changes or
// creates a file.
class FileHelper {
public:
    // Adds write permission for owner, group and others to a regular file.
    // False when the path is missing, is not a regular file (a link, a
    // directory, ...) or the change fails.
    static bool setAllPermissions(std::string path);

    // Removes a regular file; false for anything else or on any error.
    static bool deleteFile(std::string path);

    enum class ReadResult { OK, MISSING, NOT_REGULAR, FAILED };

    // Reads a whole regular file (following links). Never waits on what is
    // at the path: a FIFO, a device or a folder is refused as NOT_REGULAR
    // without being read.
    static ReadResult readRegularFile(const std::string& path, std::string& content);

    // Whether a regular file at the path can be opened for reading now.
    static bool isReadableRegularFile(const std::string& path);

    // Replaces the file with `content` through a temporary file in the same
    // folder, so readers see either the old or the new content. An existing
    // file keeps its permission bits; a link or other non-regular entry at the
    // path, or a file we may not write, is left alone and gives false.
    static bool writeFileAtomically(const std::string& path, const std::string& content);

    // Paths of the entries at every depth below dir, in the order the walk
    // yields them; links to folders are not followed. Folders are left out
    // unless includeDirectories; with a non-empty extension only entries whose
    // extension is exactly that (case-sensitive) are kept. Never raises: an
    // error ends the walk and what was gathered so far is returned.
    static std::vector<std::string> getDirectoryContentRecursive(const std::string& dir, bool includeDirectories,
                                                                 const std::string& extension);

    // Full paths of the entries directly in dir, names beginning with "."
    // left out. all keeps everything, else directoriesOnly keeps folders only,
    // else only what is not a folder. A missing dir gives an empty list; a dir
    // whose state cannot be read raises the file-system error.
    static std::vector<std::string> getDirectoryContent(const std::string& dir, bool directoriesOnly, bool all);
};

}  // namespace Qiv
