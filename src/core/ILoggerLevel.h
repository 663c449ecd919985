#pragma once

#include <cstdint>

namespace Qiv {

struct ILoggerLevel {
    // A lower number is more severe.
    enum Level : int32_t {
        ERROR_LEVEL = 1,
        WARNING_LEVEL = 2,
        INFO_LEVEL = 3,
        DEBUG_LEVEL = 4,
        TRACE_LEVEL = 5,
    };
};

}  // namespace Qiv
