#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "core/LoggerFactoryQiv.h"
#include "support/ScratchRoot.h"

namespace QivTest {

// Sets up the scratch install root with the main and the discovery log at
// trace level.
inline void prepareUsbLogs() {
    ScratchRoot::get();
    Qiv::LoggerFactoryQiv::GetInstance()
        ->get(Qiv::DefaultLogger::DISCOVERY_LOGGER)
        ->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
}

// What the system's logs (main and typed) have written since construction.
class AllLogsMark {
public:
    AllLogsMark() : start(sizes()) {}

    std::string since() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("qiv_", 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto found = start.find(name);
            const size_t from = found == start.end() ? 0 : found->second;
            if (content.size() > from) text += content.substr(from);
        }
        return text;
    }

private:
    static std::string folder() { return ScratchRoot::get().path() + "/logs"; }

    static std::map<std::string, size_t> sizes() {
        std::map<std::string, size_t> result;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
            result[entry.path().filename().string()] = entry.file_size(ec);
        }
        return result;
    }

    std::map<std::string, size_t> start;
};

}  // namespace QivTest
