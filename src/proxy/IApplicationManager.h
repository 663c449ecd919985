#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IParametersManager.h"
#include "proxy/IParametersState.h"
#include "proxy/IUnitManager.h"
#include "proxy/IUnitModeSetup.h"
#include "proxy/IUnitPropertyManager.h"

namespace Qiv {

// Broker between the components of one process and the managers that keep
// unit states, by manager type. The order of the operations is part of the
// runtime library's interface.
class IApplicationManager {
public:
    using TYPE_ID = IUnitPropertyManager::TYPE_ID;

    virtual ~IApplicationManager() = default;
    virtual std::shared_ptr<IParametersState> getParametersState(TYPE_ID type, uint32_t remoteId, uint8_t vid) = 0;
    virtual bool setParametersState(TYPE_ID type, uint32_t remoteId, std::shared_ptr<IParametersState> state,
                                    uint8_t vid) = 0;
    virtual std::shared_ptr<IUnitModeSetup> getUnitModeSetup(TYPE_ID type, uint32_t remoteId, uint8_t vid) = 0;
    virtual bool setUnitModeSetup(TYPE_ID type, uint32_t remoteId, std::shared_ptr<IUnitModeSetup> setup,
                                  uint8_t vid) = 0;
    virtual bool registerParametersManager(TYPE_ID type, IParametersManager* manager) = 0;
    virtual bool unregisterParametersManager(TYPE_ID type) = 0;
    virtual bool registerUnitModeManager(TYPE_ID type, IUnitManager* manager) = 0;
    virtual bool unregisterUnitModeManager(TYPE_ID type) = 0;
};

}  // namespace Qiv
