/*
 * Runs a ConnectionManager through start-up, monitoring, queries and shutdown against a fake
 * connector factory and simulated links. The fixture's make() builds the settings and log root,
 * then the factory, then the manager; a test offers connectors to the factory, initializes the
 * manager, waits for a monitor pass and then asks the manager what it sees. Passes run on the
 * manager's own monitor thread, so tests wait on a condition or on whole cycles before they read a
 * result. Settings changed with Root::set take effect while that thread runs. Outcomes are read
 * from return values, from the fake's counters and connectors, and from the log text, which makes
 * the exact log wording part of what is checked.
 */
#include "connectors/ConnectionManager.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <functional>
#include <future>
#include <stdexcept>

#include "ManagerTestSupport.h"
#include "connectors/service/InterProcessHooks.h"
#include "support/FreshProcess.h"
#include "connectors/Boost/ASIOBoost.h"
#include "connectors/ConnectionEntry.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ZorvVersion.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"

namespace {

using namespace managertest;
using Qiv::ConnectionManager;
using Qiv::IConnector;

// Goes in the vendor place of a query so that the vendor doesn't narrow the result; VersionReport
// passes 2 instead and gets nothing back.
constexpr uint16_t kAnyVendor = 0xFFFE;

// The pointers stay empty until make() is called, so each test calls it before touching root,
// factory or manager. A test body that starts a manager needn't stop it: TearDown() gives back
// whatever references are left.
class ManagerTest : public ::testing::Test {
protected:
    // fresh: in a fresh process, where the runtime names the main log.
    void make(const std::map<std::string, std::string>& extra = {}, bool fresh = false) {
        // Replaces the previous Root at once, while an earlier manager would still be alive. A
        // test that calls make() again therefore runs shutDown() first, as the loop in
        // FailedFirstStartUpCountsNoReference does.
        root = std::make_unique<Root>(extra, !fresh);
        // The raw pointer stays here so that tests can steer and count, but ownership goes to the
        // manager in the next statement. After manager.reset() the pointer must not be used; it
        // isn't set to null.
        factory = new FakeFactory();
        manager = std::make_unique<ConnectionManager>(std::unique_ptr<Qiv::IConnectorFactory>(factory));
    }

    void TearDown() override { shutDown(); }

    void shutDown() {
        if (manager) {
            // Each successful initialize() holds one reference and each terminate() gives one
            // back, returning true. After two initializes the loop body runs twice and the third
            // call returns false. A shutdown that fails also returns false, so the loop can't spin
            // on it.
            while (manager->terminate()) {
            }
            manager.reset();
        }
        // The server maker is global, not part of the manager. Clearing it even when no manager
        // exists keeps one test's throwing maker out of the next test.
        Qiv::InterProcessHooks::setServerMaker(nullptr);
    }

    // Runs body in a fresh process of this program (support/FreshProcess.h).
    void inFreshProcess(const std::function<void()>& body) {
        // The manager made by body exists only in that process, so it has to be shut down there as
        // well. An ASSERT that fails in body returns from body alone, and shutDown() still runs.
        QivTest::inFreshProcess([&] {
            body();
            shutDown();
        });
    }

    // Ids of every element the manager shows.
    std::vector<uint32_t> shownIds() {
        // Starts at a value no test expects, so a call that left it alone would show. When the
        // result is null the loop below ends at once, whatever the count says.
        uint16_t count = 99;
        // 255 leaves the hardware type open; ElementsOfAUnitAndItsModules passes 9 in the same
        // place to get only the modules of that type.
        std::shared_ptr<Qiv::ConnectionEntry> all = manager->getElements(kAnyVendor, 255, 0xFFFF, &count);
        std::vector<uint32_t> ids;
        // The shared pointer refers to the first of count entries lying side by side, hence the
        // indexing through get().
        for (uint16_t i = 0; all && i < count; ++i) ids.push_back(all.get()[i].getId());
        return ids;
    }

    // Waits until n monitor cycles have run from start to end since the call
    // (the first cycle that begins afterwards is the first whole one).
    void cycles(int n) {
        // The extra one covers a cycle already under way at the call: with a count of 10,
        // cycles(2) waits for 13, not 12.
        const int target = factory->refreshCount() + n + 1;
        // A failed ASSERT returns only from this helper. The test is marked as failed after five
        // seconds, but the caller's next lines still run.
        ASSERT_TRUE(waitUntil([&] { return factory->refreshCount() >= target; }, 5s));
    }

