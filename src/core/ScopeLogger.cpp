/*
 * Brackets a scope with two log lines: the constructor writes the text, the destructor writes it
 * again with the processor ticks used. Both find their logger through target() and test the level
 * at that moment, so a level changed inside the scope can drop or add the closing line.
 */
#include "core/ScopeLogger.h"

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"

namespace Qiv {

ScopeLogger::ScopeLogger(const std::string& file_, const long& line_, const std::string& text_,
                         const ILoggerLevel::Level& level_)
    : ScopeLogger(DefaultLogger::DEFAULT_LOGGER, file_, line_, text_, level_) {}

ScopeLogger::ScopeLogger(DefaultLogger::LOGGER_TYPE type, const std::string& file_, const long& line_,
                         const std::string& text_, const ILoggerLevel::Level& level_)
    : startClock(0), file(file_), line(line_), text(text_), loggerType(type), level(level_) {
    DefaultLogger* logger = target();
    // The processor clock is a system call: read it only when the lines are written.
    if (logger->isEnabled(level)) {
        startClock = std::clock();
        logger->write(level, line, file, text);
    }
}

ScopeLogger::~ScopeLogger() {
    DefaultLogger* logger = target();
    if (logger->isEnabled(level)) {
        // startClock stays 0 when the opening line was not written; the closing line then reports
        // 0 rather than the process's whole clock.
        const std::clock_t elapsed = startClock == 0 ? 0 : std::clock() - startClock;
        logger->write(level, line, file, text + ", TIME: " + std::to_string(elapsed));
    }
}

DefaultLogger* ScopeLogger::target() const {
    if (loggerType == DefaultLogger::DEFAULT_LOGGER) {
        return LoggerQiv::GetInstance();
    }
    return LoggerFactoryQiv::GetInstance()->get(loggerType);
}

}  // namespace Qiv
