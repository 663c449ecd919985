#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IQiv/SingletonQiv.h"
#include "core/DefaultLogger.h"
#include "core/LoggerQiv.h"

namespace Qiv {

// Creates the typed logs (discovery, diagnostics, MIDI, hardware trace) on
// first use and owns them.
class LoggerFactoryQiv : public SingletonQiv<LoggerFactoryQiv> {
    friend class SingletonQiv<LoggerFactoryQiv>;

public:
    virtual ~LoggerFactoryQiv();
    DefaultLogger* get(DefaultLogger::LOGGER_TYPE type);
    // Affects only loggers created afterwards.
    void setSuffix(std::string suffix);

    static std::string logNameOf(DefaultLogger::LOGGER_TYPE type);

private:
    LoggerFactoryQiv() = default;

    std::mutex mutex;
    std::map<DefaultLogger::LOGGER_TYPE, std::unique_ptr<DefaultLogger>> loggers;
    std::string suffix;
};

}  // namespace Qiv

#define QIV_LOG_TO(type, lvl, expr) \
    QIV_LOG_WITH(::Qiv::LoggerFactoryQiv::GetInstance()->get(type), lvl, expr)