    // Outlives the manager, which may tell it of changes until it is gone.
    CountingListener topology;
    std::unique_ptr<Root> root;
    FakeFactory* factory = nullptr;
    // Declared last and so destroyed first: the destructor can log and shut down while root and
    // topology still exist.
    std::unique_ptr<ConnectionManager> manager;
};

// terminate() without a reference fails both before the first start-up and after the last
// shutdown, which gives the two log lines counted at the end. The early failure must not stop the
// initialize() that follows.
TEST_F(ManagerTest, TerminateWithoutInitializeFailsAndLeavesTheManagerUsable) {
    make();
    EXPECT_FALSE(manager->terminate());
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    EXPECT_TRUE(root->contains("Trying to terminate connection manager which isn't initialized!"));
    EXPECT_TRUE(manager->waitForConnectionInit());
    EXPECT_TRUE(manager->terminate());
    EXPECT_FALSE(manager->terminate());
    EXPECT_EQ(root->count("Trying to terminate connection manager which isn't initialized!"), 2u);
}

TEST_F(ManagerTest, SecondInitializeOnlyCountsAndTheLastTerminateShutsDown) {
    make({{"network/endpoint", "10.0.0.9"}, {"network/port", "9100"}});
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    // The second call returns true without starting the factory again.
    EXPECT_EQ(factory->initializeCount(), 1);
    EXPECT_TRUE(factory->noInterProcessClient);
    // Both calls write this line, even the one that only adds a reference, so it can't be used to
    // count real start-ups. The address comes from the two settings given to make().
    EXPECT_EQ(root->count("Starting ConnectionManager for: 10.0.0.9:9100, UDP: 1, USB: 0"), 2u);
    EXPECT_TRUE(root->contains("Initialization won't happen, ref_count: 1. Incrementing refCount"));

    // Takes the count from 2 to 1, which must leave all threads running.
    EXPECT_TRUE(manager->terminate());
    EXPECT_TRUE(root->contains("Termination won't happen, ref_count: 1"));
    EXPECT_FALSE(root->contains("Terminating Service."));
    cycles(2);  // the monitor still runs

    EXPECT_TRUE(manager->terminate());
    EXPECT_EQ(factory->terminateCount(), 1);
    // The order matters: the monitor thread asks the factory for connectors, so it has to end
    // before the factory does, and the handlers go in between. The line about logging comes last
    // because a service doesn't close the log itself.
    EXPECT_TRUE(root->inOrder({"Terminating Service.", "Terminating master connection thread.",
                               "Terminating master connection thread. DONE.", "Terminating USB related data.",
                               "Terminating USB related data. DONE.", "Terminating Service. DONE.",
                               "Terminating Connection monitor thread.",
                               "Terminating Connection monitor thread. DONE.", "Terminating Handler Manager.",
                               "Terminating Handler Manager. DONE.", "Terminating Connection Factory.",
                               "Terminating Connection Factory. DONE.", "ConnectionManager Termination DONE.",
                               "Terminating inter process comunication...",
                               "Terminating inter process comunication...DONE.",
                               "Service will kill logging system externally."}));
    // The service keeps its log open.
    QIV_LOG_INFO("still logging");
    EXPECT_TRUE(root->contains("still logging"));
    // No further create call in 400 ms, twice the refresh period of 200 that ServiceLogNames finds
    // in the log, shows that the monitor thread has really ended.
    const int after = factory->createCount();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(factory->createCount(), after);

    // A later start-up begins again from scratch.
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    // The same factory object is started a second time, and a new first cycle has to complete
    // before the wait returns true.
    EXPECT_EQ(factory->initializeCount(), 2);
    EXPECT_TRUE(manager->waitForConnectionInit());
}

TEST_F(ManagerTest, FailedShutDownIsReportedAsFailure) {
    make();
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    // The fake now throws when it is stopped. terminate() has to catch that, log the text and
    // return false rather than let the exception reach its caller.
    factory->breakTerminate(true);
    EXPECT_FALSE(manager->terminate());
    EXPECT_TRUE(root->contains("Exception: factory would not stop"));
    EXPECT_FALSE(root->contains("ConnectionManager Termination DONE."));
    // Lifts the fault so that a later stop, from TearDown() or the manager's destructor, doesn't
    // meet it again.
    factory->breakTerminate(false);
}

// A first start-up that fails counts no reference and stops what it started:
// a second initialize tries again instead of reporting success.
TEST_F(ManagerTest, FailedFirstStartUpCountsNoReference) {
    // breakIt sets the fault when its flag is true and removes it when false, so that one case can
    // check both the failure and the recovery after it.
    struct Case {
        const char* name;
        const char* error;
        std::function<void(FakeFactory&, bool)> breakIt;
    };
    // The two faults strike at different depths. The factory fails early, while the server fails
    // when the monitor is already running, so the second case also needs a live thread to be
    // stopped again.
    const Case cases[] = {
        {"factory", "Exception: factory would not start", [](FakeFactory& f, bool on) { f.breakInitialize(on); }},
        {"inter-process server, after the monitor started", "Exception: no server",
         [](FakeFactory&, bool on) {
             if (on) {
                 // Throws instead of returning null, so the failure reaches initialize() as an
                 // exception whose text is then looked for in the log.
                 Qiv::InterProcessHooks::setServerMaker(
                     [](Qiv::IConnectionManager*, Qiv::IApplicationHook*)
                         -> std::unique_ptr<Qiv::IInterProcessServerLink> { throw std::runtime_error("no server"); });
             } else {
                 Qiv::InterProcessHooks::setServerMaker(nullptr);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, factory and manager, and so counters that begin at zero. It
        // comes before breakIt, which needs the factory.
        make();
        c.breakIt(*factory, true);
        EXPECT_FALSE(manager->initialize(true, false, nullptr, nullptr));
        EXPECT_TRUE(root->contains(c.error));
        // Nothing of the failed start-up runs on.
        EXPECT_EQ(factory->terminateCount(), 1);
        // A monitor left running would refresh about twice in the 500 ms that follow, so an
        // unchanged count means that it was stopped.
        const int refreshes = factory->refreshCount();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(factory->refreshCount(), refreshes);
        // Had the failed start-up kept its reference, this call would only raise the count and
        // return true.
        EXPECT_FALSE(manager->initialize(true, false, nullptr, nullptr));

        c.breakIt(*factory, false);
        ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
        EXPECT_TRUE(manager->waitForConnectionInit());
        EXPECT_TRUE(manager->terminate());
        // One true and then one false show that exactly one reference was held, the one from the
        // start-up that worked.
        EXPECT_FALSE(manager->terminate());
        shutDown();
    }
}

// A monitor pass that ends while the runtime shuts down must not leave the
// first cycle marked as done on a stopped runtime.
TEST_F(ManagerTest, PassEndingDuringShutDownLeavesInitNotDone) {
    make();
    // Makes the factory block in create, which keeps the first pass open until the test lets it
    // go.
    factory->hold(true);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(waitUntil([&] { return factory->createCount() >= 1; }, 3s));  // the first pass waits in create
    // terminate() waits for the monitor thread, and that thread waits for hold(false). Called
    // directly it would never return, so it runs on a thread of its own.
    auto stopped = std::async(std::launch::async, [&] { return manager->terminate(); });
    // The pass may be released only after the shutdown has reached the monitor step; any earlier
    // and it could end before the shutdown, which isn't the case under test.
    ASSERT_TRUE(waitUntil([&] { return root->contains("Terminating Connection monitor thread."); }, 3s));
    factory->hold(false);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    // The pass does mark the first cycle as done, between the two shutdown lines. The false below
    // therefore requires that the shutdown's word wins over a mark set that late.
    EXPECT_TRUE(root->inOrder({"Terminating Connection monitor thread.", "Setting connection initialized as TRUE.",
                               "Terminating Connection monitor thread. DONE."}));
    EXPECT_FALSE(manager->waitForConnectionInit());
}

TEST_F(ManagerTest, DestroyingAHeldManagerDropsEveryReference) {
    make();
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    // Two references are open and nobody calls terminate(): the destructor has to warn and then
    // carry out the whole shutdown. The log can still be read because root outlives the manager,
    // and shutDown() later skips a null manager.
    manager.reset();
    EXPECT_TRUE(root->contains("Connection manager still holds references, but DTOR called!"));
    EXPECT_TRUE(root->contains("ConnectionManager Termination DONE."));
}

TEST_F(ManagerTest, ResetRebuildsTheFactoryAndDropsConnections) {
    make();
    SimLink link(unitConfig(321), "sim:321");
    factory->offer(IConnector::CON_UDP, link.connector);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    ASSERT_EQ(shownIds(), std::vector<uint32_t>{321});
    // The factory object stays the same but is stopped and started once more: one terminate, and
    // two initializes counting the one at start-up.
    manager->resetConnections();
    EXPECT_TRUE(link.connector->isClosed());
    EXPECT_EQ(factory->terminateCount(), 1);
    EXPECT_EQ(factory->initializeCount(), 2);
    // The link isn't offered again after the reset, so nothing can bring unit 321 back.
    EXPECT_EQ(shownIds(), std::vector<uint32_t>{});
}

// The main log keeps the name of its first initialisation: each naming case
// runs in a fresh process.
TEST_F(ManagerTest, ServiceLogNames) {
    inFreshProcess([&] {
        make({}, true);
        ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
        // No client name was given, so nothing stands between "service" and the ending. The
        // service started as "hui" below puts its name there, and the client started as "upgrade"
        // has no "service" in its file name.
        EXPECT_TRUE(fs::exists(root->root.path("logs/qiv_runtime_service_0.log")));
        EXPECT_TRUE(root->contains("Service mode - let's tart inter process communication..."));
        EXPECT_TRUE(root->contains("Service mode - inter process communication... started."));
        EXPECT_TRUE(root->contains("Config (User): "));
        // The settings in force are written to the log by path and value at start-up.
        EXPECT_TRUE(root->contains("/qiv-config/network/refresh-connection:200"));
    });
}

TEST_F(ManagerTest, ServiceWithAClientNameGetsBothEndings) {
    inFreshProcess([&] {
        make({}, true);
        ASSERT_TRUE(manager->initialize(true, false, "hui", nullptr));
        EXPECT_TRUE(fs::exists(root->root.path("logs/qiv_runtime_service_hui_0.log")));
        // The client name also has to reach the logs of the single logger types, not just the main
        // one; the entry is looked for in the discovery log that carries "hui".
        QIV_LOG_TO(Qiv::DefaultLogger::DISCOVERY_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "typed");
        EXPECT_EQ(root->count("typed", "qiv_discovery_hui"), 1u);
    });
}

TEST_F(ManagerTest, ClientRuntimeClosesItsLogWithTheLastTerminate) {
    inFreshProcess([&] {
        make({}, true);
        // A first argument of false starts a client instead of a service. That decides the log
        // name, leaves out the inter-process server and makes the last terminate() close the log.
        ASSERT_TRUE(manager->initialize(false, false, "upgrade", nullptr));
        EXPECT_TRUE(fs::exists(root->root.path("logs/qiv_runtime_upgrade_0.log")));
        EXPECT_FALSE(root->contains("Service mode"));
        EXPECT_TRUE(manager->terminate());
        EXPECT_FALSE(factory->noInterProcessClient);
        const std::string tail = "Logging system will be disabled after this entry.";
        EXPECT_TRUE(root->inOrder({"ConnectionManager Termination DONE.", tail}));
        EXPECT_FALSE(root->contains("Terminating inter process comunication..."));
        // Written after the log has closed: the entry is dropped and must not open the file again.
        QIV_LOG_ERROR("after the end");
        EXPECT_FALSE(root->contains("after the end"));
        const std::string all = root->log();
        // Cuts out the last line of the log. The search for a line break starts at size - 2 to
        // step over the closing one: for "a\nb\n", of size 4, it starts at 2, finds the break at 1
        // and leaves "b\n". With no earlier break, npos + 1 is 0 and the whole text is taken.
        EXPECT_EQ(all.substr(all.rfind('\n', all.size() - 2) + 1).find(tail) != std::string::npos, true);
    });
}

// A null tag is turned down before anything is touched: no factory start, no log entry, no
// reference. terminate() is tried after the log check because its own complaint goes to the log.
TEST_F(ManagerTest, NullTagStartsNothing) {
    make();
    EXPECT_FALSE(manager->initialize(nullptr, "x"));
    EXPECT_EQ(factory->initializeCount(), 0);
    EXPECT_EQ(root->log(), "");
    EXPECT_FALSE(manager->terminate());
}

// A client runtime closes the main log with its last terminate: this and the
// other client cases run in a fresh process.
TEST_F(ManagerTest, TagStartsAClientThatGoesThroughTheService) {
    inFreshProcess([&] {
        make({{"network/client-direct", "1"}}, true);
        ASSERT_TRUE(manager->initialize("tag", nullptr));
        // 2 is the route through the service; ClientSwitches also sees 1 for direct connections
        // and 0 for none. Starting by tag gives 2 although the settings switch direct connections
        // on.
        EXPECT_EQ(manager->getConnectionType(), 2);
        cycles(2);
        // Without this check an empty list would let the loop below pass having checked nothing.
        ASSERT_FALSE(factory->askedKinds().empty());
        for (auto kind : factory->askedKinds()) EXPECT_EQ(kind, IConnector::CON_INTER_PROCESS);
        for (auto [kind, on] : factory->states_()) {
            EXPECT_EQ(kind, IConnector::CON_UDP);
            EXPECT_FALSE(on);
        }
    });
}

TEST_F(ManagerTest, IdListTexts) {
    // What both bounds hold when the text sets none. "65531+" therefore reads the same as a text
    // without a lower bound.
    constexpr uint32_t U = 65531;
    // upper comes from a "5-" entry, a range reaching down from 5, and lower from a "100+" entry,
    // a range reaching up from 100. Single numbers go to ids.
    struct Case {
        std::string text;
        std::vector<uint32_t> ids;
        uint32_t upper;
        uint32_t lower;
        std::size_t warnings;
    };
    // The sign may stand before or after the number, and "+" wins when both are there, so "+-8"
    // sets lower to 8. Leading blanks and trailing letters are ignored. The last of several bounds
    // of one kind counts: "3+,4+" gives 4. An empty piece between commas warns, as do text without
    // a number and 99999999999, which is beyond 32 bits; a comma at the end doesn't. A piece that
    // warns is skipped and the rest is still read.
    const std::vector<Case> cases = {
        {"", {}, U, U, 0},
        {"100+", {}, U, 100, 0},
        {"5-", {}, 5, U, 0},
        {"-5", {}, 5, U, 0},
        {"7,9", {7, 9}, U, U, 0},
        {"100+,5-,42", {42}, 5, 100, 0},
        {" 12x", {12}, U, U, 0},
        {"abc", {}, U, U, 1},
        {"1,,2", {1, 2}, U, U, 1},
        {"65531+", {}, U, U, 0},
        {"3+,4+", {}, U, 4, 0},
        {"+-8", {}, U, 8, 0},
        {"99999999999", {}, U, U, 1},
        {"1,", {1}, U, U, 0},
    };
    make();
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // The log grows over all cases, so warnings are counted as the difference from here. Both
        // bounds start at 1 to show that the call overwrites them even when the text names none.
        const std::size_t before = root->count("Can't parse properly White/Black list ID! Ex: ");
        uint32_t upper = 1;
        uint32_t lower = 1;
        EXPECT_EQ(ConnectionManager::getIDsFromStrings(c.text, upper, lower), c.ids);
        EXPECT_EQ(upper, c.upper);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(root->count("Can't parse properly White/Black list ID! Ex: ") - before, c.warnings);
    }
}

TEST_F(ManagerTest, IdListsHideElementsButKeepTheirConnections) {
    // Of the five units below, "100+" takes 100 and 150, "5-" takes 3, and 42 is named outright.
    // Only 6 is left. The bound 100 itself counts as listed.
    make({{"core/zorv-black_list", "100+,5-,42"}});
    std::vector<std::unique_ptr<SimLink>> links;
    for (uint32_t id : {3u, 6u, 42u, 100u, 150u}) {
        links.push_back(std::make_unique<SimLink>(unitConfig(id), "sim:" + std::to_string(id)));
        factory->offer(IConnector::CON_UDP, links.back()->connector);
    }
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    EXPECT_EQ(shownIds(), std::vector<uint32_t>{6});
    EXPECT_EQ(manager->getElement(42), nullptr);
    EXPECT_NE(manager->getElement(6), nullptr);
    EXPECT_EQ(manager->getConnection(100), nullptr);
    EXPECT_EQ(manager->getConnectionExecutor(3), nullptr);
    EXPECT_TRUE(root->contains("ELEMENT: 3 is on black list."));
    EXPECT_TRUE(root->contains("No active proxy for ID: 3"));
    EXPECT_NE(manager->getConnectionExecutor(6), nullptr);
    // Hidden, not refused: every unit keeps its connection.
    for (const auto& link : links) EXPECT_FALSE(link->connector->isClosed()) << link->unit->rootId();

    // The lists are read again every cycle; an id on both stays hidden.
    Root::set("core/zorv-black_list", "3");
    // The white list lets 3, 100 and 150 through, and the black list then takes 3 away, leaving
    // 100 and 150. Unit 6 is now hidden because it isn't on the white list.
    Root::set("core/zorv-white-list", "3,100+");
    cycles(2);
    EXPECT_EQ(shownIds(), (std::vector<uint32_t>{100, 150}));
    EXPECT_TRUE(root->contains("ELEMENT: 6 is not on white list - it will be ignored."));
    Root::set("core/zorv-black_list", "");
    Root::set("core/zorv-white-list", "");
    cycles(2);
    // The links were offered once, at the top. All five units return without a new offer because
    // hiding them never closed their connections.
    EXPECT_EQ(shownIds(), (std::vector<uint32_t>{3, 6, 42, 100, 150}));
}

TEST_F(ManagerTest, QueriesOnNothingConnected) {
    make();
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    uint16_t count = 7;
    EXPECT_EQ(manager->getElements(kAnyVendor, 255, 0xFFFF, &count), nullptr);
    EXPECT_EQ(count, 0);
    // The two queries treat the count differently when there is nothing to return: getElements()
    // sets it to 0, while getVersionMismatch() leaves the caller's value alone. After the latter,
    // check the pointer before using the count.
    count = 7;
    EXPECT_EQ(manager->getVersionMismatch(&count, kAnyVendor), nullptr);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(manager->getElement(1), nullptr);
    EXPECT_EQ(manager->getConnection(1), nullptr);
}

TEST_F(ManagerTest, ElementsOfAUnitAndItsModules) {
    make();
    // Unit 4096 with two modules, 4097 of type 3 and 4098 of type 9. The manager lists all three
    // as elements, the unit first.
    SimLink link(unitConfig(4096, {{4097, 3}, {4098, 9}}), "sim:a");
    factory->offer(IConnector::CON_UDP, link.connector);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    EXPECT_EQ(shownIds(), (std::vector<uint32_t>{4096, 4097, 4098}));
    uint16_t count = 0;
    auto modules = manager->getElements(kAnyVendor, 9, 0xFFFF, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(modules->getId(), 4098u);
    auto child = manager->getElement(4097);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getHWType(), 3);
    // A module's connection is its unit's.
    auto proxy = manager->getConnection(4098);
    ASSERT_NE(proxy, nullptr);
    // The same proxy object, not just an equal one: modules have no connection of their own.
    EXPECT_EQ(proxy, manager->getConnection(4096));
}

TEST_F(ManagerTest, VersionReport) {
    make();
    const Qiv::ZorvVersion host = Qiv::VersionKeeper::getVersion();
    const Qiv::ZorvVersion older{static_cast<uint16_t>(host.major - 1), 0, 0};
    // The file name carries the host's version. It makes an upgrade available to the units of type
    // 3 below, but not to those of type 9.
    root->root.write("hw/_orvel_v" + host.toFileSufixString() + ".hex", "x");
    // A rack unit of type 3 lists itself once more as its only module.
    auto rack = [&](uint32_t id, uint16_t type, const Qiv::ZorvVersion& v, uint8_t swStatus) {
        QivSim::UnitConfig c = unitConfig(id, {{id, type}});
        // Goes through pointers so that the values land in c itself. Unit and module share one id
        // and have to agree on version and state. A swStatus of 0 puts the unit in the bootloader
        // state.
        for (QivSim::Element* e : {&c.root, &c.children[0]}) {
            e->hwType = type;
            e->fwMajor = v.major;
            e->fwMinor = v.minor;
            e->fwBuild = v.build;
            e->swStatus = swStatus;
        }
        return c;
    };
    std::vector<std::unique_ptr<SimLink>> links;
    links.push_back(std::make_unique<SimLink>(rack(10, 3, host, 1), "sim:current"));
    links.push_back(std::make_unique<SimLink>(rack(11, 3, older, 1), "sim:old"));
    links.push_back(std::make_unique<SimLink>(rack(12, 9, older, 1), "sim:old-no-file"));
    links.push_back(std::make_unique<SimLink>(rack(13, 9, host, 0), "sim:boot-no-file"));
    links.push_back(std::make_unique<SimLink>(rack(14, 3, host, 0), "sim:boot"));
    for (const auto& l : links) factory->offer(IConnector::CON_UDP, l->connector);
    // The report ignores the id lists.
    Root::set("core/zorv-black_list", "11");
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    // The first cycle needn't have taken all five offers. Once none is pending, one more whole
    // cycle lets the last unit be processed before the report is read.
    ASSERT_TRUE(waitUntil([&] { return factory->pendingEmpty(); }, 5s));
    cycles(1);

    uint16_t count = 0;
    auto report = manager->getVersionMismatch(&count, kAnyVendor);
    ASSERT_NE(report, nullptr);
    std::vector<uint32_t> ids;
    for (uint16_t i = 0; i < count; ++i) ids.push_back(report.get()[i].getId());
    // Unit 10 is current and stays out. 11 is old and has a file, so it is reported even though it
    // is on the black list. 12 is old but has no file, so it counts as upgraded. 13 and 14 are in
    // the bootloader state, which is reported with or without a file.
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 13, 14}));
    EXPECT_TRUE(root->contains("Unit is in bootloader state, ID: 13"));
    EXPECT_TRUE(root->contains("Unit has incompatible version, ID: 11, but let's check first if proper version is "
                               "available"));
    EXPECT_TRUE(root->contains("Version of element: 11 is not proper, upgrade is needed."));
    EXPECT_TRUE(root->contains("Can't find any firmware file for unit: 12, there is no point in doing upgrade, so it "
                               "will be marked as upgrade correctly."));
    count = 5;
    // No unit matches vendor 2, so the result is null and the count keeps its 5.
    EXPECT_EQ(manager->getVersionMismatch(&count, 2), nullptr);
    EXPECT_EQ(count, 5);
}

