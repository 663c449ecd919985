/*
 * Checks a keyed listener container: the order of its entries, removal, copying and clearing. A
 * probe subclass reads the stored entries directly, while the warnings are checked by reading back
 * the log file that the logger writes under a temporary install root. All tests of the suite share
 * that file, so each one looks only at the lines added since its own setup.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "IQiv/core/Container.h"
#include "core/LoggerQiv.h"
#include "support/TempInstallRoot.h"

namespace {

// Empty, because the tests compare only the addresses of listeners.
struct Listener {};

// Exposes the entries in map order.
class Probe : public Qiv::Container<std::multimap, int, Listener> {
public:
    using Container::Container;
    std::vector<std::pair<int, Listener*>> entries() {
        // The returned vector is built before the guard is released, so the copy is taken entirely
        // under the container's own mutex.
        std::lock_guard<std::mutex> lock(mutex);
        return {listeners.begin(), listeners.end()};
    }
};

class ContainerTest : public ::testing::Test {
protected:
    // One install root for the program: the main log is opened only once.
    static void SetUpTestSuite() {
        // Created before the logger is initialised, since the log is later read from below this
        // root.
        root = new QivTest::TempInstallRoot();
        Qiv::LoggerQiv::GetInstance()->initialize("container");
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    // Remembers how many warnings earlier tests left behind; warnings() skips that many.
    void SetUp() override { seen = allWarnings().size(); }

    static std::vector<std::string> allWarnings() {
        std::vector<std::string> found;
        std::istringstream in(root->read("logs/container_0.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find("WARNING_LEVEL") != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // Warnings written since the test started.
    std::vector<std::string> warnings() {
        auto all = allWarnings();
        return {all.begin() + static_cast<long>(seen), all.end()};
    }

    static inline QivTest::TempInstallRoot* root = nullptr;
    std::size_t seen = 0;
    Listener a, b, c;
};

TEST_F(ContainerTest, EqualKeysKeepRegistrationOrderAndDuplicatesAreKept) {
    Probe probe("Probe");
    probe.add(&b, 5);
    probe.add(&a, 1);
    probe.add(&c, 5);
    probe.add(&b, 5);
    // Key 1 comes first although it was added second. Under key 5 the order b, c, b is the order
    // of the add calls, with the repeated b kept as a separate entry.
    const std::vector<std::pair<int, Listener*>> expected{{1, &a}, {5, &b}, {5, &c}, {5, &b}};
    EXPECT_EQ(probe.entries(), expected);
}

TEST_F(ContainerTest, RemoveErasesEveryKeyAndWarnsOnRepeatsAndAbsence) {
    Probe probe("Probe");
    probe.add(&a, 1);
    probe.add(&b, 2);
    probe.add(&a, 3);
    probe.add(&a, 3);
    probe.remove(&a);
    const std::vector<std::pair<int, Listener*>> expected{{2, &b}};
    EXPECT_EQ(probe.entries(), expected);
    probe.remove(&c);

    const auto lines = warnings();
    // Listener a is stored three times, under 1, 3 and 3. The first removal is silent and the two
    // further ones warn; removing c, which was never added, gives the third line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" Probe: Trying to unregister listener multiple times!?!? ("), std::string::npos);
    EXPECT_NE(lines[1].find(" Probe: Trying to unregister listener multiple times!?!? ("), std::string::npos);
    EXPECT_NE(lines[2].find(" Probe: Trying to unregister listener which doesn't exist ("), std::string::npos);
}

TEST_F(ContainerTest, CopyHasTheEntriesAndItsOwnLifeAndClearEmpties) {
    Probe probe("Probe");
    probe.add(&a, 1);
    Probe copy(probe);
    probe.clear();
    EXPECT_TRUE(probe.entries().empty());
    EXPECT_EQ(copy.getName(), "Probe");
    // The copy was made before the clear, so it still holds a; adding b then brings it to two
    // entries.
    ASSERT_EQ(copy.entries().size(), 1u);
    copy.add(&b, 2);  // the copy's mutex is usable on its own
    EXPECT_EQ(copy.size(), 2u);
}

}  // namespace
