#include "utilities/FileHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace Qiv {

namespace {

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over; the guard no longer closes it.
    void release() { fd_ = -1; }
    // Closes now and reports whether the close went well.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Opens an existing regular file without following a link at the path.
int openRegularNoFollow(const std::string& path, int access) {
    return ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAllAt(int fd, const std::string& content, off_t offset) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::pwrite(fd, data, left, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Lock holders are our own processes for a few milliseconds, but anyone who
// can open a file can lock it: never wait without end.
constexpr auto kUpdateLockWait = std::chrono::seconds(2);
constexpr auto kReadLockWait = std::chrono::milliseconds(500);

bool lockWithin(int fd, int operation, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void syncFolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The whole new content over the old, then the rest cut off, on the open
// file itself: owner, mode and identity stay. Room is reserved first, so a
// full disk or a size limit fails before any byte changes.
bool rewriteInPlace(int fd, const std::string& content) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<off_t>(content.size());
    if (size > info.st_size) {
        const int reserved = ::posix_fallocate(fd, 0, size);
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return false;
    }
    return writeAllAt(fd, content, 0) && ::ftruncate(fd, size) == 0 && ::fsync(fd) == 0;
}

std::string temporaryNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return folder + "." + name + ".tmp" + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1)) + "_" + std::to_string(ticks & 0xffffff);
}

// Extension of the last path element without its dot; a name whose only dot
// is its first character is all extension.
std::string extensionOf(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

FileHelper::ReadResult FileHelper::readRegularFile(const std::string& path, std::string& content,
                                                   const UpdateLock* held) {
    // Looked at before it is opened: opening a FIFO or a device may block or
    // have effects of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::MISSING : ReadResult::FAILED;
    }
    if (!S_ISREG(info.st_mode)) return ReadResult::NOT_REGULAR;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::MISSING : ReadResult::FAILED;
    FdGuard guard(fd);
    // The entry may have been swapped between the look and the open.
    if (::fstat(fd, &info) != 0) return ReadResult::FAILED;
    if (!S_ISREG(info.st_mode)) return ReadResult::NOT_REGULAR;
    if (held == nullptr || !held->held()) {
        // A writer that keeps its lock beyond the wait does not stop us reading.
        (void)lockWithin(fd, LOCK_SH, std::chrono::steady_clock::now() + kReadLockWait);
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return ReadResult::FAILED;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    content = std::move(text);
    return ReadResult::OK;
}

bool FileHelper::isReadableRegularFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    FdGuard guard(fd);
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool FileHelper::setAllPermissions(std::string path) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    int fd = openRegularNoFollow(path, O_RDONLY);
    if (fd < 0 && errno == EACCES) fd = openRegularNoFollow(path, O_WRONLY);
    if (fd < 0) return false;
    FdGuard guard(fd);
    struct stat opened {};
    // The entry may have been swapped between the look and the open.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != before.st_ino ||
        opened.st_dev != before.st_dev) {
        return false;
    }
    return ::fchmod(fd, (opened.st_mode & 07777) | 0222) == 0;
}

bool FileHelper::createDirectory(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    ec.clear();
    return std::filesystem::create_directory(path, ec) && !ec;
}

bool FileHelper::createFile(const std::string& path) {
    try {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        if (!ec && status.type() != std::filesystem::file_type::not_found) return false;
        // Exclusive and not through a link: something made there meanwhile is
        // left alone.
        FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        return fd.get() >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileHelper::deleteFile(std::string path) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec || !boost::filesystem::is_regular_file(status)) return false;
    boost::filesystem::remove(path, ec);
    return !ec;
}