TEST_F(ManagerTest, ServiceAsksForUsbAndUdpAndKeepsTheConnectorTakenFirst) {
    make({{"core/protocols/usb", "1"}});
    // One simulated unit behind two links, as when a device is reachable over USB and the network
    // at once. Both connectors lead to id 77, and only one may stay.
    auto unit = std::make_shared<QivSim::SimUnit>(unitConfig(77));
    SimLink usb(unit, "usb:77");
    SimLink udp(unit, "udp:77");
    factory->offer(IConnector::CON_USB_BULK, usb.connector);
    factory->offer(IConnector::CON_UDP, udp.connector);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    const auto asked = factory->askedKinds();
    ASSERT_GE(asked.size(), 2u);
    // USB is asked for before UDP, yet the checks below find the UDP connector in use and the USB
    // one closed. The order of asking doesn't tell which connector a unit ends up with.
    EXPECT_EQ(asked[0], IConnector::CON_USB_BULK);
    EXPECT_EQ(asked[1], IConnector::CON_UDP);
    EXPECT_EQ(factory->states_().front(), std::make_pair(IConnector::CON_UDP, true));
    // The surplus connector may be closed after the first cycle has been reported as done, hence
    // the wait.
    ASSERT_TRUE(waitUntil([&] { return usb.connector->isClosed(); }, 3s));
    EXPECT_FALSE(udp.connector->isClosed());
    auto proxy = manager->getConnection(77);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->getConnectionId(), "udp:77");
}

