#include "utilities/FileHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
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

FileHelper::ReadResult FileHelper::readRegularFile(const std::string& path, std::string& content) {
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

bool FileHelper::deleteFile(std::string path) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec || !boost::filesystem::is_regular_file(status)) return false;
    boost::filesystem::remove(path, ec);
    return !ec;
}

bool FileHelper::writeFileAtomically(const std::string& path, const std::string& content) {
    bool existed = false;
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) return false;
        // Only replace what we would be allowed to write in place.
        const int probe = openRegularNoFollow(path, O_WRONLY);
        if (probe >= 0) {
            FdGuard guard(probe);
            if (::fstat(probe, &old) != 0 || !S_ISREG(old.st_mode)) return false;
            existed = true;
        } else if (errno != ENOENT) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryNameFor(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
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
    ok = ok && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = guard.close() && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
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
