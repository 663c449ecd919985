/*
 * Drops lines by level, formats the rest and passes them to a BoostLogger, which writes the files.
 * Nothing is written until initializeWith has read the level settings, created the backend and
 * raised initialized; isEnabled tests that flag first, so write touches the backend only once it
 * exists. The plain and the diagnostics logger differ only in the configuration key their level
 * comes from.
 */
#include "core/DefaultLogger.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/BoostLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace Qiv {

namespace {

uint64_t currentThreadId() {
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

}  // namespace

DefaultLogger::DefaultLogger(LOGGER_TYPE loggerType) : type(loggerType) {}

// The flag goes down before the backend is freed. Writes must have ended by then, as nothing here
// waits for them.
DefaultLogger::~DefaultLogger() {
    if (backend) {
        initialized = false;
        backend.reset();
    }
}

bool DefaultLogger::isEnabled(ILoggerLevel::Level lvl) {
    if (!initialized.load(std::memory_order_acquire)) {
        return false;
    }
    // With level 3, mode 0 passes levels up to 3 and mode 1 passes only 3; other modes pass
    // nothing.
    switch (oneLevelMode.load(std::memory_order_relaxed)) {
        case 0:
            return lvl <= level.load(std::memory_order_relaxed);
        case 1:
            return lvl == level.load(std::memory_order_relaxed);
        default:
            return false;
    }
}

void DefaultLogger::setLevel(ILoggerLevel::Level lvl) { level = lvl; }

std::string DefaultLogger::getFileName(const std::string& path) {
    const auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Longer text is left whole, so a long file name shifts the message to the right instead of being
// cut.
void DefaultLogger::addWhiteSpaces(std::string& text, unsigned width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
}

std::string DefaultLogger::levelToString(ILoggerLevel::Level lvl) {
    std::string text;
    switch (lvl) {
        case ILoggerLevel::ERROR_LEVEL: text = "ERROR_LEVEL"; break;
        case ILoggerLevel::WARNING_LEVEL: text = "WARNING_LEVEL"; break;
        case ILoggerLevel::INFO_LEVEL: text = "INFO_LEVEL"; break;
        case ILoggerLevel::DEBUG_LEVEL: text = "DEBUG_LEVEL"; break;
        case ILoggerLevel::TRACE_LEVEL: text = "TRACE_LEVEL"; break;
        default: text = "UN_LEVEL"; break;
    }
    // 13 is the length of the longest name, WARNING_LEVEL, which keeps the next column aligned.
    addWhiteSpaces(text, 13);
    return text;
}

std::string DefaultLogger::formatLine(ILoggerLevel::Level lvl, long line, const std::string& file,
                                      const std::string& message) {
    std::string where = getFileName(file) + ":" + std::to_string(line);
    addWhiteSpaces(where, 30);
    std::string text = QivClock::getCurrentDateTime();
    // 48 covers the rest: 13 for the level, 6 for spaces and brackets, and up to 20 digits of
    // thread id.
    text.reserve(text.size() + where.size() + message.size() + 48);
    text += ' ';
    text += levelToString(lvl);
    text += ' ';
    text += where;
    text += ' ';
    text += message;
    text += " (";
    text += std::to_string(currentThreadId());
    text += ')';
    return text;
}

void DefaultLogger::write(ILoggerLevel::Level lvl, const long& line, const std::string& file,
                          const std::string& message) {
    // Tested before formatting, so a refused line costs no clock call or string building.
    if (!isEnabled(lvl)) {
        return;
    }
    try {
        backend->write(lvl, formatLine(lvl, line, file, message));
    } catch (...) {
        // Logging never reports errors to its caller.
    }
}

void DefaultLogger::initializeWith(const std::string& name, const std::string& levelKey) {
    if (initialized) {
        return;
    }
    try {
        ConfigReader* config = ConfigReader::GetInstance();
        level = config->getNumericValue(levelKey, false, ConfigReader::USER_VAULT);
        oneLevelMode = static_cast<uint32_t>(
            config->getNumericValue(ConfigReader::XML_PATHS::LOG_ONE_LEVEL_MODE, false, ConfigReader::USER_VAULT));
    } catch (...) {
        // initialized stays false on this path, so a later call can try again.
        level = 0;
        oneLevelMode = 0;
        return;
    }
    if (initialized) {
        return;
    }
    auto* boost = new BoostLogger(type);
    backend.reset(boost);
    // Raised before init runs: lines arriving meanwhile are dropped by BoostLogger until its sink
    // is registered.
    initialized.store(true, std::memory_order_release);
    try {
        boost->init(name);
    } catch (...) {
        // A backend that failed to open its files writes nothing.
    }
}

void DefaultLogger::initialize(std::string name) { initializeWith(name, ConfigReader::XML_PATHS::LOG_LEVEL); }

void DiagsLogger::initialize(std::string name) { initializeWith(name, ConfigReader::XML_PATHS::LOG_DIAGS); }

std::string QivClock::getCurrentDateTime() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char buffer[64];
    // tm_mon counts from 0 and tm_year from 1900, so 0 and 125 print as 01 and 2025; %06d turns 42
    // microseconds into .000042.
    std::snprintf(buffer, sizeof(buffer), "%02d/%02d/%04d %02d:%02d:%02d.%06d", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec));
    return buffer;
}

}  // namespace Qiv
