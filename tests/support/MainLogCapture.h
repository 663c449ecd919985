#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/LoggerQiv.h"

namespace QivTest {

// Sends the main log, at trace level, to files named after `name` in the
// "logs/" folder of the current install root, and reads them back. Create it
// after the install root and before anything else logs.
class MainLogCapture {
public:
    explicit MainLogCapture(std::filesystem::path installRoot, std::string name = "qiv_capture")
        : logs(std::move(installRoot) / "logs"), name(std::move(name)) {
        Qiv::LoggerQiv::GetInstance()->initialize(this->name);
        Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
    }

    std::string text() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
            if (entry.path().filename().string().rfind(name + "_", 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::filesystem::path logs;
    std::string name;
};

}  // namespace QivTest
