/*
 * Follows the process-wide runtime objects through their life: init creates and registers a
 * connection manager, an application manager and an id generator, the static ZorvContext calls
 * find them, and destroy takes them down again. The test classes write to the shared events list
 * when they are deleted or called, so a test can compare the exact order of a teardown. That list
 * and the context outlive a single test, which is why the fixture clears the one and destroys the
 * other. The AppContextBeans tests work on a local AppContext instead and check its type matching
 * and its ownership of beans.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "connectors/ConnectionManager.h"
#include "connectors/IConnectionManagerExt.h"
#include "core/GlobalIds.h"
#include "core/IIDGenerator.h"
#include "proxy/AppContext.h"
#include "proxy/ApplicationManager.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "support/FakeConnectionManager.h"
#include "support/TempInstallRoot.h"

namespace {

using QivTest::events;
using QivTest::ExtManager;
using QivTest::PlainManager;
using Qiv::AppContext;
using Qiv::AppContextHolder;
using Qiv::GlobalIds;
using Qiv::QivInitializer;
using Qiv::ZorvContext;
using Qiv::ZorvContextExt;

class RecordingAppManager : public Qiv::ApplicationManager {
public:
    // The log entry is how a test sees when the context deletes this object.
    ~RecordingAppManager() override { events.push_back("~ApplicationManager"); }
};

class ThrowingAppManager : public Qiv::ApplicationManager {
public:
    // Throwing from the constructor makes init fail halfway, after the connection manager exists.
    ThrowingAppManager() { throw std::runtime_error("no application manager"); }
};

class FixedIdGenerator : public Qiv::IIDGenerator {
public:
    ~FixedIdGenerator() override { events.push_back("~IDGenerator"); }
    // A fixed number shows that an id really came from this generator.
    unsigned generate() override { return 77; }
};

class ThrowingIdGenerator : public Qiv::IIDGenerator {
public:
    // Construction succeeds and only the later call fails, so init goes through with this class.
    unsigned generate() override { throw std::runtime_error("out of ids"); }
};

class RuntimeContext : public ::testing::Test {
protected:
    // As a fixture member it is built before SetUp and removed after TearDown, so it outlasts the
    // runtime objects.
    QivTest::TempInstallRoot root;

    // Deletions during an earlier test's TearDown also add entries, so the list has to be emptied
    // here.
    void SetUp() override { events.clear(); }
    void TearDown() override {
        // Runs even when an assertion ended the test early, and does no harm if the test has
        // already called destroy.
        QivInitializer::destroy();
        AppContextHolder::destroy();
    }

    // The shared state check for before init, after destroy and after a failed init. With no
    // generator registered, createElementId answers 65530, the value for "no id".
    static void expectUninitialised() {
        EXPECT_FALSE(QivInitializer::isInitialized());
        EXPECT_EQ(ZorvContext::getConnectionManager(), nullptr);
        EXPECT_EQ(ZorvContext::getApplicationManager(), nullptr);
        EXPECT_EQ(ZorvContextExt::getConnectionManagerExt(), nullptr);
        EXPECT_EQ(ZorvContext::createElementId(), 65530u);
    }
};

TEST_F(RuntimeContext, EntryPointsGiveNothingBeforeInitAndAfterDestroy) {
    expectUninitialised();
    // Without a connection manager this call must simply do nothing.
    ZorvContext::destroyElementId(5);
    // A second destroy, and one before any init, change nothing.
    QivInitializer::destroy();

    QivInitializer::init();
    ASSERT_TRUE(QivInitializer::isInitialized());
    QivInitializer::destroy();
    expectUninitialised();
    QivInitializer::destroy();
    expectUninitialised();
}

TEST_F(RuntimeContext, InitRegistersTheRuntimeObjectsOnce) {
    QivInitializer::init();
    Qiv::IConnectionManager* manager = ZorvContext::getConnectionManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<Qiv::ConnectionManager*>(manager), nullptr);
    // Both pointers are compared as the extended interface, because the same object may have
    // different addresses through different base classes.
    EXPECT_EQ(ZorvContextExt::getConnectionManagerExt(), dynamic_cast<Qiv::IConnectionManagerExt*>(manager));
    EXPECT_NE(dynamic_cast<Qiv::ApplicationManager*>(ZorvContext::getApplicationManager()), nullptr);

    // A second init keeps the objects of the first.
    Qiv::IApplicationManager* application = ZorvContext::getApplicationManager();
    QivInitializer::init();
    EXPECT_EQ(ZorvContext::getConnectionManager(), manager);
    EXPECT_EQ(ZorvContext::getApplicationManager(), application);

    // Init after destroy makes a working set again.
    QivInitializer::destroy();
    QivInitializer::init();
    // Only non-null is checked, since the allocator may give new objects the old addresses.
    EXPECT_NE(ZorvContext::getConnectionManager(), nullptr);
    EXPECT_NE(ZorvContext::getApplicationManager(), nullptr);
}

TEST_F(RuntimeContext, ElementIdsAreUniqueInRangeAndNeverReserved) {
    QivInitializer::init();
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t id = ZorvContext::createElementId();
        // The set's insert reports false for a value it already holds, so a repeated id stops the
        // test.
        ASSERT_TRUE(seen.insert(id).second) << id;
        ASSERT_LT(id, 10000000u);
        // The ids 65530 to 65532 are reserved: 65529 and 65533 pass, 65531 does not.
        ASSERT_TRUE(id < 65530u || id > 65532u) << id;
    }
}

TEST_F(RuntimeContext, DestroyTerminatesTheManagerThenDeletesInIdOrder) {
    QivInitializer::initWith<ExtManager, RecordingAppManager, FixedIdGenerator>();
    ASSERT_TRUE(QivInitializer::isInitialized());
    EXPECT_EQ(ZorvContext::createElementId(), 77u);
    // The expected "disconnect 1234" shows that giving up an id is passed on to the connection
    // manager.
    ZorvContext::destroyElementId(1234);

    QivInitializer::destroy();
    // Terminate comes first, while the other objects still exist. The deletions do not mirror
    // creation: the connection manager is made before the application manager, yet is deleted
    // after it.
    const std::vector<std::string> expected = {"disconnect 1234", "terminate", "~ApplicationManager",
                                               "~ConnectionManager", "~IDGenerator"};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(QivInitializer::isInitialized());
}

TEST_F(RuntimeContext, FailedInitLeavesNothingAndCanBeRetried) {
    // There is no try block here, so the exception from the constructor must be caught inside
    // initWith; callers learn of the failure through isInitialized().
    QivInitializer::initWith<ExtManager, ThrowingAppManager, FixedIdGenerator>();
    // The manager made before the failure is gone, not handed out.
    EXPECT_EQ(events, std::vector<std::string>{"~ConnectionManager"});
    expectUninitialised();

    QivInitializer::init();
    EXPECT_TRUE(QivInitializer::isInitialized());
    EXPECT_NE(ZorvContextExt::getConnectionManagerExt(), nullptr);
    EXPECT_NE(ZorvContext::getApplicationManager(), nullptr);
    EXPECT_NE(ZorvContext::createElementId(), 65530u);
}

TEST_F(RuntimeContext, ManagerWithoutTheExtendedInterfaceGivesNoExtendedView) {
    QivInitializer::initWith<PlainManager, RecordingAppManager, FixedIdGenerator>();
    EXPECT_NE(ZorvContext::getConnectionManager(), nullptr);
    // A manager lacking the extended interface gives null here, while the plain lookup still
    // works.
    EXPECT_EQ(ZorvContextExt::getConnectionManagerExt(), nullptr);
}

TEST_F(RuntimeContext, FailingGeneratorGivesTheNoIdValue) {
    QivInitializer::initWith<ExtManager, RecordingAppManager, ThrowingIdGenerator>();
    // The generator's exception does not reach the caller, who has to compare the result with
    // 65530.
    EXPECT_EQ(ZorvContext::createElementId(), 65530u);
}

TEST(AppContextBeans, LookupErrorsNameTheIdAndTheTypes) {
    AppContext context;
    // The template argument is recorded as the bean's type, and later lookups must name that same
    // type.
    context.registerBean<Qiv::IConnectionManager>(GlobalIds::ConnectionManagerId, new PlainManager());

    try {
        context.getBean<Qiv::IApplicationManager>(GlobalIds::ConnectionManagerId);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The names come from typeid because their spelling depends on the compiler. The two
        // spaces before "registered" belong to the expected text.
        EXPECT_EQ(std::string(e.what()), "QIV_GLOBAL_CONNECTION_MANAGER_ID: requested type (" +
                                             std::string(typeid(Qiv::IApplicationManager).name()) +
                                             ") is different than  registered type (" +
                                             typeid(Qiv::IConnectionManager).name() + ")");
    }
    try {
        context.getBean<Qiv::IIDGenerator>("NEVER_REGISTERED");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "bean_not_found: NEVER_REGISTERED");
    }
    // The derived type does not match either: the record's interface must be exact.
    EXPECT_THROW(context.getBean<Qiv::IConnectionManagerExt>(GlobalIds::ConnectionManagerId), std::runtime_error);
}

TEST(AppContextBeans, RegisteringAgainDeletesTheOldBean) {
    // This test has no fixture, so entries left by earlier tests must be cleared by hand.
    events.clear();
    {
        // The inner block makes the context's destructor run before the last check.
        AppContext context;
        context.registerBean<Qiv::IIDGenerator>(GlobalIds::IDGeneratorId, new FixedIdGenerator());
        auto* second = new FixedIdGenerator();
        context.registerBean<Qiv::IIDGenerator>(GlobalIds::IDGeneratorId, second);
        // One entry means that the first generator went as soon as its id was registered again.
        EXPECT_EQ(events, std::vector<std::string>{"~IDGenerator"});
        EXPECT_EQ(context.getBean<Qiv::IIDGenerator>(GlobalIds::IDGeneratorId), second);
        context.reset();
        EXPECT_EQ(events.size(), 2u);
        EXPECT_THROW(context.getBean<Qiv::IIDGenerator>(GlobalIds::IDGeneratorId), std::runtime_error);
    }
    // Still two entries: after reset the destructor must not delete the second generator again.
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
