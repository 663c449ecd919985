#pragma once

#include "core/IAlarmDefs.h"

namespace Qiv {

// Told whenever an alarm becomes raised (also at each repetition) or ends.
class IAlarmExecutor {
public:
    virtual ~IAlarmExecutor() = default;
    virtual void updateAlarmState(IAlarmDefs::ALARM_TYPE type, bool raised) = 0;
};

}  // namespace Qiv
