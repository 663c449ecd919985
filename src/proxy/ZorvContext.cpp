/*
 * Fetches the runtime's managers and id generator from the application context by bean id, and
 * turns exceptions into fallback results so that none reaches the calling program.
 */
#include "proxy/ZorvContext.h"

#include "connectors/IConnectionManagerExt.h"
#include "core/GlobalIds.h"
#include "core/IIDGenerator.h"
#include "proxy/AppContext.h"
#include "proxy/IApplicationManager.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {
// A lookup that throws, whatever the type, gives null, so callers need only a null test.
template <typename T>
T* lookUp(const std::string& id) {
    try {
        return AppContextHolder::instance()->getBean<T>(id);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

IConnectionManager* ZorvContext::getConnectionManager() {
    return lookUp<IConnectionManager>(GlobalIds::ConnectionManagerId);
}

IApplicationManager* ZorvContext::getApplicationManager() {
    return lookUp<IApplicationManager>(GlobalIds::ApplicationManagerId);
}

// A missing generator and a throwing generate() both end at the default id below.
uint32_t ZorvContext::createElementId() {
    try {
        if (IIDGenerator* generator = lookUp<IIDGenerator>(GlobalIds::IDGeneratorId)) {
            return generator->generate();
        }
    } catch (...) {
    }
    return ZORV_ID_DEFAULT_CONTROLLER;
}

void ZorvContext::destroyElementId(uint32_t id) {
    try {
        if (IConnectionManager* manager = getConnectionManager()) {
            manager->disconnectClient(id);
        }
    } catch (...) {
    }
}

IConnectionManagerExt* ZorvContextExt::getConnectionManagerExt() {
    try {
        // Null results from a missing manager and from one that does not implement the extended
        // interface.
        return dynamic_cast<IConnectionManagerExt*>(ZorvContext::getConnectionManager());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Qiv
