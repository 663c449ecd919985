/*
 * Holds the two process-wide makers through which the inter-process link is plugged in. The
 * setters replace a stored maker; the make functions copy it out under the mutex and call the
 * copy. A maker must therefore be registered before a link is asked for, or the result is null.
 */
#include "connectors/service/InterProcessHooks.h"

#include <mutex>
#include <utility>

namespace Qiv {

namespace {

// Function-local, so that a maker set during static initialisation of another
// file finds them built.
struct Makers {
    std::mutex mutex;
    InterProcessHooks::ClientMaker client;
    InterProcessHooks::ServerMaker server;
};

Makers& makers() {
    static Makers instance;
    return instance;
}

}  // namespace

void InterProcessHooks::setClientMaker(ClientMaker maker) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().client = std::move(maker);
}

void InterProcessHooks::setServerMaker(ServerMaker maker) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().server = std::move(maker);
}

std::unique_ptr<IInterProcessClientLink> InterProcessHooks::makeClient() {
    ClientMaker maker;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        maker = makers().client;
    }
    // Called with the mutex released, so a slow maker holds up nobody and one that uses these
    // hooks itself cannot deadlock.
    return maker ? maker() : nullptr;
}

std::unique_ptr<IInterProcessServerLink> InterProcessHooks::makeServer(IConnectionManager* manager,
                                                                       IApplicationHook* hook) {
    ServerMaker maker;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        maker = makers().server;
    }
    return maker ? maker(manager, hook) : nullptr;
}

}  // namespace Qiv
