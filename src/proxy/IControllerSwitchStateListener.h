#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// Told of every switch change a chassis reports, on the connection's receiver
// thread. Programs built against the runtime library implement it: its one
// virtual operation is all the library calls, and it is never deleted
// through this type.
class QIV_EXPORT IControllerSwitchStateListener {
public:
    virtual void switchStateChanged(zorv_switch_type_enum type, uint8_t switchId, uint8_t state) = 0;

protected:
    ~IControllerSwitchStateListener() = default;
};

}  // namespace Qiv