FileHelper::UpdateLock::UpdateLock(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kUpdateLockWait;
    // A file found replaced once locked means the writer we waited for is
    // done; the new one is tried next. A busy writer may replace it many
    // times over while we wait, so only the time limit ends the wait.
    do {
        int candidate = openRegularNoFollow(path, O_RDONLY);
        if (candidate < 0 && errno == EACCES) candidate = openRegularNoFollow(path, O_WRONLY);
        if (candidate < 0) {
            // Nothing there to lock (a link is never written through).
            failed = !(errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
            return;
        }
        FdGuard guard(candidate);
        struct stat opened {};
        if (::fstat(candidate, &opened) != 0) break;
        if (!S_ISREG(opened.st_mode)) return;
        if (!lockWithin(candidate, LOCK_EX, deadline)) break;
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0) {
            if (errno == ENOENT) return;  // removed meanwhile: nothing to lock
            break;
        }
        if (sameFile(now, opened)) {
            fd = candidate;
            guard.release();
            return;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    failed = true;
}

FileHelper::UpdateLock::~UpdateLock() {
    if (fd >= 0) ::close(fd);  // releases the lock
}

bool FileHelper::writeFileAtomically(const std::string& path, const std::string& content, AtLink atLink,
                                     std::optional<mode_t> mode) {
    const UpdateLock lock(path);
    if (!lock.ok()) return false;
    return writeFileAtomically(path, content, lock, atLink, mode);
}

bool FileHelper::writeFileAtomically(const std::string& path, const std::string& content, const UpdateLock& held,
                                     AtLink atLink, std::optional<mode_t> mode) {
    // `inPlace` is the existing file opened for writing: the fallback, and
    // the proof that we may change it at all.
    int inPlace = -1;
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISLNK(old.st_mode)) {
            if (atLink == AtLink::REFUSE) return false;
        } else if (!S_ISREG(old.st_mode)) {
            return false;
        } else {
            inPlace = openRegularNoFollow(path, O_WRONLY);
            if (inPlace < 0) return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    FdGuard inPlaceGuard(inPlace);
    const bool existed = inPlace >= 0;
    if (existed) {
        struct stat locked {};
        if (::fstat(inPlace, &old) != 0 || !S_ISREG(old.st_mode)) return false;
        // Under someone else's lock? Only when a process that does not lock replaced it.
        if (held.held() && (::fstat(held.fd, &locked) != 0 || !sameFile(locked, old))) return false;
    }
    // Where the folder is closed to us (or its sticky bit keeps us from
    // replacing another user's file), the file is rewritten where it is.
    const auto folderRefused = [](int error) { return error == EACCES || error == EPERM || error == EROFS; };

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryNameFor(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return existed && folderRefused(errno) && rewriteInPlace(inPlace, content);
        }
    }
    if (fd < 0) return false;
    FdGuard guard(fd);

    bool ok = true;
    if (existed) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Keeps the owner when we may (as root); otherwise the file becomes ours.
            (void)::fchown(fd, old.st_uid, old.st_gid);
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    if (mode) ok = ok && ::fchmod(fd, *mode) == 0;
    ok = ok && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = guard.close() && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        syncFolderOf(path);
        return true;
    }
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return ok && existed && folderRefused(renameError) && rewriteInPlace(inPlace, content);
}

std::vector<std::string> FileHelper::getDirectoryContentRecursive(const std::string& dir, bool includeDirectories,
                                                                 const std::string& extension) {
    namespace fs = std::filesystem;
    std::vector<std::string> result;
    try {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeEc;
            if (!includeDirectories && entry.is_directory(typeEc)) continue;
            if (!extension.empty() && extensionOf(entry.path()) != extension) continue;
            result.push_back(entry.path().string());
        }
    } catch (...) {
        // What was gathered so far stands.
    }
    return result;
}

std::vector<std::string> FileHelper::getDirectoryContent(const std::string& dir, bool directoriesOnly, bool all) {
    namespace fs = std::filesystem;
    std::vector<std::string> result;
    // The raising form: a state that cannot be read goes to the caller.
    if (!fs::exists(fs::path(dir))) return result;

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const std::string base = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeEc;
        const fs::file_status status = fs::symlink_status(it->path(), typeEc);
        if (typeEc) continue;
        const bool isDirectory = fs::is_directory(status);
        if (all || (directoriesOnly ? isDirectory : !isDirectory)) result.push_back(base + name);
    }
    return result;
}

}  // namespace Qiv
