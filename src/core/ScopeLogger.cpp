#include "core/ScopeLogger.h"

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"

namespace Qiv {

ScopeLogger::ScopeLogger(const std::string& file_, const long& line_, const std::string& text_,
                         const ILoggerLevel::Level& level_)
    : ScopeLogger(DefaultLogger::DEFAULT_LOGGER, file_, line_, text_, level_) {}

ScopeLogger::ScopeLogger(DefaultLogger::LOGGER_TYPE type, const std::string& file_, const long& line_,
                         const std::string& text_, const ILoggerLevel::Level& level_)
    : startClock(std::clock()), file(file_), line(line_), text(text_), loggerType(type), level(level_) {
    target()->write(level, line, file, text);
}

ScopeLogger::~ScopeLogger() {
    const std::clock_t elapsed = std::clock() - startClock;
    target()->write(level, line, file, text + ", TIME: " + std::to_string(elapsed));
}

DefaultLogger* ScopeLogger::target() const {
    if (loggerType == DefaultLogger::DEFAULT_LOGGER) {
        return LoggerQiv::GetInstance();
    }
    return LoggerFactoryQiv::GetInstance()->get(loggerType);
}

}  // namespace Qiv
