#pragma once

#include <cstdint>
#include <memory>

#include "IQiv/QivExport.h"

namespace Qiv {

class IUnitModeSetup;

// Unit modes of a multichannel unit. Programs built against the runtime
// library rely on the order of these operations.
class QIV_EXPORT IMultiChannelManager {
public:
    virtual ~IMultiChannelManager() = default;
    virtual void setUnitMode(uint8_t mode, uint8_t subMode) = 0;
    // Empty when the unit does not answer in time.
    virtual std::shared_ptr<IUnitModeSetup> getUnitModeSetup() = 0;
    // The pair at each index comes from both arrays at that index.
    virtual bool setUnitModeSetup(uint8_t* modes, uint8_t* subModes, uint8_t count) = 0;
};

}  // namespace Qiv