TEST_F(ManagerTest, DeadConnectionIsRemovedAndTheUnitComesBack) {
    make();
    CountingListener& listener = topology;
    // Registering before initialize() is logged and has no effect. That is why updates is still 0
    // once the unit has appeared, and why the listener is registered again further down.
    manager->registerTopologyListener(&listener);
    EXPECT_TRUE(root->contains("TRYING to register listener when Connection manager is dead."));
    auto unit = std::make_shared<QivSim::SimUnit>(unitConfig(500));
    SimLink first(unit, "sim:first");
    factory->offer(IConnector::CON_UDP, first.connector);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    ASSERT_EQ(shownIds(), std::vector<uint32_t>{500});
    EXPECT_EQ(listener.updates, 0);  // registered while the manager was dead
    manager->registerTopologyListener(&listener);

    // Only the link dies, the unit object lives on. The monitor has to notice, remove the handler
    // and tell the listener.
    first.connector->loseLink("unit switched off");
    cycles(2);
    EXPECT_EQ(shownIds(), std::vector<uint32_t>{});
    EXPECT_TRUE(root->contains("Handler with ID: 500 REMOVED."));
    EXPECT_GE(listener.updates, 1);

    // The same unit behind a new connector. Its id is accepted again only because the old handler
    // is gone, and the connection id below proves that the new link is the one in use.
    SimLink second(unit, "sim:second");
    factory->offer(IConnector::CON_UDP, second.connector);
    cycles(2);
    EXPECT_EQ(shownIds(), std::vector<uint32_t>{500});
    auto proxy = manager->getConnection(500);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->getConnectionId(), "sim:second");
}

