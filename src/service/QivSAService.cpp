#include "service/QivSAService.h"

#include "connectors/IConnectionManagerExt.h"
#include "core/ScopeLogger.h"
#include "midi/QivHUIEngine.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"

namespace Qiv {

void QivSAService::init(IApplicationHook* hook) {
    try {
        QivInitializer::init();
        IConnectionManagerExt* manager = ZorvContextExt::getConnectionManagerExt();
        if (manager == nullptr) {
            return;
        }
        // Service mode names the main log "qiv_runtime_service".
        manager->initialize(true, false, nullptr, hook);
        // Goes on whether or not the first cycle completed in time; the
        // manager logs that itself.
        manager->waitForConnectionInit();
    } catch (...) {
        // The process runs its loop even when the runtime cannot come up.
    }
}

void QivSAService::start() {
    ScopeLogger scope(__FILE__, __LINE__, "start", ILoggerLevel::INFO_LEVEL);
    running = true;
    // After the runtime: the engine takes the connection manager while it initialises.
    QivHUIEngine* engine = SingletonQiv<QivHUIEngine>::GetInstance();
    engine->initHUIEngine();
    engine->start();
}

void QivSAService::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    running = false;
    // Before the runtime: the engine leaves the manager's listeners while it exists.
    QivHUIEngine* engine = SingletonQiv<QivHUIEngine>::GetInstance();
    engine->stop();
    engine->destroy();
    QivInitializer::destroy();
}

}  // namespace Qiv
