#pragma once

#include <sys/types.h>

#include <optional>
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

    // True when something already exists at path; otherwise makes that one
    // folder (its parent must exist). False on any failure, never raises.
    static bool createDirectory(const std::string& path);

    // Makes an empty file where nothing exists yet (a link there counts as
    // something). False when anything is at path, the file cannot be made,
    // or on any error; never raises.
    static bool createFile(const std::string& path);

    // Removes a regular file; false for anything else or on any error.
    static bool deleteFile(std::string path);

    // An exclusive advisory lock (flock) on an existing regular file, held
    // for one read-change-write cycle so that two processes changing the
    // same file do not lose each other's changes. A file that was replaced
    // while we waited is locked afresh. Nothing is locked when no regular
    // file is at the path (not followed through a link).
    class UpdateLock {
    public:
        explicit UpdateLock(const std::string& path);
        ~UpdateLock();
        UpdateLock(const UpdateLock&) = delete;
        UpdateLock& operator=(const UpdateLock&) = delete;

        // False when the file is there but its lock could not be had in time.
        bool ok() const { return !failed; }
        bool held() const { return fd >= 0; }

    private:
        friend class FileHelper;
        int fd = -1;
        bool failed = false;
    };

    enum class ReadResult { OK, MISSING, NOT_REGULAR, FAILED };

    // Reads a whole regular file (following links), under a shared lock so
    // that a rewrite in place is never seen half-done; `held` is the
    // caller's own update lock on it, if any. Never waits on what is at the
    // path: a FIFO, a device or a folder is refused as NOT_REGULAR without
    // being read.
    static ReadResult readRegularFile(const std::string& path, std::string& content,
                                      const UpdateLock* held = nullptr);

    // Whether a regular file at the path can be opened for reading now.
    static bool isReadableRegularFile(const std::string& path);

    // What a write does with a symbolic link at the path.
    enum class AtLink { REFUSE, REPLACE };

    // Replaces the file with `content` so that readers see either the old or
    // the new content: through a temporary file renamed over it where the
    // folder allows that, else (a file we may write in a folder we may not)
    // by rewriting it in place: the whole new content first, then the cut.
    // Runs under the file's update lock (its own, or `held`). An existing
    // file keeps its permission bits; anything but a regular file at the
    // path (or a link, with REFUSE) and a file we may not write give false.
    // `mode`, when given, is the file's permission bits afterwards whatever
    // it had and whatever the umask (files other processes must read).
    static bool writeFileAtomically(const std::string& path, const std::string& content,
                                    AtLink atLink = AtLink::REFUSE, std::optional<mode_t> mode = std::nullopt);
    static bool writeFileAtomically(const std::string& path, const std::string& content, const UpdateLock& held,
                                    AtLink atLink = AtLink::REFUSE, std::optional<mode_t> mode = std::nullopt);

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