TEST_F(ManagerTest, SilentUnitIsDroppedInTheSamePass) {
    make();
    SimLink silent(unitConfig(600), "sim:silent");
    // Set before the connector is offered, so the unit is silent from the manager's first attempt
    // on.
    silent.unit->setFault(QivSim::Fault::Silence);
    factory->offer(IConnector::CON_UDP, silent.connector);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    // Checked straight after the first cycle, without waiting for another: the pass that took the
    // connector must also have closed it.
    EXPECT_TRUE(silent.connector->isClosed());
    EXPECT_EQ(shownIds(), std::vector<uint32_t>{});
}

TEST_F(ManagerTest, ChangedRefreshPeriodIsLoggedOnceAndUsed) {
    make({{"network/refresh-connection", "300"}});
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    EXPECT_TRUE(waitUntil([&] { return root->contains("Starting monitor connections thread with frequency: 300"); }, 2s));
    EXPECT_EQ(root->count("Starting monitor connections thread with frequency: 300", "qiv_discovery"), 1u);
    Root::set("network/refresh-connection", "2000");
    ASSERT_TRUE(waitUntil([&] { return root->contains("Monitor Connections frequency changed to: 2000"); }, 2s));
    const int at = factory->createCount();
    std::this_thread::sleep_for(1500ms);
    // With a period of 2000 ms at most one pass can begin in 1500 ms; the old 300 ms would give
    // about five.
    EXPECT_LE(factory->createCount(), at + 1);
    EXPECT_EQ(root->count("Monitor Connections frequency changed to: "), 1u);
}

