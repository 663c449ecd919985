#pragma once

#include <cstdint>
#include <memory>

#include "IQiv/QivExport.h"
#include "proxy/IConnection.h"
#include "proxy/IControllerSwitchStateListener.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

class IGetSwitchesReply;

// The switches of a chassis. Programs built against the runtime library rely
// on the order of these operations.
class QIV_EXPORT IControllerExecutor : public IConnection {
public:
    virtual void setSwitchState(zorv_switch_type_enum type, uint8_t switchId, bool on) = 0;
    // Empty when the chassis does not answer within a second.
    virtual std::shared_ptr<IGetSwitchesReply> getSwitchesState() = 0;
    // False, changing nothing, while another listener is registered.
    virtual bool registerSwitchListener(IControllerSwitchStateListener* listener) = 0;
    virtual void unregisterSwitchListener() = 0;
};

}  // namespace Qiv
