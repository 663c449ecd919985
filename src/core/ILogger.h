#pragma once

#include <string>

#include "core/ILoggerLevel.h"

namespace Qiv {

// File backend of one log: receives finished lines.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void write(ILoggerLevel::Level level, std::string line) = 0;
    virtual void init(std::string name) = 0;
};

}  // namespace Qiv
