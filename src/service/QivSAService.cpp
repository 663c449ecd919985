#include "service/QivSAService.h"

#include "connectors/IConnectionManagerExt.h"
#include "core/ScopeLogger.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"

// The control-surface engine is optional in this build: the service runs
// without it until its sources are part of the runtime.
#if __has_include("midi/QivHUIEngine.h")
#include "midi/QivHUIEngine.h"
#define QIV_HAS_HUI_ENGINE 1
#endif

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
#ifdef QIV_HAS_HUI_ENGINE
    // After the runtime: the engine takes the connection manager while it initialises.
    QivHUIEngine* engine = SingletonQiv<QivHUIEngine>::GetInstance();
    engine->initHUIEngine();
    engine->start();
#endif
}

void QivSAService::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    running = false;
#ifdef QIV_HAS_HUI_ENGINE
    // Before the runtime: the engine leaves the manager's listeners while it exists.
    QivHUIEngine* engine = SingletonQiv<QivHUIEngine>::GetInstance();
    engine->stop();
    engine->destroy();
#endif
    QivInitializer::destroy();
}

}  // namespace Qiv
