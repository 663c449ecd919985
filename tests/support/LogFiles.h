#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/Wait.h"

namespace QivTest {

// The regular files in `folder` whose names begin with `prefix`, in name order.
inline std::vector<std::filesystem::path> logFiles(const std::filesystem::path& folder,
                                                   const std::string& prefix = "") {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code typeEc;
        if (!entry.is_regular_file(typeEc)) continue;
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The file's content from byte `from` on.
inline std::string readFrom(const std::filesystem::path& file, std::uintmax_t from = 0) {
    std::ifstream in(file, std::ios::binary);
    if (from > 0) in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the matching log files hold, file after file.
inline std::string readLogs(const std::filesystem::path& folder, const std::string& prefix = "") {
    std::string all;
    for (const auto& file : logFiles(folder, prefix)) all += readFrom(file);
    return all;
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// What the matching log files gained since construction; a file that appears
// later counts from its start.
class LogWatch {
public:
    explicit LogWatch(std::filesystem::path folder, std::string prefix = "")
        : folder(std::move(folder)), prefix(std::move(prefix)) {
        for (const auto& file : logFiles(this->folder, this->prefix)) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(file, ec);
            if (!ec) start[file] = size;
        }
    }

    std::string text() const {
        std::string all;
        for (const auto& file : logFiles(folder, prefix)) {
            const auto found = start.find(file);
            all += readFrom(file, found == start.end() ? 0 : found->second);
        }
        return all;
    }

    std::size_t count(const std::string& needle) const { return occurrences(text(), needle); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

    // Log lines are written by other threads; give them a moment.
    bool eventually(const std::string& needle,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
        return waitUntil([&] { return contains(needle); }, wait);
    }

private:
    std::filesystem::path folder;
    std::string prefix;
    std::map<std::filesystem::path, std::uintmax_t> start;
};

}  // namespace QivTest
