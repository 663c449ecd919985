#pragma once

#include <string>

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

    // Replaces the file with `content` through a temporary file in the same
    // folder, so readers see either the old or the new content. An existing
    // file keeps its permission bits; a link or other non-regular entry at the
    // path, or a file we may not write, is left alone and gives false.
    static bool writeFileAtomically(const std::string& path, const std::string& content);
};

}  // namespace Qiv
