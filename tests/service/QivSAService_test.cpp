/*
 * Takes a service object inside the test process through init, start and stop, over a fake
 * manager, one without the extended interface, or the real runtime. What the fake manager is told
 * lands in the shared events list, which is emptied before each test and compared afterwards.
 * Stopping the service must also leave the runtime without a manager.
 */
#include <gtest/gtest.h>

#include "IQiv/ApplicationRunner.h"
#include "core/IDGenerator.h"
#include "proxy/ApplicationManager.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "service/QivSAService.h"
#include "support/FakeConnectionManager.h"
#include "support/FreshRoot.h"

namespace {

using QivTest::events;

class ServiceObject : public ::testing::Test {
protected:
    // Declared first, so the install root is there before the runner and the service are built and
    // goes after them.
    QivTest::FreshRoot root;
    Qiv::ApplicationRunner runner;
    Qiv::QivSAService service;

    void SetUp() override { events.clear(); }
    // Also runs when a failed assertion has left a test before its stop().
    void TearDown() override { Qiv::QivInitializer::destroy(); }
};

// The runtime is already up with a fake manager, so init and stop drive it.
TEST_F(ServiceObject, StartsTheManagerInServiceModeAndTearsTheRuntimeDown) {
    Qiv::QivInitializer::initWith<QivTest::ExtManager, Qiv::ApplicationManager, Qiv::IDGenerator>();
    service.init(&runner);
    // Compared as a whole: an extra or reordered call fails just as a missing one does.
    EXPECT_EQ(events, (std::vector<std::string>{"initialize service no-name hook", "waitForConnectionInit"}));

    service.start();
    EXPECT_TRUE(service.isRunning());
    service.stop();
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(events.back(), "~ConnectionManager");
    // With the check above: terminated first, destroyed next, nothing recorded in between.
    EXPECT_EQ(events[events.size() - 2], "terminate");
    EXPECT_EQ(Qiv::ZorvContext::getConnectionManager(), nullptr);
    EXPECT_FALSE(Qiv::QivInitializer::isInitialized());
}

TEST_F(ServiceObject, WithoutAnExtendedManagerInitReturnsAndTheServiceStillRuns) {
    Qiv::QivInitializer::initWith<QivTest::PlainManager, Qiv::ApplicationManager, Qiv::IDGenerator>();
    service.init(&runner);
    EXPECT_TRUE(events.empty());
    service.start();
    EXPECT_TRUE(service.isRunning());
    service.stop();
    EXPECT_EQ(Qiv::ZorvContext::getConnectionManager(), nullptr);
}

TEST_F(ServiceObject, InitBringsTheRealRuntimeUpAfterTheFirstCycle) {
    service.init(&runner);
    Qiv::IConnectionManagerExt* manager = Qiv::ZorvContextExt::getConnectionManagerExt();
    ASSERT_NE(manager, nullptr);
    // The first cycle has run: a second wait returns at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->waitForConnectionInit());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    service.start();
    service.stop();
    EXPECT_EQ(Qiv::ZorvContext::getConnectionManager(), nullptr);
}

}  // namespace
