#pragma once

#include <boost/log/sources/severity_logger.hpp>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/DefaultLogger.h"
#include "core/ILogger.h"

namespace Qiv {

// Rotating file backend of one log, on Boost.Log. Records are routed to this
// log's sink by the "Tag" attribute, which carries the logger's type.
class BoostLogger : public ILogger {
public:
    explicit BoostLogger(int32_t loggerType);
    ~BoostLogger() override;

    void write(ILoggerLevel::Level level, std::string line) override;
    void init(std::string name) override;

    // Start-up clean-up: keeps the newest filesNumber files whose names
    // belong to the log. Throws when the folder cannot be listed or a file deleted.
    static void cleanOldFiles(const std::string& name, unsigned filesNumber);
    static void closeLoggers();
    static bool isFileOfLog(const std::string& fileName, const std::string& logName);

    static constexpr int32_t kDefaultRotationSize = 10485760;

private:
    boost::log::sources::severity_logger_mt<int> logger;
    std::string name;
    int32_t filesNumber = 0;
    // Set by init while other threads may already write.
    std::atomic<bool> sinkRegistered{false};
    int32_t type;
};

}  // namespace Qiv
