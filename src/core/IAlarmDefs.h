#pragma once

#include <cstdint>

namespace Qiv {

struct IAlarmDefs {
    enum ALARM_TYPE : int32_t {
        ID_MISMATCH = 1,
    };

    // The alarm's text in log lines.
    static const char* toString(ALARM_TYPE type) {
        return type == ID_MISMATCH ? "ID MISMATCH" : "UNKNOWN";
    }
};

}  // namespace Qiv