TEST_F(ManagerTest, PeriodOfZeroStillPauses) {
    make({{"network/refresh-connection", "0"}});
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    const int at = factory->createCount();
    std::this_thread::sleep_for(1000ms);
    // A period of 0 is replaced by 100 ms, which makes about 10 passes in a second, and 2 more are
    // allowed for timing. Without a pause the loop would run far past that. The warning appears
    // once, not on every pass.
    EXPECT_LE(factory->createCount() - at, 12);
    EXPECT_EQ(root->count("Monitor Connections frequency: 0 is too short, using 100 instead."), 1u);
}

TEST_F(ManagerTest, FailingPassStillPausesAndLeavesInitNotDone) {
    make({{"network/refresh-connection", "200"}});
    factory->breakCreate(true);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    std::this_thread::sleep_for(1000ms);
    // At 200 ms about 5 passes fit into the second. More than 7 would mean that a failing pass
    // skips its pause, fewer than 3 that the exception ended or stalled the monitor.
    EXPECT_LE(factory->createCount(), 7);
    EXPECT_GE(factory->createCount(), 3);
    EXPECT_TRUE(root->contains("Mostly unhandled exception in master monitor thread: factory broke"));
    factory->breakCreate(false);
    // The first pass that gets through marks the start-up as done, however many failed before it.
    EXPECT_TRUE(manager->waitForConnectionInit());
    // The line may reach the log just after the waiter is woken.
    EXPECT_TRUE(waitUntil([&] { return root->contains("Setting connection initialized as TRUE."); }, 5s));
}

