/*
 * Checks how an application manager routes calls to the managers registered per type, and that
 * states and setups cross it only as copies. Two in-memory fakes stand behind the manager and keep
 * the very objects they receive, so a test can compare the caller's object, the kept one and the
 * one read back, by address and by content. A test registers a fake, writes through the manager,
 * looks directly into the fake's map and then reads back. Other cases cover null input, log
 * output, exceptions from a fake, the copy functions on their own and several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/ApplicationManager.h"
#include "proxy/ParametersState.h"
#include "proxy/UnitModeSetup.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::ApplicationManager;
using Qiv::IParametersState;
using Qiv::IUnitModeSetup;
using Qiv::ParametersState;
using Qiv::UnitModeSetup;
using Type = Qiv::IUnitPropertyManager::TYPE_ID;

// The two types only need to differ: tests register one and use the other to show that it is
// unaffected.
constexpr Type kPlugin = static_cast<Type>(1);
constexpr Type kSurface = static_cast<Type>(-7);

using Values = std::set<std::tuple<int, int, int, bool>>;  // setup, id, value, high

// Every value a state reports through its interface.
Values valuesOf(IParametersState& state) {
    // A set drops the order of the parameters, so two states compare equal even if one lists its
    // ids differently. The last tuple field keeps a normal and a high value apart when setup, id
    // and number are the same.
    Values values;
    for (unsigned s = 0; s < state.getSetupsSize(); ++s) {
        for (unsigned j = 0; j < state.getParametersSize(); ++j) {
            uint8_t id = 0, value = 0;
            // Entries the state refuses are skipped, so a state may announce more parameters than
            // a given setup holds.
            if (state.getParameter(s, j, id, value)) values.emplace(s, id, value, false);
        }
        for (unsigned j = 0; j < state.getParametersHighSize(); ++j) {
            uint8_t id = 0;
            uint16_t value = 0;
            if (state.getParameterHigh(s, j, id, value)) values.emplace(s, id, value, true);
        }
    }
    return values;
}

// Unlike valuesOf, this keeps the order and any duplicates, so a comparison also fails if setups
// are rearranged.
std::vector<std::pair<int, int>> pairsOf(IUnitModeSetup& setup) {
    std::vector<std::pair<int, int>> pairs;
    for (unsigned i = 0; i < setup.getSetupsNo(); ++i) pairs.emplace_back(setup.getUnitMode(i), setup.getUnitSubMode(i));
    return pairs;
}

// Keeps what it is given and hands the same objects back. Unlocked on purpose:
// the application manager serialises calls into it.
class FakeParametersManager : public Qiv::IParametersManager {
public:
    std::shared_ptr<IParametersState> getParametersState(uint32_t remoteId, uint8_t vid) override {
        // Counted before the possible throw, so the counters show calls that arrived, including
        // those that fail.
        ++gets;
        if (throwing) throw std::runtime_error("manager failed");
        // Uses find instead of operator[], so reading an unknown unit adds no entry. A key stored
        // with a null state gives the same result as a missing key.
        auto found = states.find({remoteId, vid});
        return found == states.end() ? nullptr : found->second;
    }
    bool setParametersState(uint32_t remoteId, std::shared_ptr<IParametersState> state, uint8_t vid) override {
        ++sets;
        if (throwing) throw std::runtime_error("manager failed");
        // The state is stored even when accept is false; that flag only changes the result handed
        // back. The pointer is kept as it comes, null included, which lets tests see exactly which
        // object the application manager passed on.
        states[{remoteId, vid}] = state;
        return accept;
    }

    std::map<std::pair<uint32_t, uint8_t>, std::shared_ptr<IParametersState>> states;
    int gets = 0;
    int sets = 0;
    bool accept = true;
    bool throwing = false;
};

// Works like the parameters fake, with the same key of unit and channel, but has no counters and
// cannot be told to refuse or throw.
class FakeUnitManager : public Qiv::IUnitManager {
public:
    std::shared_ptr<IUnitModeSetup> getUnitModeSetup(uint32_t remoteId, uint8_t vid) override {
        auto found = setups.find({remoteId, vid});
        return found == setups.end() ? nullptr : found->second;
    }
    bool setUnitModeSetup(uint32_t remoteId, std::shared_ptr<IUnitModeSetup> setup, uint8_t vid) override {
        setups[{remoteId, vid}] = setup;
        return true;
    }

    std::map<std::pair<uint32_t, uint8_t>, std::shared_ptr<IUnitModeSetup>> setups;
};

// A state in the shape of a unit's reply: parameters in the unit's order, flags set.
class ReplyLikeState : public IParametersState {
public:
    uint8_t getActiveSetup() override { return 1; }
    uint8_t getSetupsSize() override { return 2; }
    uint8_t getParametersSize() override { return 2; }
    bool getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) override {
        // Both indexes are zero-based and must be 0 or 1, which matches the two sizes reported
        // above.
        if (setup > 1 || index > 1) return false;
        id = index == 0 ? 9 : 4;  // descending ids, as a unit may send them
        // The value encodes its position: setup 1, index 1 gives 11 under id 4. A copy that mixes
        // up setups or indexes therefore ends up with a different set of values.
        value = static_cast<uint8_t>(10 * setup + index);
        return true;
    }
    uint8_t getParametersHighSize() override { return 1; }
    bool getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) override {
        if (setup > 1 || index > 0) return false;
        id = 20;
        value = static_cast<uint16_t>(1000 + setup);
        return true;
    }
    // Not zero, so a copy that carried the flags over would be noticed.
    uint8_t getFlags() override { return 5; }
    uint16_t getGenericParametersSize() override { return 3; }
    bool getGenericParameter(uint8_t, uint8_t, Qiv::ZorvGenericParam&) override { return false; }
};

// Each test gets a fresh manager and fakes, so no registration or stored state carries over from
// one test to the next. The managers are registered by raw pointer.
class ApplicationManagerTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::ScratchRoot::get(); }

    ApplicationManager manager;
    FakeParametersManager parameters;
    FakeUnitManager units;
};

// A second registration for an occupied type is refused and leaves the first in place, which the
// counters prove: the one write and one read both reach the first fake, and none reach the second.
TEST_F(ApplicationManagerTest, RegistrationPerTypeAndRegistry) {
    FakeParametersManager second;
    EXPECT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
    EXPECT_FALSE(manager.registerParametersManager(kPlugin, &second));
    EXPECT_TRUE(manager.setParametersState(kPlugin, 1, std::make_shared<ParametersState>(), 250));
    manager.getParametersState(kPlugin, 1, 250);
    EXPECT_EQ(parameters.sets, 1);
    EXPECT_EQ(parameters.gets, 1);
    EXPECT_EQ(second.sets + second.gets, 0);

    // The unit-mode registry is separate.
    EXPECT_FALSE(manager.setUnitModeSetup(kPlugin, 1, std::make_shared<UnitModeSetup>(), 250));
    EXPECT_EQ(manager.getUnitModeSetup(kPlugin, 1, 250), nullptr);
    EXPECT_TRUE(manager.registerUnitModeManager(kPlugin, &units));
    EXPECT_FALSE(manager.registerUnitModeManager(kPlugin, &units));
    EXPECT_TRUE(manager.setUnitModeSetup(kPlugin, 1, std::make_shared<UnitModeSetup>(), 250));

    // Other types are untouched.
    EXPECT_EQ(manager.getParametersState(kSurface, 1, 250), nullptr);
    // With no manager for the type, a write reports false and a read gives null; neither throws.
    EXPECT_FALSE(manager.setParametersState(kSurface, 1, std::make_shared<ParametersState>(), 250));
    EXPECT_FALSE(manager.unregisterUnitModeManager(kSurface));

    EXPECT_TRUE(manager.unregisterParametersManager(kPlugin));
    EXPECT_FALSE(manager.unregisterParametersManager(kPlugin));
    EXPECT_FALSE(manager.setParametersState(kPlugin, 1, std::make_shared<ParametersState>(), 250));
    EXPECT_TRUE(manager.unregisterUnitModeManager(kPlugin));
    EXPECT_FALSE(manager.unregisterUnitModeManager(kPlugin));
    // Still 1, so the write after unregistering did not reach the fake.
    EXPECT_EQ(parameters.sets, 1);
}

// A null manager takes up the slot like a real one: registering another fails until it is
// unregistered. Reads and writes meanwhile behave as if no manager were there.
TEST_F(ApplicationManagerTest, NullManagerIsStoredButNeverCalled) {
    EXPECT_TRUE(manager.registerParametersManager(kPlugin, nullptr));
    EXPECT_FALSE(manager.registerParametersManager(kPlugin, &parameters));
    EXPECT_EQ(manager.getParametersState(kPlugin, 1, 250), nullptr);
    EXPECT_FALSE(manager.setParametersState(kPlugin, 1, std::make_shared<ParametersState>(), 250));
    EXPECT_TRUE(manager.registerUnitModeManager(kPlugin, nullptr));
    EXPECT_EQ(manager.getUnitModeSetup(kPlugin, 1, 250), nullptr);
    EXPECT_FALSE(manager.setUnitModeSetup(kPlugin, 1, std::make_shared<UnitModeSetup>(), 250));
    EXPECT_TRUE(manager.unregisterParametersManager(kPlugin));
    EXPECT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
}

TEST_F(ApplicationManagerTest, StatesCrossOnlyAsCopies) {
    ASSERT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
    auto mine = std::make_shared<ParametersState>();
    mine->setParameter(0, 3, 30);
    mine->setParameterHigh(0, 4, 400);
    mine->setActiveSetup(2);
    ASSERT_TRUE(manager.setParametersState(kPlugin, 77, mine, 3));

    // operator[] would add a null entry if nothing had been stored under this unit and channel, so
    // the assertion after it is what proves the write arrived.
    auto& kept = parameters.states[{77, 3}];
    ASSERT_TRUE(kept);
    EXPECT_NE(kept.get(), mine.get());
    // Taken by value before the client changes its state below, so it stays a fixed reference for
    // both copies.
    const Values expected = valuesOf(*mine);
    EXPECT_EQ(valuesOf(*kept), expected);
    EXPECT_EQ(kept->getActiveSetup(), 2);

    mine->setParameter(0, 3, 31);
    EXPECT_EQ(valuesOf(*kept), expected);

    auto read = manager.getParametersState(kPlugin, 77, 3);
    ASSERT_TRUE(read);
    EXPECT_NE(read.get(), kept.get());
    EXPECT_EQ(valuesOf(*read), expected);
    // The cast relies on copies being ParametersState objects, since the interface in use here has
    // no setter. Changing the returned copy must not reach the kept state, just as changing the
    // client's own did not.
    std::static_pointer_cast<ParametersState>(read)->setParameter(0, 3, 32);
    EXPECT_EQ(valuesOf(*kept), expected);

    // Nothing kept for another channel or unit.
    EXPECT_EQ(manager.getParametersState(kPlugin, 77, 250), nullptr);

    // The fake's refusal has to come back through the application manager unchanged.
    parameters.accept = false;
    EXPECT_FALSE(manager.setParametersState(kPlugin, 77, mine, 3));
}

TEST_F(ApplicationManagerTest, UnitModeSetupsCrossOnlyAsCopies) {
    ASSERT_TRUE(manager.registerUnitModeManager(kSurface, &units));
    auto mine = std::make_shared<UnitModeSetup>();
    mine->addSetup(1, 0);
    mine->addSetup(2, 3);
    mine->addSetup(4, 5);
    ASSERT_TRUE(manager.setUnitModeSetup(kSurface, 5, mine, 250));
    const std::vector<std::pair<int, int>> expected{{1, 0}, {2, 3}, {4, 5}};

    auto& kept = units.setups[{5, 250}];
    ASSERT_TRUE(kept);
    EXPECT_NE(kept.get(), mine.get());
    // Would appear as a fourth pair in the kept setup if the manager had passed on the client's
    // object.
    mine->addSetup(6, 6);
    EXPECT_EQ(pairsOf(*kept), expected);

    auto read = manager.getUnitModeSetup(kSurface, 5, 250);
    ASSERT_TRUE(read);
    EXPECT_NE(read.get(), kept.get());
    EXPECT_EQ(pairsOf(*read), expected);
}

TEST_F(ApplicationManagerTest, EmptyStatesAreLoggedAndPassedOn) {
    ASSERT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
    ASSERT_TRUE(manager.registerUnitModeManager(kPlugin, &units));

    QivTest::LogMark mark;
    EXPECT_EQ(manager.getParametersState(kPlugin, 1, 250), nullptr);  // the manager has none
    EXPECT_TRUE(manager.setParametersState(kPlugin, 1, nullptr, 250));
    // The null state was still handed to the fake, rather than being stopped at the application
    // manager.
    EXPECT_EQ(parameters.sets, 1);
    EXPECT_EQ(manager.getUnitModeSetup(kPlugin, 1, 250), nullptr);
    EXPECT_TRUE(manager.setUnitModeSetup(kPlugin, 1, nullptr, 250));
    // Checks the key and not the value, as the stored setup is null.
    EXPECT_TRUE(units.setups.count({1, 250}));
    const std::string log = mark.text();
    auto count = [&log](const std::string& part) {
        std::size_t n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // One error for each of the four calls above: reading and writing, for states and for setups.
    EXPECT_EQ(count("ERROR_LEVEL"), 4u) << log;
    EXPECT_EQ(count(" Trying to make a copy from NULL! ("), 4u) << log;

    // No manager at all: nothing to copy, nothing logged as an error.
    QivTest::LogMark quiet;
    EXPECT_EQ(manager.getParametersState(kSurface, 1, 250), nullptr);
    EXPECT_EQ(quiet.text().find("ERROR_LEVEL"), std::string::npos);
}

// No parameters manager is registered here and the unit fake is empty, yet the lines are still
// expected. The two unit numbers differ, so each matched line can be tied to its own call.
TEST_F(ApplicationManagerTest, OperationsWriteScopeAndInfoLines) {
    ASSERT_TRUE(manager.registerUnitModeManager(kPlugin, &units));
    QivTest::LogMark mark;
    manager.getParametersState(kPlugin, 4711, 250);
    manager.getUnitModeSetup(kPlugin, 4712, 250);
    const std::string log = mark.text();
    for (const char* part : {"INFO_LEVEL    ApplicationManager.cpp:", " getParametersState (",
                             " getParametersState for remoteId: 4711 (", " getParametersState, TIME: ",
                             " getUnitMode for remoteId: 4712 (", " getUnitModeSetup, TIME: ",
                             " makeUnitModeCopy, TIME: "}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
}

TEST_F(ApplicationManagerTest, ManagerFailureReachesCallerAndFreesTheLock) {
    ASSERT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
    parameters.throwing = true;
    EXPECT_THROW(manager.getParametersState(kPlugin, 1, 250), std::runtime_error);
    EXPECT_THROW(manager.setParametersState(kPlugin, 1, std::make_shared<ParametersState>(), 250),
                 std::runtime_error);
    // These calls have to get through after both throws; a lock left held could make the test hang
    // here instead of failing an expectation.
    EXPECT_TRUE(manager.registerUnitModeManager(kPlugin, &units));
    EXPECT_TRUE(manager.unregisterParametersManager(kPlugin));
}

TEST_F(ApplicationManagerTest, StateCopyKeepsValuesAndActiveSetupButNoFlags) {
    auto copy = manager.makeStateCopy(std::make_shared<ReplyLikeState>());
    ASSERT_TRUE(copy);
    // A second instance serves for the comparison because the replies are constants.
    ReplyLikeState source;
    EXPECT_EQ(valuesOf(*copy), valuesOf(source));
    // Two setups with two normal and one high value each make six; this also rules out two empty
    // sets comparing equal.
    EXPECT_EQ(valuesOf(*copy).size(), 6u);
    EXPECT_EQ(copy->getActiveSetup(), 1);
    EXPECT_EQ(copy->getFlags(), 0);
    EXPECT_EQ(copy->getSetupsSize(), 2);
    EXPECT_EQ(copy->getParametersSize(), 2);
    EXPECT_EQ(copy->getParametersHighSize(), 1);

    EXPECT_EQ(manager.makeStateCopy(nullptr), nullptr);
    EXPECT_EQ(manager.makeUnitModeCopy(nullptr), nullptr);
}

TEST_F(ApplicationManagerTest, StateCopyKeepsIrregularClientStates) {
    // Setups of one width only, a gap and uneven counts: nothing may be lost.
    auto source = std::make_shared<ParametersState>();
    // Setup 0 has one parameter, setup 3 has two, setup 7 has only a high one, and the setups
    // between them have none. A copy that took its counts from the first setup would lose values.
    source->setParameter(0, 1, 1);
    source->setParameter(3, 1, 2);
    source->setParameter(3, 2, 3);
    source->setParameterHigh(7, 5, 5000);
    source->setActiveSetup(3);
    // The dynamic cast also confirms the concrete type that the static casts in other tests depend
    // on.
    auto copy = std::dynamic_pointer_cast<ParametersState>(manager.makeStateCopy(source));
    ASSERT_TRUE(copy);
    uint8_t id = 0, value = 0;
    // Index 1 is the second parameter of setup 3, which setup 0 does not have.
    ASSERT_TRUE(copy->getParameter(3, 1, id, value));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(value, 3);
    uint16_t high = 0;
    ASSERT_TRUE(copy->getParameterHigh(7, 0, id, high));
    EXPECT_EQ(high, 5000);
    EXPECT_EQ(copy->getActiveSetup(), 3);

    source->setParameter(3, 2, 99);
    ASSERT_TRUE(copy->getParameter(3, 1, id, value));
    EXPECT_EQ(value, 3);
}

// Several clients read and write through one application manager at once while
// another registers and unregisters a second type.
TEST_F(ApplicationManagerTest, ConcurrentClientsKeepTheirOwnCopies) {
    // The fakes have no locks, so the four clients' access to their maps is kept apart only by the
    // application manager.
    ASSERT_TRUE(manager.registerParametersManager(kPlugin, &parameters));
    ASSERT_TRUE(manager.registerUnitModeManager(kPlugin, &units));
    FakeParametersManager other;
    constexpr int kClients = 4;
    constexpr int kRounds = 150;
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop variable goes on changing while
        // the threads run.
        clients.emplace_back([&, c] {
            const uint32_t unit = 100 + c;
            auto mine = std::make_shared<ParametersState>();
            auto modes = std::make_shared<UnitModeSetup>();
            for (int round = 0; round < kRounds; ++round) {
                // Rounds stop at 149, so the value fits a byte and differs in each round; a stale
                // read is therefore noticed.
                mine->setParameter(0, 1, static_cast<uint8_t>(round));
                mine->setParameterHigh(0, 2, static_cast<uint16_t>(c * 1000 + round));
                // The setup list grows by one each round: after round 2 it has three entries, and
                // the one at index 2 has sub mode 2.
                modes->addSetup(static_cast<uint8_t>(c), static_cast<uint8_t>(round));
                manager.setParametersState(kPlugin, unit, mine, 250);
                manager.setUnitModeSetup(kPlugin, unit, modes, 250);

                auto read = std::static_pointer_cast<ParametersState>(manager.getParametersState(kPlugin, unit, 250));
                auto readModes = manager.getUnitModeSetup(kPlugin, unit, 250);
                // The null checks come first, so a failed read is counted as a mismatch and not
                // dereferenced.
                if (!read || !readModes || valuesOf(*read) != valuesOf(*mine) ||
                    readModes->getSetupsNo() != round + 1 || readModes->getUnitSubMode(round) != round) {
                    ++mismatches;
                }
                if (read) read->setParameter(0, 1, 0);  // changes this copy only
                // The second type may or may not be registered at this moment. The result is
                // ignored, since the other fake only ever stores unit 1.
                manager.getParametersState(kSurface, unit, 250);
            }
        });
    }
    std::thread registrar([&] {
        while (!done) {
            // Each pass ends by unregistering, so no pointer to the local fake remains when this
            // thread finishes.
            manager.registerParametersManager(kSurface, &other);
            manager.setParametersState(kSurface, 1, std::make_shared<ParametersState>(), 250);
            manager.unregisterParametersManager(kSurface);
        }
    });
    for (auto& t : clients) t.join();
    // Set only after the clients have finished, so the registrar can keep competing with them;
    // without it the loop would never end and the join below would block.
    done = true;
    registrar.join();

    EXPECT_EQ(mismatches, 0);
    // Four clients with 150 rounds give 600 writes, none lost. Reading the fake directly is fine
    // here because all threads have been joined.
    EXPECT_EQ(parameters.sets, kClients * kRounds);
    for (int c = 0; c < kClients; ++c) {
        uint8_t id = 0, value = 0;
        auto& kept = parameters.states[std::make_pair(100u + c, uint8_t{250})];
        ASSERT_TRUE(kept && kept->getParameter(0, 0, id, value));
        // The last round wrote 149. A kept state shared with the reader would show 0, the value
        // each client puts into its returned copy.
        EXPECT_EQ(value, kRounds - 1);
    }
}

}  // namespace
