#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "IQiv/QivExport.h"
#include "proxy/IControllerExecutor.h"
#include "proxy/IReplyListener.h"

namespace Qiv {

class IConnectionProxy;

// Switches of a chassis, and its switch changes passed on to one listener.
// Programs built against the runtime library rely on the order of the
// virtual operations: those of IControllerExecutor, then reply.
//
// Lock order: the proxy's message-listener lock, then this executor's. The
// proxy's registrations are changed only with this executor's lock released.
class QIV_EXPORT ControllerExecutor : public IControllerExecutor, public IReplyListener {
public:
    ControllerExecutor(uint32_t elementId, std::shared_ptr<IConnectionProxy> proxy);
    ~ControllerExecutor() override;
    ControllerExecutor(const ControllerExecutor&) = delete;
    ControllerExecutor& operator=(const ControllerExecutor&) = delete;

    uint32_t getElementId() override;
    uint8_t getVirtualId() override;
    void setSwitchState(zorv_switch_type_enum type, uint8_t switchId, bool on) override;
    std::shared_ptr<IGetSwitchesReply> getSwitchesState() override;
    bool registerSwitchListener(IControllerSwitchStateListener* listener) override;
    void unregisterSwitchListener() override;
    // Switch changes of the chassis, on the connection's receiver thread.
    void reply(std::shared_ptr<IReplyMessage> record) override;

private:
    uint32_t elementId;
    std::shared_ptr<IConnectionProxy> proxy;
    IControllerSwitchStateListener* listener = nullptr;  // not owned
    std::mutex mutex;                                    // guards listener
};

}  // namespace Qiv
