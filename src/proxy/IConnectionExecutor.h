#pragma once

#include <cstdint>
#include <memory>

#include "IQiv/QivExport.h"
#include "proxy/IConnection.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

class IMessage;
class IConnectionProxy;
class IControllerExecutor;
class IMultiChannelManager;
class IParameterChangeListener;
class IParametersState;
class IGetConfigExtReply;
class ISetConfigExtReply;
class IUpgradeReply;
class IParametersConfig;
class IHWConfigReply;
class ConnectionEntry;

// A client's handle on one unit (or sub-unit) of one connection. Programs
// built against the runtime library rely on the order of these operations:
// add new ones at the end only.
class QIV_EXPORT IConnectionExecutor : public IConnection {
public:
    // The client's own element id; 65530 makes it unset again.
    virtual void initialize(uint32_t clientId) = 0;
    virtual bool discover(bool unused) = 0;

    // Client-side sends: queued for the connection's sender thread; true when
    // queued. The virtual id argument counts only once the executor is paired
    // with a virtual channel.
    virtual bool pushParameter(uint8_t paramId, uint8_t value, uint8_t vid, uint8_t msgType) = 0;
    virtual bool pushParameters(zorv_parameter_str* params, uint8_t count, uint8_t vid, uint8_t msgType) = 0;
    virtual bool pushParameterHigh(uint8_t paramId, uint16_t value, uint8_t vid) = 0;
    virtual bool pushParametersHigh(zorv_parameter_high_str* params, uint8_t count, uint8_t vid) = 0;
    virtual bool pushParameterEvent(uint8_t paramId, uint16_t event, uint8_t vid) = 0;

    // Requests: block the caller until the unit answers or the wait is over;
    // empty when there is no answer. Never call them from a listener callback.
    virtual std::shared_ptr<IGetConfigExtReply> getConfigExt() = 0;
    virtual std::shared_ptr<ISetConfigExtReply> setConfigExt(IMessage& request, uint32_t timeoutMs) = 0;

    // 0 on success, the unit's cause on refusal, 4 without a client id, 5
    // without an answer.
    virtual uint16_t pair(zorv_priority_code_e priority, bool firstFlag, bool secondFlag, uint8_t vid,
                          uint8_t lastByte) = 0;
    virtual bool unpair() = 0;
    virtual bool startSWUpgrade(uint16_t& cause) = 0;
    virtual std::shared_ptr<IUpgradeReply> sendSWUpgradeMsg(IMessage* request, uint32_t timeoutMs) = 0;
    virtual void restartUnit() = 0;
    virtual bool isValid() = 0;
    virtual bool isPaired(uint8_t vid) = 0;
    // Only for a chassis (hardware type 1).
    virtual std::shared_ptr<IControllerExecutor> getControllerExtension() = 0;
    virtual bool setMaintenanceMode(bool on) = 0;
    virtual bool setMaintenanceOperation(uint16_t operation, uint16_t value) = 0;
    // Only once paired with a virtual channel.
    virtual std::shared_ptr<IMultiChannelManager> getMultiChannelManager() = 0;
    virtual std::shared_ptr<ConnectionEntry> getInfo() = 0;
    virtual std::shared_ptr<IParametersConfig> getParametersConfig() = 0;
    virtual std::shared_ptr<IParametersState> getParametersState(uint8_t vid) = 0;
    virtual bool setParametersSetup(uint8_t setup, uint8_t unused) = 0;
    virtual void registerParamListener(IParameterChangeListener* listener) = 0;
    virtual void unregisterParamListener(IParameterChangeListener* listener) = 0;
    virtual std::shared_ptr<IHWConfigReply> getHWConfig(uint8_t vid, bool high) = 0;
    virtual std::shared_ptr<IHWConfigReply> getPluginHWConfig(uint8_t vid) = 0;
    virtual std::shared_ptr<IConnectionProxy> getConnectionProxy() = 0;
};

}  // namespace Qiv
