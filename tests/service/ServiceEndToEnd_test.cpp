/*
 * Runs the service as a process of its own and judges it from outside, by its log file and by what
 * the simulated units count and log. The units start first, because the configuration needs their
 * port, and the service is launched once that configuration is in place. One run then passes
 * through connecting, idling and shutting down, each stage building on the one before.
 */
#include <gtest/gtest.h>

#include "support/ServiceSupport.h"
#include "support/FreshRoot.h"

namespace {

using namespace std::chrono_literals;
using QivTest::eventually;

constexpr uint8_t kConnectionInit = 3;
constexpr uint8_t kHeartbeat = 9;

// The service on a fresh install root with two simulated units at static
// endpoints, from start-up to SIGTERM.
TEST(ServiceEndToEnd, FindsStaticUnitsKeepsThemAliveAndShutsDownInOrder) {
    uint16_t port = 0;
    std::string error;
    // Fills in the port that the configuration below needs; on failure it returns null and the
    // reason is in error.
    auto units = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, port, error);
    ASSERT_NE(units, nullptr) << error;
    QivTest::SimUnits& sim = *units;
    QivTest::FreshRoot root(QivTest::staticEndpointConfig("127.0.0.2,127.0.0.3", port));

    // Declared after the units and the root, so that a failed assertion destroys it before them.
    QivTest::ServiceProcessRun service;
    ASSERT_TRUE(service.launch());
    // Reads the file anew at each call, so polling sees what was written since.
    auto log = [&] { return root.read("logs/qiv_runtime_service_0.log"); };

    // The main loop begins once the first monitor cycle has completed; both
    // units must have been connected by then.
    ASSERT_TRUE(eventually([&] { return log().find("Starts blocking mode") != std::string::npos; }, 15s)) << log();
    std::string missing;
    for (uint32_t id : {4096u, 4097u}) {
        EXPECT_TRUE(QivTest::inOrder(log(),
                                     {"Received Connection INFO without any children, ID: " + std::to_string(id),
                                      "Setting connection initialized as TRUE.", "Starts blocking mode"},
                                     missing))
            << "unit " << id << " not connected in the first cycle; missing: " << missing << "\n" << log();
    }
    for (auto& unit : sim.units) {
        // Exactly one: a unit initialized twice during start-up fails too.
        EXPECT_EQ(unit->count(kConnectionInit), 1u) << sim.log();
    }

    // Heartbeats about once a second while the units are idle.
    std::vector<unsigned> before;
    // Earlier heartbeats are subtracted: 2 before and 6 after count as 4.
    for (auto& unit : sim.units) before.push_back(unit->count(kHeartbeat));
    const auto windowStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    std::vector<unsigned> beats;
    for (std::size_t i = 0; i < sim.units.size(); ++i) beats.push_back(sim.units[i]->count(kHeartbeat) - before[i]);
    // A loaded machine can stretch the window past its 4 s: bound by what it lasted.
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - windowStart);
    // The window is cut to whole seconds, and the 1 added makes up for the lost fraction: 4.0 s
    // allows 3 to 5 beats, 6.7 s allows 3 to 7.
    for (unsigned n : beats) {
        EXPECT_GE(n, 3u) << sim.log();
        EXPECT_LE(n, static_cast<unsigned>(window.count()) + 1) << sim.log();
    }

    ::kill(service.pid, SIGTERM);
    ASSERT_EQ(service.waitExit(5s), 0) << log();
    // Read after the exit, so that the last shutdown lines are in it.
    const std::string text = log();
    // Steps nest: the service's own DONE comes only after those of the master connection thread
    // and the USB data.
    EXPECT_TRUE(QivTest::inOrder(text,
                                 {"Signal caught: 15 (", " stop (", "ConnectionManager::terminate() (",
                                  "Terminating Service. (", "Terminating master connection thread. (",
                                  "Terminating master connection thread. DONE.", "Terminating USB related data. (",
                                  "Terminating USB related data. DONE.", "Terminating Service. DONE.",
                                  "Terminating Connection monitor thread. (",
                                  "Terminating Connection monitor thread. DONE.", "Terminating Handler Manager. (",
                                  "Terminating Handler Manager. DONE.", "Terminating Connection Factory. (",
                                  "Terminating Connection Factory. DONE.", "ConnectionManager Termination DONE.",
                                  "Terminating inter process comunication...",
                                  "Terminating inter process comunication...DONE.",
                                  "Service will kill logging system externally.", " stop, TIME: ",
                                  "MAIN LOOP, TIME: "},
                                 missing))
        << "missing or out of order: " << missing << "\n" << text;
    // Each unit was told that the host closed its link.
    EXPECT_TRUE(eventually(
        [&] {
            // This string hides the outer units pointer, so the log is reached through sim.
            const std::string units = sim.log();
            return units.find("unit0: host disconnected") != std::string::npos &&
                   units.find("unit1: host disconnected") != std::string::npos;
        },
        2s))
        << sim.log();
}

}  // namespace
