#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/IConnectionManagerExt.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IMultiChannelManager.h"
#include "proxy/IParametersState.h"
#include "proxy/IUnitModeSetup.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "support/ServiceSupport.h"
#include "support/TempInstallRoot.h"

namespace {

using namespace std::chrono_literals;
using QivTest::eventually;

constexpr uint32_t kUnit = 4096;
constexpr int kChanges = 1000;
constexpr uint8_t kIds = 8;

// The value a client sends as its n-th change; each client its own pattern.
uint8_t valueOf(uint8_t vid, int n) { return static_cast<uint8_t>((n * 7 + vid * 31) & 0xFF); }

struct ClientRun {
    std::string failure;  // empty when everything held
    uint32_t clientId = 0;
};

// One client on one virtual channel: pair, 1000 changes, read back what the
// unit holds, unpair.
ClientRun runClient(Qiv::IConnectionManager& manager, uint8_t vid) {
    ClientRun run;
    std::shared_ptr<Qiv::IConnectionExecutor> executor = manager.getConnectionExecutor(kUnit);
    if (!executor) return {"no executor", 0};
    run.clientId = Qiv::ZorvContext::createElementId();
    executor->initialize(run.clientId);
    if (const uint16_t result = executor->pair(zorv_priority_code_e(60), false, false, vid, 0); result != 0) {
        return {"pair gave " + std::to_string(result), run.clientId};
    }
    if (!executor->isPaired(vid)) return {"not paired after pairing", run.clientId};
    for (int n = 0; n < kChanges; ++n) {
        if (!executor->pushParameter(static_cast<uint8_t>(n % kIds), valueOf(vid, n), vid, 1)) {
            return {"push " + std::to_string(n) + " refused", run.clientId};
        }
    }
    // Queued behind the changes, so answered after the unit has taken them all.
    // Each request has the executor's time-out; a loaded machine may take
    // longer to carry the changes ahead of it, so it is asked again, behind
    // what is still queued, until it is answered.
    std::shared_ptr<Qiv::IParametersState> state;
    for (int attempt = 0; attempt < 20 && !state; ++attempt) state = executor->getParametersState(vid);
    if (!state) return {"no parameters state", run.clientId};
    std::map<uint8_t, uint8_t> held;
    const uint8_t active = state->getActiveSetup();
    for (uint8_t i = 0; i < state->getParametersSize(); ++i) {
        uint8_t id = 0;
        uint8_t value = 0;
        if (state->getParameter(active, i, id, value)) held[id] = value;
    }
    for (uint8_t id = 0; id < kIds; ++id) {
        const int last = kChanges - kIds + id;
        if (held[id] != valueOf(vid, last)) {
            return {"parameter " + std::to_string(id) + " holds " + std::to_string(held[id]) + ", last sent " +
                        std::to_string(valueOf(vid, last)),
                    run.clientId};
        }
    }
    std::shared_ptr<Qiv::IMultiChannelManager> channels = executor->getMultiChannelManager();
    if (!channels) return {"no multichannel manager", run.clientId};
    if (vid == 0) {
        // Unit modes belong to the whole unit: one client sets them.
        uint8_t modes[] = {3, 4};
        uint8_t subModes[] = {5, 6};
        channels->setUnitModeSetup(modes, subModes, 2);
        std::shared_ptr<Qiv::IUnitModeSetup> setup = channels->getUnitModeSetup();
        if (!setup || setup->getSetupsNo() != 2 || setup->getUnitMode(1) != 4 || setup->getUnitSubMode(1) != 6) {
            return {"unit-mode setup not read back", run.clientId};
        }
    }
    if (!executor->unpair()) return {"unpair refused", run.clientId};
    return run;
}

// A client-mode runtime straight to a simulated unit over loopback UDP; two
// clients work on two virtual channels of the unit at the same time. A test
// program of its own: the runtime's settings come from the first install
// root the process uses.
TEST(ExecutorEndToEnd, TwoClientsOnTwoChannelsPushInOrderAndReadTheUnitBack) {
    uint16_t port = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.5"}, port, error);
    ASSERT_NE(units, nullptr) << error;
    QivTest::SimUnits& sim = *units;
    QivTest::TempInstallRoot root(
        QivTest::staticEndpointConfig("127.0.0.5", port, "\t\t<client-direct>1</client-direct>\n"));

    Qiv::QivInitializer::init();
    // Also on a failed assertion; it ends the manager's one reference too.
    struct Teardown {
        ~Teardown() { Qiv::QivInitializer::destroy(); }
    } teardown;
    Qiv::IConnectionManagerExt* manager = Qiv::ZorvContextExt::getConnectionManagerExt();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->initialize(false, false, "executors", nullptr));
    ASSERT_TRUE(manager->waitForConnectionInit());
    ASSERT_TRUE(eventually([&] { return manager->getElement(kUnit) != nullptr; }, 5s)) << sim.log();
    ASSERT_EQ(manager->getConnectionExecutor(kUnit + 1), nullptr);

    auto first = std::async(std::launch::async, [&] { return runClient(*manager, 0); });
    auto second = std::async(std::launch::async, [&] { return runClient(*manager, 1); });
    const ClientRun a = first.get();
    const ClientRun b = second.get();
    EXPECT_EQ(a.failure, "") << sim.log();
    EXPECT_EQ(b.failure, "") << sim.log();

    // Every change arrived, each client's in the order sent and on its channel.
    std::map<uint32_t, std::vector<QivSim::ParamChange>> byClient;
    for (const QivSim::ParamChange& c : sim.units[0]->parameterChanges()) byClient[c.client].push_back(c);
    for (const auto& [client, vid] : {std::make_pair(a.clientId, uint8_t{0}), std::make_pair(b.clientId, uint8_t{1})}) {
        SCOPED_TRACE("client on channel " + std::to_string(vid));
        const auto& got = byClient[client];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kChanges));
        for (int n = 0; n < kChanges; ++n) {
            ASSERT_EQ(got[n].vid, vid) << n;
            ASSERT_EQ(got[n].id, n % kIds) << n;
            ASSERT_EQ(got[n].value, valueOf(vid, n)) << n;
        }
    }
    EXPECT_TRUE(eventually([&] { return sim.units[0]->pairings().empty(); }, 3s)) << sim.log();
}

}  // namespace