TEST_F(ManagerTest, WaitForConnectionInitGivesUpAfterFiveSeconds) {
    make();
    // With the first pass stuck in create, the wait can end only by its own time limit.
    factory->hold(true);
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    const auto t0 = Clock::now();
    EXPECT_FALSE(manager->waitForConnectionInit());
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 5000ms);
    EXPECT_LT(waited, 6500ms);
    EXPECT_TRUE(root->contains("Something went wrong during initialization, can't Initialize CONNECTIONS!"));
    // Frees the monitor thread, which the shutdown has to wait for as well. The pass then
    // completes, so a wait that ran out once can simply be repeated.
    factory->hold(false);
    EXPECT_TRUE(manager->waitForConnectionInit());
}

TEST_F(ManagerTest, ServiceRunsTheSharedServiceEvenWithUdpOff) {
    make({{"core/protocols/udp", "0"}, {"core/protocols/usb", "1"}});
    ASSERT_TRUE(manager->initialize(true, false, nullptr, nullptr));
    EXPECT_TRUE(root->contains(", UDP: 0, USB: 1"));
    std::atomic<bool> ran{false};
    // A posted handler runs only if some thread is running the service, so the flag turning true
    // proves that one is, although UDP is off. The flag is atomic because another thread sets it.
    boost::asio::post(Qiv::ASIOBoost::getService(), [&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 2s));
    cycles(1);
    for (auto kind : factory->askedKinds()) EXPECT_EQ(kind, IConnector::CON_USB_BULK);
    EXPECT_EQ(factory->states_().back(), std::make_pair(IConnector::CON_UDP, false));
    EXPECT_TRUE(manager->terminate());
}

