#pragma once

#include <cstdint>
#include <memory>

#include "IQiv/QivExport.h"
#include "proxy/IConnectionExecutor.h"

namespace Qiv {

class IConnectionProxy;
class IReplyMessage;

// Builds the device messages of one client towards one unit and hands them to
// the unit's connection proxy. No thread, no lock, no state beyond its ids:
// initialize and pair run before the executor is shared between threads.
class QIV_EXPORT ConnectionExecutor : public IConnectionExecutor {
public:
    ConnectionExecutor(uint32_t elementId, std::shared_ptr<IConnectionProxy> proxy, uint32_t timeoutMs);

    uint32_t getElementId() override;
    uint8_t getVirtualId() override;
    void initialize(uint32_t clientId) override;
    bool discover(bool unused) override;
    bool pushParameter(uint8_t paramId, uint8_t value, uint8_t vid, uint8_t msgType) override;
    bool pushParameters(zorv_parameter_str* params, uint8_t count, uint8_t vid, uint8_t msgType) override;
    bool pushParameterHigh(uint8_t paramId, uint16_t value, uint8_t vid) override;
    bool pushParametersHigh(zorv_parameter_high_str* params, uint8_t count, uint8_t vid) override;
    bool pushParameterEvent(uint8_t paramId, uint16_t event, uint8_t vid) override;
    std::shared_ptr<IGetConfigExtReply> getConfigExt() override;
    std::shared_ptr<ISetConfigExtReply> setConfigExt(IMessage& request, uint32_t timeoutMs) override;
    uint16_t pair(zorv_priority_code_e priority, bool firstFlag, bool secondFlag, uint8_t vid,
                  uint8_t lastByte) override;
    bool unpair() override;
    bool startSWUpgrade(uint16_t& cause) override;
    std::shared_ptr<IUpgradeReply> sendSWUpgradeMsg(IMessage* request, uint32_t timeoutMs) override;
    void restartUnit() override;
    bool isValid() override;
    bool isPaired(uint8_t vid) override;
    std::shared_ptr<IControllerExecutor> getControllerExtension() override;
    bool setMaintenanceMode(bool on) override;
    bool setMaintenanceOperation(uint16_t operation, uint16_t value) override;
    std::shared_ptr<IMultiChannelManager> getMultiChannelManager() override;
    std::shared_ptr<ConnectionEntry> getInfo() override;
    std::shared_ptr<IParametersConfig> getParametersConfig() override;
    std::shared_ptr<IParametersState> getParametersState(uint8_t vid) override;
    bool setParametersSetup(uint8_t setup, uint8_t unused) override;
    void registerParamListener(IParameterChangeListener* listener) override;
    void unregisterParamListener(IParameterChangeListener* listener) override;
    std::shared_ptr<IHWConfigReply> getHWConfig(uint8_t vid, bool high) override;
    std::shared_ptr<IHWConfigReply> getPluginHWConfig(uint8_t vid) override;
    std::shared_ptr<IConnectionProxy> getConnectionProxy() override;

protected:
    // False, with the error line, while no client id is set.
    bool clientIdSet() const;
    // The virtual id a push carries: the caller's only once paired with a channel.
    uint8_t pushVid(uint8_t requested) const;
    // A request from the service to the element, its answer awaited for waitMs.
    std::shared_ptr<IReplyMessage> request(uint8_t type, uint8_t vid, uint32_t waitMs);

    uint32_t elementId;
    uint32_t clientId;   // 0xFFFA: no client id yet
    uint8_t virtualId;   // 250: the whole unit
    std::shared_ptr<IConnectionProxy> proxy;
    uint32_t timeoutMs;  // wait of the synchronous requests
};

}  // namespace Qiv
