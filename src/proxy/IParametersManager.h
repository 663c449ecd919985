#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IParametersState.h"

namespace Qiv {

// Keeps parameter states of units; implemented by clients.
class IParametersManager {
public:
    virtual ~IParametersManager() = default;
    // Empty when the manager has no state for the unit and channel.
    virtual std::shared_ptr<IParametersState> getParametersState(uint32_t remoteId, uint8_t vid) = 0;
    virtual bool setParametersState(uint32_t remoteId, std::shared_ptr<IParametersState> state, uint8_t vid) = 0;
};

}  // namespace Qiv