TEST_F(ManagerTest, ClientSwitches) {
    inFreshProcess([&] {
        // Direct connections on and service off, which gives connection type 1. The rest of the
        // test changes the two switches and the link and follows the type: 1, 0, 1, 2, 1.
        make({{"network/client-direct", "1"}, {"network/client-service", "0"}}, true);
        SimLink link(unitConfig(900), "sim:900");
        factory->offer(IConnector::CON_UDP, link.connector);
        ASSERT_TRUE(manager->initialize(false, false, "tool", nullptr));
        ASSERT_TRUE(manager->waitForConnectionInit());
        EXPECT_EQ(manager->getConnectionType(), 1);
        EXPECT_EQ(shownIds(), std::vector<uint32_t>{900});

        // Turning direct connections off drops them and asks for none.
        Root::set("network/client-direct", "0");
        ASSERT_TRUE(waitUntil([&] { return manager->getConnectionType() == 0; }, 3s));
        EXPECT_TRUE(waitUntil([&] { return link.connector->isClosed(); }, 3s));
        EXPECT_TRUE(root->contains(
            "SERVICE or DIRECT attributes in settings have been modified. Connection will be re-established."));
        // Forgets the requests made while direct connections were on, so that anything listed
        // after two whole cycles is new.
        factory->clearAsked();
        cycles(2);
        EXPECT_TRUE(factory->askedKinds().empty());
        EXPECT_EQ(shownIds(), std::vector<uint32_t>{});

        // With the service switch on but no link to a service: direct again.
        Root::set("network/client-service", "1");
        Root::set("network/client-direct", "1");
        cycles(2);
        // Both switches are on but the link is down, so the manager falls back to direct
        // connections instead of staying without any.
        EXPECT_EQ(manager->getConnectionType(), 1);
        EXPECT_TRUE(root->contains("Connection to service isn't active, we will use direct connection..."));

        // The link coming up moves the runtime onto the service's bridges.
        factory->linkActive = true;
        // An active link takes precedence over direct connections that already work; when it drops
        // below, the type returns to 1 without any change of settings.
        ASSERT_TRUE(waitUntil([&] { return manager->getConnectionType() == 2; }, 3s));
        EXPECT_TRUE(root->contains("Connection to ZorvService is established! - all connectors will be "
                                   "disconnected and re-established."));
        factory->clearAsked();
        cycles(2);
        ASSERT_FALSE(factory->askedKinds().empty());
        for (auto kind : factory->askedKinds()) EXPECT_EQ(kind, IConnector::CON_INTER_PROCESS);
        factory->linkActive = false;
        ASSERT_TRUE(waitUntil([&] { return manager->getConnectionType() == 1; }, 3s));
        EXPECT_TRUE(root->contains(
            "Connection to ZorvService is broken! - all connectors will be disconnected and re-established."));
    });
}

// A service that goes and comes back between two monitor passes serves the
// runtime through new bridges, often on the ports the old ones had; the
// connectors to the old bridges must go, or they hold those ports, keep the
// new bridges' connectors out, and reach whatever unit a new bridge serves.
TEST_F(ManagerTest, ALinkToTheServiceMadeAnewReplacesEveryBridgeConnector) {
    struct Case {
        const char* name;
        bool throughServiceOnly;
        const char* clientService;
    };
    // The runtime can be sent through the service in two ways, by the setting or by the second
    // argument of initialize(). The rule has to hold for both.
    for (const Case& c : {Case{"client-service on", false, "1"}, Case{"through the service only", true, "0"}}) {
        SCOPED_TRACE(c.name);
        inFreshProcess([&] {
            make({{"network/client-direct", "0"}, {"network/client-service", c.clientService}}, true);
            factory->linkActive = true;
            // linkActive stays true for the whole test, as it would look to passes that missed the
            // break. Only the change of this number, from 1 to 2 later on, tells the manager that
            // the link is a new one.
            factory->linkCount = 1;
            SimLink first(unitConfig(900), "127.0.0.1:40000");
            factory->offer(IConnector::CON_INTER_PROCESS, first.connector);
            ASSERT_TRUE(manager->initialize(false, c.throughServiceOnly, "tool", nullptr));
            ASSERT_TRUE(manager->waitForConnectionInit());
            ASSERT_TRUE(waitUntil([&] { return shownIds() == std::vector<uint32_t>{900}; }, 3s));
            cycles(2);
            // As long as the number stays at 1, passes must leave the connector alone.
            EXPECT_FALSE(first.connector->isClosed());

            // The link went down and came up again between two passes.
            factory->linkCount = 2;
            // Same unit id and same connection id as the first, so neither can tell the old bridge
            // from the new one.
            SimLink second(unitConfig(900), "127.0.0.1:40000");
            factory->offer(IConnector::CON_INTER_PROCESS, second.connector);
            EXPECT_TRUE(waitUntil([&] { return first.connector->isClosed(); }, 3s));
            EXPECT_TRUE(root->contains("Connection to ZorvService has been re-established! - all connectors will be "
                                       "disconnected and re-established."));
            // Makes sure that the second connector has been taken before the cycles are counted;
            // otherwise the checks below could look at the state in between.
            ASSERT_TRUE(waitUntil([&] { return factory->pendingEmpty(); }, 3s));
            cycles(2);
            EXPECT_EQ(shownIds(), std::vector<uint32_t>{900});
            EXPECT_FALSE(second.connector->isClosed());
            ASSERT_NE(manager->getConnectionExecutor(900), nullptr);

            // Passes over the same link keep what they made.
            cycles(2);
            EXPECT_FALSE(second.connector->isClosed());
            // One new link gives one replacement. A manager that didn't remember the number it had
            // seen would log this, and drop the connectors, on every pass.
            EXPECT_EQ(root->count("Connection to ZorvService has been re-established!"), 1u);
        });
    }
}

}  // namespace
