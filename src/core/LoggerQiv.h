#pragma once

#include <sstream>

#include "IQiv/SingletonQiv.h"
#include "core/DefaultLogger.h"

namespace Qiv {

// The main log. Writes nothing until the runtime initialises it with a name.
class LoggerQiv : public SingletonQiv<LoggerQiv>, public DefaultLogger {
    friend class SingletonQiv<LoggerQiv>;

public:
    // Removes every file sink of the process.
    void destroy();

private:
    LoggerQiv() : DefaultLogger(MAIN_LOGGER) {}
};

}  // namespace Qiv

// Builds the message only when the level is enabled.
#define QIV_LOG_WITH(logger, lvl, expr)                                         \
    do {                                                                         \
        ::Qiv::DefaultLogger* qiv_logger_ = (logger);                            \
        if (qiv_logger_->isEnabled(lvl)) {                                       \
            std::ostringstream qiv_stream_;                                      \
            qiv_stream_ << expr;                                                 \
            qiv_logger_->write(lvl, __LINE__, __FILE__, qiv_stream_.str());      \
        }                                                                        \
    } while (0)

#define QIV_LOG(lvl, expr) QIV_LOG_WITH(::Qiv::LoggerQiv::GetInstance(), lvl, expr)
#define QIV_LOG_ERROR(expr) QIV_LOG(::Qiv::ILoggerLevel::ERROR_LEVEL, expr)
#define QIV_LOG_WARNING(expr) QIV_LOG(::Qiv::ILoggerLevel::WARNING_LEVEL, expr)
#define QIV_LOG_INFO(expr) QIV_LOG(::Qiv::ILoggerLevel::INFO_LEVEL, expr)
#define QIV_LOG_DEBUG(expr) QIV_LOG(::Qiv::ILoggerLevel::DEBUG_LEVEL, expr)
#define QIV_LOG_TRACE(expr) QIV_LOG(::Qiv::ILoggerLevel::TRACE_LEVEL, expr)
