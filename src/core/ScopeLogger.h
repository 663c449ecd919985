#pragma once

#include <ctime>
#include <string>

#include "core/DefaultLogger.h"

namespace Qiv {

// Logs its text on construction and, on destruction, the text followed by
// ", TIME: " and the processor clock ticks spent in between.
class ScopeLogger {
public:
    ScopeLogger(const std::string& file, const long& line, const std::string& text,
                const ILoggerLevel::Level& level);
    ScopeLogger(DefaultLogger::LOGGER_TYPE type, const std::string& file, const long& line,
                const std::string& text, const ILoggerLevel::Level& level);
    virtual ~ScopeLogger();
    ScopeLogger(const ScopeLogger&) = delete;
    ScopeLogger& operator=(const ScopeLogger&) = delete;

private:
    DefaultLogger* target() const;

    std::clock_t startClock;
    std::string file;
    long line;
    std::string text;
    DefaultLogger::LOGGER_TYPE loggerType;
    ILoggerLevel::Level level;
};

}  // namespace Qiv
