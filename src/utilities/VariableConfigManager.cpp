#include "utilities/VariableConfigManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "core/LoggerQiv.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a fresh file beside target; never reuses or follows anything that
// already exists under the chosen name.
int createTempBeside(const fs::path& target, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = target;
        candidate += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
        if (fd >= 0) {
            tempPath = candidate.string();
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void syncFolderOf(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool VariableConfigManager::initialize(std::string path, std::string newDelimiter) {
    delimiter = std::move(newDelimiter);
    filePath = std::move(path);
    return read();
}

bool VariableConfigManager::read() {
    try {
        std::string text;
        switch (FileHelper::readRegularFile(filePath, text)) {
            case FileHelper::ReadResult::OK: break;
            case FileHelper::ReadResult::MISSING: return true;
            case FileHelper::ReadResult::NOT_REGULAR:
                QIV_LOG_ERROR("Not a regular file: " << filePath);
                return false;
            case FileHelper::ReadResult::FAILED:
                QIV_LOG_ERROR("Cannot read file: " << filePath);
                return false;
        }
        rows.clear();
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            rows.push_back(parseLine(line));
        }
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    return false;
}

std::vector<std::string> VariableConfigManager::parseLine(const std::string& line) const {
    std::vector<std::string> fields;
    if (delimiter.empty()) {
        // Nothing to split at: the line is one field.
        if (!line.empty()) fields.push_back(line);
        return fields;
    }
    std::size_t start = 0;
    for (std::size_t pos = line.find(delimiter); pos != std::string::npos;
         pos = line.find(delimiter, start)) {
        fields.push_back(line.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    if (start < line.size()) {
        fields.push_back(line.substr(start));
    }
    return fields;
}

bool VariableConfigManager::write(const std::vector<std::vector<std::string>>& newRows) {
    std::string tempPath;
    try {
        const fs::path target(filePath);
        // Something other than a file (such as a folder) is never replaced.
        const fs::file_status status = fs::status(target);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            return false;
        }

        std::string content;
        for (const auto& row : newRows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i != 0) content += delimiter;
                content += row[i];
            }
            content += '\n';
        }

        // Written beside the file and renamed over it, so that readers see the
        // old or the new content, never a part.
        const int fd = createTempBeside(target, tempPath);
        if (fd < 0) {
            return false;
        }
        const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
        const int writeErrno = errno;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            QIV_LOG_ERROR("Cannot write file: " << tempPath << ": "
                                                << std::strerror(written ? errno : writeErrno));
            ::unlink(tempPath.c_str());
            return false;
        }
        if (::rename(tempPath.c_str(), target.c_str()) != 0) {
            QIV_LOG_ERROR("Cannot replace file: " << filePath << ": " << std::strerror(errno));
            ::unlink(tempPath.c_str());
            return false;
        }
        tempPath.clear();
        syncFolderOf(target);

        if (!fs::exists(target)) {
            QIV_LOG_ERROR("ERROR - file was not created: " << filePath);
            return false;
        }
        read();
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Something went wrong, ex: " << e.what());
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN EXCEPTION!");
    }
    if (!tempPath.empty()) {
        ::unlink(tempPath.c_str());
    }
    return false;
}

std::vector<std::vector<std::string>> VariableConfigManager::getContent() const { return rows; }

}  // namespace Qiv
