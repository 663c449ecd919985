/*
 * Drives QivSWManagerEntry against a runtime whose connection manager is a test double, and checks
 * its return values, its exact console text and the calls logged in the shared events list. The
 * fixture installs the runtime before a test builds its entry and removes it after the entry has
 * gone out of scope. Units appear when a test calls connect or fills elements. One test outside
 * the fixture installs a different manager, with which the entry reports no connection and refuses
 * its operations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/QivSWMonitorHelper.h"
#include "helpers/QivSWProgressManager.h"
#include "helpers/ResultContext.h"
#include "helpers/UpgradeContext.h"
#include "proxy/AppContext.h"
#include "proxy/ApplicationManager.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "support/FakeConnectionManager.h"
#include "swmanager/QivSWManagerEntry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Qiv::QivSWManagerEntry;
using QivTest::events;

// A runtime whose units are a list the test keeps.
class UnitsManager : public QivTest::ExtManager {
public:
    // May run on a second thread while waitForElement is looking the unit up, hence the lock.
    void connect(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        present.insert(id);
    }
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Null is how an absent unit shows itself; connect(id) is what makes a later lookup
        // succeed.
        if (present.count(id) == 0) return nullptr;
        return std::make_shared<Qiv::ConnectionExecutor>(id, nullptr, 1500);
    }
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                                      uint16_t* count) override {
        events.push_back("getElements " + std::to_string(vendor) + " " + std::to_string(hwType) + " " +
                         std::to_string(hwVersion));
        std::lock_guard<std::mutex> lock(mutex);
        *count = static_cast<uint16_t>(elements.size());
        // With no units the count is 0 and the result null, which getQivDevices must turn into an
        // empty list.
        if (elements.empty()) return nullptr;
        auto* array = new Qiv::ConnectionEntry[elements.size()];
        for (std::size_t i = 0; i < elements.size(); ++i) array[i] = elements[i];
        // The array comes from new[], so it needs its own deleter; the default one of this
        // shared_ptr would call plain delete.
        return std::shared_ptr<Qiv::ConnectionEntry>(array, Qiv::CustomArrayDeleter());
    }

    // Set directly by the test before it asks for the list.
    std::vector<Qiv::ConnectionEntry> elements;

private:
    std::mutex mutex;
    std::set<uint32_t> present;
};

class NoIds : public Qiv::IIDGenerator {
public:
    unsigned generate() override { return 65530; }
};

class OperationLayer : public ::testing::Test {
protected:
    // Declared in the fixture so that it outlives the entry, which is given its address.
    Qiv::QivSWProgressManager progress;

    void SetUp() override {
        // Tests compare the whole log or its ends, so entries left by an earlier test would break
        // them.
        events.clear();
        Qiv::QivInitializer::initWith<UnitsManager, Qiv::ApplicationManager, NoIds>();
    }
    // The entry is a local of the test body and is already destroyed here. The upgraded ids are
    // static state and would otherwise show up in the next test's printResults.
    void TearDown() override {
        Qiv::QivInitializer::destroy();
        Qiv::AppContextHolder::destroy();
        Qiv::UpgradeContext::clearElements();
    }
    // Valid only between SetUp and TearDown, while the installed manager is a UnitsManager.
    UnitsManager& units() { return *dynamic_cast<UnitsManager*>(Qiv::ZorvContext::getConnectionManager()); }

    // Runs the steps with stdout captured and returns the text. A failing EXPECT inside the steps
    // prints into the same capture, so it can also upset the comparison that follows.
    template <typename Steps>
    std::string consoleOf(Steps steps) {
        ::testing::internal::CaptureStdout();
        steps();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(OperationLayer, IsARuntimeClientForItsLifetime) {
    // Stored before the entry exists, to show that the list is empty once the entry's lifetime is
    // over.
    Qiv::UpgradeContext::addToStorage(9);
    {
        QivSWManagerEntry entry(&progress, false);
        EXPECT_TRUE(entry.isConnected());
        EXPECT_EQ(Qiv::QivSWMonitorHelper::_monitor.load(), &progress);
        EXPECT_EQ(events, (std::vector<std::string>{"initialize client no-name no-hook", "waitForConnectionInit"}));
    }
    EXPECT_EQ(events.back(), "terminate");
    EXPECT_EQ(Qiv::QivSWMonitorHelper::_monitor.load(), nullptr);
    EXPECT_TRUE(Qiv::UpgradeContext::getElements().empty());

    // Cleared so that front() is the first call of the second entry.
    events.clear();
    const auto began = Clock::now();
    { QivSWManagerEntry upgrading(&progress, true); }
    EXPECT_GE(Clock::now() - began, 1250ms) << "an upgrade lets the units settle";
    EXPECT_EQ(events.front(), "initialize client upgrade no-hook");
}

TEST_F(OperationLayer, WaitingForAUnit) {
    QivSWManagerEntry entry(&progress, false);
    std::string out;
    auto began = Clock::now();
    // With a timeout of 0 there is still one lookup, reported as Counter: 0, and then the time-out
    // line.
    out = consoleOf([&] { EXPECT_FALSE(entry.waitForElement(7, 0)); });
    EXPECT_EQ(out,
              "Waiting for element: 7, to connect...Counter: 0\n"
              "Time out, can't connect to element: 7 - operation will terminate.\n");
    EXPECT_LT(Clock::now() - began, 500ms) << "one attempt only";

    units().connect(8);
    out = consoleOf([&] { EXPECT_TRUE(entry.waitForElement(8, 0)); });
    EXPECT_EQ(out, "") << "a unit already there is found without a word";

    began = Clock::now();
    // The unit turns up 1.5 seconds into a wait of up to 10, so the call has to keep looking and
    // succeed well before its limit.
    std::thread later([&] {
        std::this_thread::sleep_for(1500ms);
        units().connect(9);
    });
    out = consoleOf([&] { EXPECT_TRUE(entry.waitForElement(9, 10000)); });
    later.join();
    // One line per second, counting from 0, and nothing else.
    std::istringstream lines(out);
    int counter = 0;
    // The number of lines depends on scheduling, so only their text and numbering are fixed; at
    // least one must appear.
    for (std::string line; std::getline(lines, line); ++counter) {
        EXPECT_EQ(line, "Waiting for element: 9, to connect...Counter: " + std::to_string(counter));
    }
    EXPECT_GE(counter, 1);
    // The sleep begins after the clock was read, so success cannot come sooner than this.
    EXPECT_GE(Clock::now() - began, 1500ms);
}

TEST_F(OperationLayer, TooManyParametersForOneMessageAreRefusedAtOnce) {
    QivSWManagerEntry entry(&progress, false);
    std::map<uint32_t, uint32_t> many;
    // Keys 0 to 255 make 256 entries, one above the limit. Unit 3 was not connected, so a check
    // made after waiting for it would show in the elapsed time.
    for (uint32_t i = 0; i < 256; ++i) many[i] = i;
    const auto began = Clock::now();
    const std::string out = consoleOf([&] {
        EXPECT_FALSE(entry.setParam(3, 250, many, false));
        EXPECT_FALSE(entry.setHWConfig(3, 250, many, true));
    });
    EXPECT_EQ(out,
              "Too many parameters: 256, one message carries at most 255.\n"
              "Too many parameters: 256, one message carries at most 255.\n");
    EXPECT_LT(Clock::now() - began, 500ms) << "no wait for the unit";
}

TEST_F(OperationLayer, UnitListHoldsCopiesWithoutChildren) {
    QivSWManagerEntry entry(&progress, false);
    EXPECT_TRUE(entry.getQivDevices().empty());

    Qiv::ConnectionEntry controller(1, 4096, 21, 1, 2, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
    controller.setSWInfo(4, 1, 20, 1);
    // The mask makes the interface 255. setSWInfo is not called for this unit, so its version and
    // status print as zeros.
    Qiv::ConnectionEntry module(1, 4100, 3, 2, 0x1FF & 0xFF, 5, Qiv::IConnectionPoint::POINT_CHILD);
    units().elements = {controller, module};
    const std::vector<Qiv::ConnectionPoint> list = entry.getQivDevices();
    ASSERT_EQ(list.size(), 2u);
    // getQivDevices takes no arguments; these are the vendor, hardware type and hardware version
    // it passes on itself.
    EXPECT_EQ(events.back(), "getElements 65534 255 65535");
    EXPECT_EQ(list[0].getPrintableContent(),
              "VendorId: 1, ID: 4096, HWT: 21, HWV: 1, IF: 2, Slot: 0, Version: 4.1.20, SW status: 1");
    EXPECT_EQ(list[1].getPrintableContent(),
              "VendorId: 1, ID: 4100, HWT: 3, HWV: 2, IF: 255, Slot: 5, Version: 0.0.0, SW status: 0");
    // The sources were a controller and a child, yet the copies carry neither type.
    for (Qiv::ConnectionPoint point : list) {
        EXPECT_EQ(point.getType(), Qiv::IConnectionPoint::POINT_NONE);
        EXPECT_TRUE(point.getChildren().empty());
    }
}

TEST_F(OperationLayer, ResultsNameTheUpgradedIdsThenTheSummary) {
    QivSWManagerEntry entry(&progress, false);
    EXPECT_EQ(consoleOf([&] { entry.printResults(); }),
              "Upgraded 0 number of elements total. \n-------------SUMMARY-------------\n");

    // Added as 7, then 5, but expected in ascending order.
    Qiv::UpgradeContext::addToStorage(7);
    Qiv::UpgradeContext::addToStorage(5);
    Qiv::ResultContext::GetInstance()->setResult(5, true, "");
    Qiv::ResultContext::GetInstance()->setResult(7, false, "no reply");
    EXPECT_EQ(consoleOf([&] { entry.printResults(); }),
              "Upgraded 2 number of elements total. Upgraded IDs : 5...7...\n"
              "-------------SUMMARY-------------\n"
              "Element: 5 Result: SUCCESS\n"
              "Element: 7 Result: FAILED , reason: no reply\n");
    // The results live in a singleton that TearDown does not clear, and the first check above
    // relies on an empty summary.
    Qiv::ResultContext::GetInstance()->removeResult(5);
    Qiv::ResultContext::GetInstance()->removeResult(7);
}

TEST(OperationLayerWithoutRuntime, RefusesEveryOperation) {
    // No fixture here, so this test does its own set-up and tear-down in the same order.
    events.clear();
    Qiv::QivInitializer::initWith<QivTest::PlainManager, Qiv::ApplicationManager, NoIds>();
    Qiv::QivSWProgressManager progress;
    {
        QivSWManagerEntry entry(&progress, false);
        EXPECT_FALSE(entry.isConnected());
        ::testing::internal::CaptureStdout();
        // Returns false without the waiting lines or the time-out line, as the empty capture below
        // confirms.
        EXPECT_FALSE(entry.waitForElement(1, 5000));
        EXPECT_FALSE(entry.restart(1));
        EXPECT_FALSE(entry.setParam(1, 250, {{1, 1}}, false));
        EXPECT_FALSE(entry.setHWConfig(1, 250, {{1, 1}}, false));
        EXPECT_FALSE(entry.changeId(1, 2));
        EXPECT_TRUE(entry.getQivDevices().empty());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    Qiv::QivInitializer::destroy();
    Qiv::AppContextHolder::destroy();
}

}  // namespace
