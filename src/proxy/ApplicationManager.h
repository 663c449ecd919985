#pragma once

#include <map>
#include <mutex>

#include "proxy/IApplicationManager.h"

namespace Qiv {

// States cross this broker only as deep copies, so a caller and a manager never
// share one object. The lock is held while a manager runs: managers must not
// call back into the application manager.
class ApplicationManager : public IApplicationManager {
public:
    ApplicationManager() = default;
    ~ApplicationManager() override = default;  // managers are not owned
    ApplicationManager(const ApplicationManager&) = delete;
    ApplicationManager& operator=(const ApplicationManager&) = delete;

    std::shared_ptr<IParametersState> getParametersState(TYPE_ID type, uint32_t remoteId, uint8_t vid) override;
    bool setParametersState(TYPE_ID type, uint32_t remoteId, std::shared_ptr<IParametersState> state,
                            uint8_t vid) override;
    std::shared_ptr<IUnitModeSetup> getUnitModeSetup(TYPE_ID type, uint32_t remoteId, uint8_t vid) override;
    bool setUnitModeSetup(TYPE_ID type, uint32_t remoteId, std::shared_ptr<IUnitModeSetup> setup,
                          uint8_t vid) override;
    // False when the type has a manager already; a null manager is stored too.
    bool registerParametersManager(TYPE_ID type, IParametersManager* manager) override;
    bool unregisterParametersManager(TYPE_ID type) override;
    bool registerUnitModeManager(TYPE_ID type, IUnitManager* manager) override;
    bool unregisterUnitModeManager(TYPE_ID type) override;

    // Empty for an empty source. Flags are not carried over.
    std::shared_ptr<IParametersState> makeStateCopy(std::shared_ptr<IParametersState> source);
    std::shared_ptr<IUnitModeSetup> makeUnitModeCopy(std::shared_ptr<IUnitModeSetup> source);

private:
    std::mutex mutex;
    std::map<TYPE_ID, IParametersManager*> parametersManagers;
    std::map<TYPE_ID, IUnitManager*> unitModeManagers;
};

}  // namespace Qiv
