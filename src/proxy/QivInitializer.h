#pragma once

#include <exception>

#include "IQiv/QivExport.h"
#include "connectors/IConnectionManager.h"
#include "core/GlobalIds.h"
#include "core/IIDGenerator.h"
#include "core/LoggerQiv.h"
#include "proxy/AppContext.h"
#include "proxy/IApplicationManager.h"

namespace Qiv {

// Creates the runtime's three top-level objects and registers them in the
// runtime context; destroy() terminates the connection manager and deletes
// them. Both run on the start-up and shut-down path only, while no other
// thread uses the runtime.
class QIV_EXPORT QivInitializer {
public:
    // Does nothing when already initialised; never throws. A failed attempt
    // leaves the runtime uninitialised, so a later call tries again.
    static void init();
    static void destroy();
    static bool isInitialized() { return initialized; }

    // init() with the bean types given; init() uses the runtime's own.
    template <typename ConnectionManagerT, typename ApplicationManagerT, typename IDGeneratorT>
    static void initWith() {
        if (initialized) {
            return;
        }
        try {
            registerNew<IConnectionManager, ConnectionManagerT>(GlobalIds::ConnectionManagerId);
            registerNew<IApplicationManager, ApplicationManagerT>(GlobalIds::ApplicationManagerId);
            registerNew<IIDGenerator, IDGeneratorT>(GlobalIds::IDGeneratorId);
            initialized = true;
        } catch (const std::exception& e) {
            dropPartial();
            QIV_LOG_ERROR("Runtime initialization failed: " << e.what());
        } catch (...) {
            dropPartial();
            QIV_LOG_ERROR("Runtime initialization failed: unknown error");
        }
    }

private:
    template <typename I, typename T>
    static void registerNew(const std::string& id) {
        T* bean = new T();
        try {
            AppContextHolder::instancePlain()->registerBean<I>(id, bean);
        } catch (...) {
            delete bean;
            throw;
        }
    }

    // Whatever a failed attempt registered goes, so that nothing half-made
    // is handed out.
    static void dropPartial() noexcept;

    static bool initialized;
};

}  // namespace Qiv
