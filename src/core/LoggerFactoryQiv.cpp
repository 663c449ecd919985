/*
 * Builds typed loggers on demand and keeps them in a map, one per type. The mutex covers lookup,
 * creation and suffix together, so two threads asking for the same type at once receive the same
 * logger.
 */
#include "core/LoggerFactoryQiv.h"

namespace Qiv {

LoggerFactoryQiv::~LoggerFactoryQiv() {
    std::lock_guard<std::mutex> lock(mutex);
    loggers.clear();
}

std::string LoggerFactoryQiv::logNameOf(DefaultLogger::LOGGER_TYPE type) {
    switch (type) {
        case DefaultLogger::DISCOVERY_LOGGER: return "qiv_discovery";
        case DefaultLogger::DIAGNOSTICS_LOGGER: return "qiv_diagnostics";
        case DefaultLogger::MIDI_LOGGER: return "qiv_midi";
        case DefaultLogger::HW_TRACE_LOGGER: return "qiv_hw_trace";
        default: return "qiv_unknown";
    }
}

DefaultLogger* LoggerFactoryQiv::get(DefaultLogger::LOGGER_TYPE type) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = loggers.find(type);
    if (found != loggers.end()) {
        return found->second.get();
    }
    std::unique_ptr<DefaultLogger> logger;
    if (type == DefaultLogger::DIAGNOSTICS_LOGGER) {
        logger = std::make_unique<DiagsLogger>();
    } else {
        logger = std::make_unique<DefaultLogger>(type);
    }
    std::string name = logNameOf(type);
    if (!suffix.empty()) {
        name += "_" + suffix;
    }
    // Initialised before it is stored, so an exception here leaves no half-built entry behind.
    // With suffix "a" the MIDI log is named qiv_midi_a.
    logger->initialize(name);
    DefaultLogger* result = logger.get();
    loggers.emplace(type, std::move(logger));
    return result;
}

void LoggerFactoryQiv::setSuffix(std::string newSuffix) {
    std::lock_guard<std::mutex> lock(mutex);
    suffix = std::move(newSuffix);
}

}  // namespace Qiv
