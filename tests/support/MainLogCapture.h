#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/LoggerQiv.h"
#include "support/LogFiles.h"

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

    std::string text() const { return readLogs(logs, prefix()); }

    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

    const std::filesystem::path& folder() const { return logs; }
    std::string prefix() const { return name + "_"; }

private:
    std::filesystem::path logs;
    std::string name;
};

}  // namespace QivTest
