/*
 * Brokers parameter states and unit modes between clients and the manager registered for a type.
 * Each request looks up its manager under one mutex, shared by both maps, and keeps that mutex
 * until the manager has answered. Setters copy the caller's object before locking, while getters
 * copy the manager's object before unlocking. The maps hold raw pointers, so a manager must be
 * unregistered before it is destroyed.
 */
#include "proxy/ApplicationManager.h"

#include <typeinfo>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/ParametersState.h"
#include "proxy/UnitModeSetup.h"

// A macro, so that __LINE__ gives the line of the method using it. The logger object lives until
// the enclosing scope ends, and its fixed name allows one use per scope.
#define QIV_APP_SCOPE(name) ::Qiv::ScopeLogger qivScope_(__FILE__, __LINE__, name, ::Qiv::ILoggerLevel::INFO_LEVEL)

namespace Qiv {

namespace {

template <typename Map, typename Manager>
bool registerIn(std::mutex& mutex, Map& map, IApplicationManager::TYPE_ID type, Manager* manager) {
    std::lock_guard<std::mutex> lock(mutex);
    // An existing entry is left alone: a second registration for the same type returns false and
    // the first manager stays. To swap managers, unregister the old one first.
    return map.emplace(type, manager).second;
}

template <typename Map>
bool unregisterIn(std::mutex& mutex, Map& map, IApplicationManager::TYPE_ID type) {
    // Requests hold this same mutex while they run a manager, so once this returns no request made
    // under this type is still inside it, and its owner may destroy it.
    std::lock_guard<std::mutex> lock(mutex);
    return map.erase(type) > 0;
}

// The registered manager, or null when there is none.
template <typename Map>
typename Map::mapped_type managerOf(const Map& map, IApplicationManager::TYPE_ID type) {
    const auto found = map.find(type);
    return found == map.end() ? nullptr : found->second;
}

}  // namespace

std::shared_ptr<IParametersState> ApplicationManager::getParametersState(TYPE_ID type, uint32_t remoteId,
                                                                         uint8_t vid) {
    QIV_APP_SCOPE("getParametersState");
    QIV_LOG_INFO("getParametersState for remoteId: " << remoteId);
    std::lock_guard<std::mutex> lock(mutex);
    IParametersManager* manager = managerOf(parametersManagers, type);
    if (manager == nullptr) {
        return nullptr;
    }
    // Copied under the lock: the manager may change its own object afterwards.
    return makeStateCopy(manager->getParametersState(remoteId, vid));
}

bool ApplicationManager::setParametersState(TYPE_ID type, uint32_t remoteId,
                                            std::shared_ptr<IParametersState> state, uint8_t vid) {
    QIV_APP_SCOPE("setParametersState");
    // Copying before the lock keeps that work from blocking other requests. An empty state gives
    // an empty copy, which is still handed to the manager.
    std::shared_ptr<IParametersState> copy = makeStateCopy(state);
    std::lock_guard<std::mutex> lock(mutex);
    IParametersManager* manager = managerOf(parametersManagers, type);
    if (manager == nullptr) {
        return false;
    }
    return manager->setParametersState(remoteId, copy, vid);
}

std::shared_ptr<IUnitModeSetup> ApplicationManager::getUnitModeSetup(TYPE_ID type, uint32_t remoteId, uint8_t vid) {
    QIV_APP_SCOPE("getUnitModeSetup");
    QIV_LOG_INFO("getUnitMode for remoteId: " << remoteId);
    std::lock_guard<std::mutex> lock(mutex);
    IUnitManager* manager = managerOf(unitModeManagers, type);
    if (manager == nullptr) {
        return nullptr;
    }
    // An empty answer from the manager is logged and comes back empty, so the caller cannot tell
    // it from a type without a manager.
    return makeUnitModeCopy(manager->getUnitModeSetup(remoteId, vid));
}

bool ApplicationManager::setUnitModeSetup(TYPE_ID type, uint32_t remoteId, std::shared_ptr<IUnitModeSetup> setup,
                                          uint8_t vid) {
    QIV_APP_SCOPE("setUnitModeSetup");
    std::shared_ptr<IUnitModeSetup> copy = makeUnitModeCopy(setup);
    std::lock_guard<std::mutex> lock(mutex);
    IUnitManager* manager = managerOf(unitModeManagers, type);
    if (manager == nullptr) {
        return false;
    }
    return manager->setUnitModeSetup(remoteId, copy, vid);
}

bool ApplicationManager::registerParametersManager(TYPE_ID type, IParametersManager* manager) {
    QIV_APP_SCOPE("registerParametersManager");
    return registerIn(mutex, parametersManagers, type, manager);
}

bool ApplicationManager::unregisterParametersManager(TYPE_ID type) {
    QIV_APP_SCOPE("unregisterParametersManager");
    return unregisterIn(mutex, parametersManagers, type);
}

bool ApplicationManager::registerUnitModeManager(TYPE_ID type, IUnitManager* manager) {
    QIV_APP_SCOPE("registerUnitModeManager");
    return registerIn(mutex, unitModeManagers, type, manager);
}

bool ApplicationManager::unregisterUnitModeManager(TYPE_ID type) {
    QIV_APP_SCOPE("unregisterUnitModeManager");
    return unregisterIn(mutex, unitModeManagers, type);
}

std::shared_ptr<IParametersState> ApplicationManager::makeStateCopy(std::shared_ptr<IParametersState> source) {
    QIV_APP_SCOPE("makeStateCopy");
    if (!source) {
        QIV_LOG_ERROR("Trying to make a copy from NULL!");
        return nullptr;
    }
    // A state built by a client need not have the uniform shape of a unit's
    // reply (gaps, setups of one width only); walking it by the counts of its
    // lowest setup would drop values, so copy it whole. Exact type only: a
    // derived class may answer differently from its maps.
    const IParametersState& original = *source;
    if (typeid(original) == typeid(ParametersState)) {
        return std::make_shared<ParametersState>(static_cast<const ParametersState&>(original));
    }
    // Other implementations are read through the interface alone. The counts are taken once and
    // applied to each setup: with 2 setups, 3 ordinary and 1 high parameter, 6 ordinary and 2 high
    // positions are tried. The index j is a position, and the source supplies the id stored there.
    auto copy = std::make_shared<ParametersState>();
    const unsigned setups = source->getSetupsSize();
    const unsigned ordinary = source->getParametersSize();
    const unsigned high = source->getParametersHighSize();
    // The counters are wider than the 8-bit indexes they are cast to; an 8-bit counter would wrap
    // from 255 to 0 and never reach a count of 256.
    for (unsigned s = 0; s < setups; ++s) {
        const auto setup = static_cast<uint8_t>(s);
        for (unsigned j = 0; j < ordinary; ++j) {
            uint8_t id = 0;
            uint8_t value = 0;
            // A position that reports false is skipped, otherwise the initial id 0 and value 0
            // could enter the copy as a real parameter.
            if (source->getParameter(setup, static_cast<uint8_t>(j), id, value)) {
                copy->setParameter(setup, id, value);
            }
        }
        for (unsigned j = 0; j < high; ++j) {
            uint8_t id = 0;
            uint16_t value = 0;
            if (source->getParameterHigh(setup, static_cast<uint8_t>(j), id, value)) {
                copy->setParameterHigh(setup, id, value);
            }
        }
    }
    copy->setActiveSetup(source->getActiveSetup());
    return copy;
}

std::shared_ptr<IUnitModeSetup> ApplicationManager::makeUnitModeCopy(std::shared_ptr<IUnitModeSetup> source) {
    QIV_APP_SCOPE("makeUnitModeCopy");
    if (!source) {
        QIV_LOG_ERROR("Trying to make a copy from NULL!");
        return nullptr;
    }
    auto copy = std::make_shared<UnitModeSetup>();
    const unsigned setups = source->getSetupsNo();
    for (unsigned i = 0; i < setups; ++i) {
        // Mode and submode are read at the same index and added as one pair, in ascending order,
        // so that they stay matched as in the source.
        copy->addSetup(source->getUnitMode(static_cast<uint8_t>(i)), source->getUnitSubMode(static_cast<uint8_t>(i)));
    }
    return copy;
}

}  // namespace Qiv
