#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ILogger.h"
#include "core/ILoggerLevel.h"

namespace Qiv {

// Level filter and line formatter in front of one file backend.
class DefaultLogger {
public:
    enum LOGGER_TYPE : int32_t {
        MAIN_LOGGER = 0,
        DISCOVERY_LOGGER = 1,
        DIAGNOSTICS_LOGGER = 2,
        MIDI_LOGGER = 3,
        HW_TRACE_LOGGER = 4,
        DEFAULT_LOGGER = 5,
    };

    explicit DefaultLogger(LOGGER_TYPE type);
    virtual ~DefaultLogger();
    DefaultLogger(const DefaultLogger&) = delete;
    DefaultLogger& operator=(const DefaultLogger&) = delete;

    virtual void write(ILoggerLevel::Level level, const long& line, const std::string& file,
                       const std::string& message);
    virtual bool isEnabled(ILoggerLevel::Level level);
    virtual void setLevel(ILoggerLevel::Level level);
    virtual void initialize(std::string name);

    LOGGER_TYPE getType() const { return type; }

    static std::string getFileName(const std::string& path);
    static void addWhiteSpaces(std::string& text, unsigned width);
    static std::string levelToString(ILoggerLevel::Level level);
    // The text of a log line without the backend's line end.
    static std::string formatLine(ILoggerLevel::Level level, long line, const std::string& file,
                                  const std::string& message);

protected:
    // Reads the level settings; the diagnostics log reads its own level key.
    void initializeWith(const std::string& name, const std::string& levelKey);

    std::atomic<int32_t> level{3};
    std::atomic<bool> initialized{false};
    std::unique_ptr<ILogger> backend;
    std::atomic<uint32_t> oneLevelMode{0};
    const LOGGER_TYPE type;
};

// Diagnostics log: its level comes from "logs/diagnostics" (off unless set).
class DiagsLogger : public DefaultLogger {
public:
    DiagsLogger() : DefaultLogger(DIAGNOSTICS_LOGGER) {}
    void initialize(std::string name) override;
};

// Local time of day with microseconds, as log lines print it.
class QivClock {
public:
    static std::string getCurrentDateTime();
};

}  // namespace Qiv
