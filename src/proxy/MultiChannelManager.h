#pragma once

#include <cstdint>
#include <memory>

#include "IQiv/QivExport.h"
#include "proxy/IMultiChannelManager.h"

namespace Qiv {

class IConnectionProxy;

// Unit modes of a multichannel unit, for a client paired with one of its
// virtual channels. No lock and no state beyond its construction values.
class QIV_EXPORT MultiChannelManager : public IMultiChannelManager {
public:
    // senderId: who the unit-mode changes come from (the paired client).
    MultiChannelManager(uint32_t elementId, std::shared_ptr<IConnectionProxy> proxy, uint32_t timeoutMs,
                        uint32_t senderId);

    void setUnitMode(uint8_t mode, uint8_t subMode) override;
    std::shared_ptr<IUnitModeSetup> getUnitModeSetup() override;
    bool setUnitModeSetup(uint8_t* modes, uint8_t* subModes, uint8_t count) override;

private:
    uint32_t elementId;
    uint32_t senderId;
    std::shared_ptr<IConnectionProxy> proxy;
    uint32_t timeoutMs;
};

}  // namespace Qiv
