#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IUnitModeSetup.h"

namespace Qiv {

// Keeps unit-mode setups of units; implemented by clients.
class IUnitManager {
public:
    virtual ~IUnitManager() = default;
    virtual std::shared_ptr<IUnitModeSetup> getUnitModeSetup(uint32_t remoteId, uint8_t vid) = 0;
    virtual bool setUnitModeSetup(uint32_t remoteId, std::shared_ptr<IUnitModeSetup> setup, uint8_t vid) = 0;
};

}  // namespace Qiv
