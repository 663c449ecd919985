#include <dlfcn.h>
#include <gtest/gtest.h>

#include "connectors/ConnectionHandler.h"
#include "connectors/IConnectionManagerExt.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/IApplicationManager.h"
#include "support/FreshProcess.h"
#include "support/ServiceSupport.h"
#include "support/FreshRoot.h"

namespace {

using namespace std::chrono_literals;
using QivTest::eventually;

constexpr uint8_t kClientDisconnect = 40;

// Found by name in the shared library, as a program that links the runtime
// finds them; a missing or hidden symbol fails here.
template <typename Function>
Function entry(void* library, const char* mangled) {
    dlerror();
    void* symbol = dlsym(library, mangled);
    EXPECT_NE(symbol, nullptr) << mangled << ": " << dlerror();
    return reinterpret_cast<Function>(symbol);
}

// A client of the runtime library (the firmware tool's way in): entry points
// by name, the runtime in client mode, and type tests on what it hands out.
void clientReachesUnits() {
    uint16_t port = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.4"}, port, error);
    ASSERT_NE(units, nullptr) << error;
    QivTest::SimUnits& sim = *units;
    QivTest::FreshRoot root(
        QivTest::staticEndpointConfig("127.0.0.4", port, "\t\t<client-direct>1</client-direct>\n"));

    // Left open: the runtime's singletons live until the process ends.
    void* library = dlopen(QIV_RUNTIME_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = entry<void (*)()>(library, "_ZN3Qiv14QivInitializer4initEv");
    auto destroy = entry<void (*)()>(library, "_ZN3Qiv14QivInitializer7destroyEv");
    auto getExt = entry<Qiv::IConnectionManagerExt* (*)()>(library,
                                                           "_ZN3Qiv14ZorvContextExt23getConnectionManagerExtEv");
    auto getManager = entry<Qiv::IConnectionManager* (*)()>(library, "_ZN3Qiv11ZorvContext20getConnectionManagerEv");
    auto getApplication =
        entry<Qiv::IApplicationManager* (*)()>(library, "_ZN3Qiv11ZorvContext21getApplicationManagerEv");
    auto createId = entry<uint32_t (*)()>(library, "_ZN3Qiv11ZorvContext15createElementIdEv");
    auto destroyId = entry<void (*)(uint32_t)>(library, "_ZN3Qiv11ZorvContext16destroyElementIdEj");
    ASSERT_FALSE(::testing::Test::HasFailure());

    EXPECT_EQ(getExt(), nullptr);
    EXPECT_EQ(getManager(), nullptr);
    EXPECT_EQ(createId(), 65530u);

    init();
    // Also on a failed assertion, so that no runtime thread outlives the test.
    struct Teardown {
        void (*destroy)();
        ~Teardown() { destroy(); }
    } teardown{destroy};
    Qiv::IConnectionManagerExt* manager = getExt();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(static_cast<Qiv::IConnectionManager*>(manager), getManager());
    EXPECT_NE(getApplication(), nullptr);
    const uint32_t client = createId();
    EXPECT_NE(client, 65530u);
    EXPECT_NE(createId(), client);

    ASSERT_TRUE(manager->initialize(false, false, "upgrade", nullptr));
    EXPECT_TRUE(manager->waitForConnectionInit());
    ASSERT_TRUE(eventually([&] { return manager->getElement(4096) != nullptr; }, 5s)) << sim.log();

    // Type tests in this program on objects the library made.
    std::shared_ptr<Qiv::IConnectionProxy> proxy = manager->getConnection(4096);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(dynamic_cast<Qiv::ConnectionHandler*>(proxy.get()), nullptr);
    std::shared_ptr<Qiv::IConnectionExecutor> executor = manager->getConnectionExecutor(4096);
    ASSERT_NE(executor, nullptr);
    EXPECT_NE(dynamic_cast<Qiv::ConnectionExecutor*>(executor.get()), nullptr);
    uint16_t count = 0;
    std::shared_ptr<Qiv::ConnectionEntry> elements = manager->getElements(0xFFFE, 255, 0xFFFF, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(elements.get()[0].getId(), 4096u);

    // Releasing the client id tells the unit that the client has gone.
    destroyId(client);
    EXPECT_TRUE(eventually([&] { return sim.units[0]->count(kClientDisconnect) >= 1; }, 3s)) << sim.log();

    destroy();
    EXPECT_EQ(getExt(), nullptr);
}

// In a process of its own: the runtime's singletons keep the install root and
// the log name of the first runtime a process starts.
TEST(RuntimeLibrary, ClientReachesUnitsThroughTheExportedEntryPoints) {
    QivTest::inFreshProcess(clientReachesUnits);
}

}  // namespace
