#include "proxy/QivInitializer.h"

#include "connectors/ConnectionManager.h"
#include "core/IDGenerator.h"
#include "proxy/ApplicationManager.h"

namespace Qiv {

bool QivInitializer::initialized = false;

void QivInitializer::init() { initWith<ConnectionManager, ApplicationManager, IDGenerator>(); }

void QivInitializer::destroy() {
    if (!initialized) {
        return;
    }
    try {
        IConnectionManager* manager =
            AppContextHolder::instancePlain()->getBean<IConnectionManager>(GlobalIds::ConnectionManagerId);
        if (manager != nullptr) {
            manager->terminate();
        }
        // Ascending id order: application manager, connection manager, id generator.
        AppContextHolder::instance()->reset();
        AppContextHolder::destroy();
        initialized = false;
    } catch (...) {
        // Left as it is: the flag stays set and nothing further is cleared.
    }
}

void QivInitializer::dropPartial() noexcept {
    try {
        AppContextHolder::instance()->reset();
    } catch (...) {
    }
}

}  // namespace Qiv
