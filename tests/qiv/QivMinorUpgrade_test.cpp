/*
 * Runs the minor upgrade end to end against a simulated unit. A test writes a hex file and starts
 * QivUpgrade, which gets its proxy from the manager; the proxy's answers come from the
 * SimDependent. The outcome is then read from three places: the unit's state, the frames the proxy
 * recorded, and the console or log lines. Unit, proxy and console belong to the fixture, so what
 * they gather carries over between upgrades within one test unless the test resets it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tools/simunit/SimDependent.h"
#include "dfu/DfuSupport.h"
#include "qiv/QivMinorUpgrade.h"
#include "support/FakeConnectionManager.h"

namespace {

using namespace dfutest;
using Qiv::QivMinorUpgrade;
using QivTest::LogMark;
using QivTest::occurrences;

// Console lines print this id in decimal, 4660, while frames carry it low byte first, as 0x34
// 0x12.
constexpr uint32_t kId = 0x1234;

// Knows a single unit: another id gets a null connection, and so does kId once a test sets proxy
// to null.
class OneUnitManager : public QivTest::PlainManager {
public:
    std::shared_ptr<Qiv::IConnectionProxy> getConnection(uint32_t id) override {
        return id == kId ? proxy : nullptr;
    }
    std::shared_ptr<Qiv::IConnectionProxy> proxy;
};

class MinorUpgrade : public DfuTest {
protected:
    MinorUpgrade() {
        // The callback captures the fixture, not a copy of the unit, so a test may assign a new
        // SimDependent to unit and the same proxy goes on with it.
        proxy = std::make_shared<PlayedProxy>([this](const Bytes& f) { return unit.answer(f); });
        manager.proxy = proxy;
    }

    // A run pairs a start address with its bytes, so several runs can leave holes or come out of
    // address order.
    std::string file(const std::string& name, const std::vector<dfutest::Run>& runs) {
        const fs::path path = scratchFile(name);
        writeFile(path, hexOf(runs));
        return path.string();
    }

    // Builds a new upgrade object for each call, so one call leaves nothing behind in it for the
    // next.
    bool upgradeFrom(const std::string& path, bool validate = false) {
        QivMinorUpgrade upgrade(&manager);
        return upgrade.QivUpgrade(path, 0x1D, kId, false, validate);
    }

    // The frames of type 52 the host sent, by request code and kind.
    std::vector<Bytes> sentOf(uint8_t code, int kind = -1) const {
        std::vector<Bytes> out;
        for (const Bytes& f : proxy->sent) {
            // The size check covers the highest index read, 16. The kind is a 16-bit value, low
            // byte first, and the default of -1 matches any kind.
            if (f.size() < 17 || f[1] != 52 || f[13] != code) continue;
            if (kind >= 0 && (f[15] | (f[16] << 8)) != kind) continue;
            out.push_back(f);
        }
        return out;
    }

    // Compares whole lines, so a return code or retry number has to match to the last character;
    // LogMark's contains, by contrast, is used with fragments.
    bool hasLine(const std::string& text) const {
        for (const auto& l : console.lines)
            if (l == text) return true;
        return false;
    }

    // Declared before the proxy and the manager, so it is destroyed after these members, whose
    // callback refers to it.
    QivSim::SimDependent unit;
    std::shared_ptr<PlayedProxy> proxy;
    OneUnitManager manager;
    ConsoleRecorder console;
};

// 200 bytes split into writes of at most 66 (3 x 66 = 198, then 2) and reads of at most 132 (132,
// then 68).
TEST_F(MinorUpgrade, twoHundredBytesGoAsFourPiecesAndReadBackInTwo) {
    const Bytes image = randomBytes(200, 7);
    ASSERT_TRUE(upgradeFrom(file("dep.hex", {{0, image}}), true));
    EXPECT_EQ(unit.memory, image);
    EXPECT_EQ(unit.writeLengths, (std::vector<uint16_t>{66, 66, 66, 2}));
    EXPECT_EQ(unit.readLengths, (std::vector<uint16_t>{132, 68}));
    EXPECT_EQ(unit.pages, 1);
    EXPECT_EQ(unit.activations, 1u);

    const auto data = sentOf(50, 0);
    ASSERT_EQ(data.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        const Bytes& f = data[k];
        const std::size_t length = k < 3 ? 66 : 2;
        ASSERT_EQ(f.size(), length + 31);
        EXPECT_EQ(f[0], 1);
        // This field counts the bytes from index 15 on. A full piece makes a frame of 66 + 31 = 97
        // bytes, and 97 - 15 = 82 = 66 + 16.
        EXPECT_EQ(f[2] | (f[3] << 8), static_cast<int>(length + 16));
        EXPECT_EQ(f[4] | (f[5] << 8), 0x1234);
        EXPECT_EQ(f[8] | (f[9] << 8), 0xFFFC);
        EXPECT_EQ(f[14], 51);
        EXPECT_EQ(f[17] | (f[18] << 8), 4);  // W
        EXPECT_EQ(f[19] | (f[20] << 8), static_cast<int>(k));
        EXPECT_EQ(Bytes(f.begin() + 21, f.begin() + 29), (Bytes{0xFF, 0x5F, 0xFF, 0x5F, 0xFF, 0x5F, 0xFF, 0x5F}));
        EXPECT_EQ(f[29] | (f[30] << 8), static_cast<int>(length));
        EXPECT_EQ(Bytes(f.begin() + 31, f.end()), Bytes(image.begin() + 66 * k, image.begin() + 66 * k + length));
    }
    // In a read request the bytes at 15 and 16 hold the number of reads, 2 here, so the frames are
    // picked by code alone, without a kind.
    const auto readsSent = sentOf(53);
    ASSERT_EQ(readsSent.size(), 2u);
    EXPECT_EQ(readsSent[1].size(), 21u);
    EXPECT_EQ(readsSent[1][14], 54);
    EXPECT_EQ(readsSent[1][2], 6);
    EXPECT_EQ(readsSent[1][15] | (readsSent[1][16] << 8), 2);  // R
    // The activation is pushed rather than sent, so it shows up in pushed and not among the frames
    // sentOf searches.
    ASSERT_EQ(proxy->pushed.size(), 1u);
    EXPECT_EQ(proxy->pushed[0], (Bytes{1, 55, 0, 0, 0x34, 0x12, 0, 0, 0xFC, 0xFF, 0, 0, 0}));
    EXPECT_TRUE(hasLine("Minor upgrade SUCCESSFUL"));
    for (uint32_t w : proxy->waits) EXPECT_EQ(w, 1000u);
}

// The image runs from the lowest programmed address to the highest, both
// included, and in that order whatever the file's record order.
TEST_F(MinorUpgrade, theImageIsTheProgrammedRangeInclusive) {
    struct Case {
        const char* name;
        std::vector<dfutest::Run> runs;
        Bytes expected;
    };
    const Bytes a = randomBytes(256, 3);
    const Bytes b = randomBytes(10, 4);
    // The file programs 0x48 to 0x4C first and 0x40 to 0x44 after it. The image must start at 0x40
    // and fill the three unprogrammed bytes, 0x45 to 0x47, with 0xFF, which makes 13 bytes.
    Bytes gap = Bytes(b.begin(), b.begin() + 5);
    gap.insert(gap.end(), 3, 0xFF);
    gap.insert(gap.end(), b.begin() + 5, b.end());
    const Case cases[] = {
        {"from0.hex", {{0, a}}, a},
        {"from100.hex", {{0x100, a}}, a},
        {"gap.hex", {{0x48, Bytes(b.begin() + 5, b.end())}, {0x40, Bytes(b.begin(), b.begin() + 5)}}, gap},
        {"one.hex", {{0x7F, {0x5A}}}, {0x5A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image;
        ASSERT_TRUE(QivMinorUpgrade::loadImage(file(c.name, c.runs), image));
        EXPECT_EQ(image, c.expected);
    }
    // The whole way through: 256 bytes at 0x100 give W 4, P 1, R 2 and land intact.
    ASSERT_TRUE(upgradeFrom(file("at100.hex", {{0x100, a}}), true));
    EXPECT_EQ(unit.memory, a);
    // Three writes of 66 carry 198 bytes and a fourth the remaining 58.
    EXPECT_EQ(unit.writeLengths.size(), 4u);
    EXPECT_EQ(unit.readLengths, (std::vector<uint16_t>{132, 124}));
}

TEST_F(MinorUpgrade, theInitialisationCarriesPagesAndTheVersionOfTheFileName) {
    const Bytes image = randomBytes(1000, 5);
    ASSERT_TRUE(upgradeFrom(file("dep_v1-2-3.hex", {{0, image}})));
    // Three pages of 256 bytes hold only 768 of the 1000 bytes, so a fourth is announced.
    EXPECT_EQ(unit.pages, 4);
    EXPECT_EQ(unit.version[0], 1);
    EXPECT_EQ(unit.version[1], 2);
    EXPECT_EQ(unit.version[2], 3);
    const auto init = sentOf(50, 2);
    ASSERT_EQ(init.size(), 1u);
    ASSERT_EQ(init[0].size(), 39u);
    EXPECT_EQ(init[0][2], 24);
    // The initialisation has the layout of a data frame: 8 bytes of content behind a head of 31
    // make 39, and the length field is 8 + 16 = 24.
    EXPECT_EQ(init[0][29], 8);
    EXPECT_TRUE(hasLine("No validation required. Software will be activated."));

    ASSERT_TRUE(upgradeFrom(file("plain.hex", {{0, image}})));
    // The same unit held 1, 2, 3 from the upgrade before, so zeros show that a name without a
    // version overwrites the old one.
    EXPECT_EQ(unit.version[0] | unit.version[1] | unit.version[2], 0);
}

TEST_F(MinorUpgrade, aSilentUnitGetsFourAttemptsOfFiveSendsEach) {
    unit.silent = true;
    LogMark log;
    EXPECT_FALSE(upgradeFrom(file("dep.hex", {{0, randomBytes(200, 1)}})));
    EXPECT_EQ(sentOf(50, 2).size(), 20u);  // the initialisation only: 4 attempts x 5 sends
    EXPECT_TRUE(sentOf(50, 0).empty());
    EXPECT_TRUE(proxy->pushed.empty());
    // Only the repeats are logged, counted from 0: five sends give Retry 0 to 3, once in each of
    // the four attempts.
    for (int r = 0; r <= 3; ++r) EXPECT_EQ(occurrences(log.text(), "sendMSG - Retry: " + std::to_string(r)), 4u);
    EXPECT_EQ(occurrences(log.text(), "sendMSG - Retry: 4"), 0u);
    EXPECT_TRUE(hasLine("Upgrade failed, starting re-try: 3"));
    EXPECT_TRUE(hasLine("Maximum number of re-tries reached, this upgrade will terminate..."));
}

// A negative reply is no confirmation: the attempt stops at the refused
// frame instead of sending the rest and activating.
TEST_F(MinorUpgrade, aRefusedWriteFailsTheAttempt) {
    unit.refuseWrites = true;
    LogMark log;
    EXPECT_FALSE(upgradeFrom(file("dep.hex", {{0, randomBytes(200, 1)}})));
    EXPECT_EQ(sentOf(50, 2).size(), 4u);  // one per attempt, not re-sent
    // The initialisation uses request code 50 like the data, so the refusal already meets it and
    // no data frame follows.
    EXPECT_TRUE(sentOf(50, 0).empty());
    EXPECT_TRUE(proxy->pushed.empty());
    EXPECT_TRUE(log.contains("cause: 7"));
    EXPECT_FALSE(hasLine("Minor upgrade SUCCESSFUL"));
}

TEST_F(MinorUpgrade, conditionalValidation) {
    struct Case {
        const char* name;
        // The outer key is the number of the read-back, counted from 0 over the whole upgrade; the
        // inner map gives the offset and the wrong byte to return there. One read-back counts
        // once, though 200 bytes take two requests.
        std::map<unsigned, std::map<uint32_t, uint8_t>> corrupt;
        bool result;
        unsigned reads;
        const char* line;
        bool retried;
    };
    const Case cases[] = {
        // A wrong byte seen once, then other wrong bytes: accepted conditionally.
        {"other", {{0, {{10, 0x00}}}, {1, {{20, 0x00}}}}, true, 2, "Validation for ID: 4660 - Return code: 2", false},
        // The same wrong byte twice: the attempt fails, the next one reads clean.
        {"same", {{0, {{10, 0x00}}}, {1, {{10, 0x00}}}}, true, 3, "Validation for ID: 4660 - Return code: 3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit = QivSim::SimDependent();
        proxy->pushed.clear();
        console.lines.clear();
        unit.corruptReads = c.corrupt;
        Bytes image = randomBytes(200, 9);
        // The planted wrong byte is 0x00, so the true bytes at 10 and 20 must not be 0x00 by
        // chance, or the read-back would match.
        image[10] = image[20] = image[1] = 0x77;
        EXPECT_EQ(upgradeFrom(file("dep.hex", {{0, image}}), true), c.result);
        EXPECT_EQ(unit.reads, c.reads);
        EXPECT_EQ(unit.activations, 1u);
        EXPECT_TRUE(hasLine(c.line));
        EXPECT_TRUE(hasLine("Validation for ID: 4660 - Return code: 0"));  // the first read-back
        // In the second case read-backs 0 and 1 use up the first attempt, and read-back 2 belongs
        // to the retry, which explains 3 reads but a single activation.
        EXPECT_EQ(hasLine("Upgrade failed, starting re-try: 1"), c.retried);
        EXPECT_EQ(unit.memory, image);
    }
}

// A reply without read data leaves an empty buffer, which counts neither as a match nor as a
// mismatch. With validation asked for, the unit must then not be activated.
TEST_F(MinorUpgrade, aGenericReplyToAReadLeavesTheCycleUndecided) {
    unit.readsAsGeneric = true;
    LogMark log;
    EXPECT_FALSE(upgradeFrom(file("dep.hex", {{0, randomBytes(200, 2)}}), true));
    EXPECT_TRUE(log.contains("Buffer NOT received for iteration: 0, size: 0"));
    EXPECT_EQ(occurrences(log.text(), "VALIDATION SUCCESSFUL!"), 0u);
    EXPECT_TRUE(hasLine("Conditional validation didn't properly finished - it should be retried."));
    EXPECT_EQ(unit.activations, 0u);
}

// Covers a record with non-hex digits and a path where no file was written. Both must fail before
// the first frame goes out, so the unit keeps what it has.
TEST_F(MinorUpgrade, aFileThatDoesNotLoadChangesNothing) {
    const fs::path bad = scratchFile("bad.hex");
    writeFile(bad, ":10000000ZZ\r\n");
    LogMark log;
    EXPECT_FALSE(upgradeFrom(bad.string()));
    EXPECT_FALSE(upgradeFrom(scratchFile("missing.hex").string()));
    EXPECT_TRUE(log.contains("Exception: ERROR on conversion!"));
    EXPECT_TRUE(proxy->sent.empty());
}

// A file of nothing but its end record loads, but there is nothing to send:
// announcing 0 pages and activating would leave the processor without firmware.
TEST_F(MinorUpgrade, anEmptyImageIsRefusedBeforeAnythingIsSent) {
    const fs::path empty = scratchFile("empty_v2-0-0.hex");
    writeFile(empty, ":00000001FF\r\n");
    EXPECT_FALSE(upgradeFrom(empty.string()));
    EXPECT_TRUE(proxy->sent.empty()) << "not even the announcement";
    EXPECT_TRUE(proxy->pushed.empty()) << "no activation";
    EXPECT_EQ(unit.activations, 0u);
    EXPECT_FALSE(hasLine("Minor upgrade SUCCESSFUL"));
    // The static check refuses the same file without an upgrade object or a connection, and hands
    // the reason back in problem.
    std::string problem;
    EXPECT_FALSE(QivMinorUpgrade::checkImage(empty.string(), problem));
    EXPECT_EQ(problem, "Firmware image is empty: " + empty.string());
}

// The file itself is valid, so the failure comes from the null connection, which uses up the
// attempts like any other failure.
TEST_F(MinorUpgrade, noConnectionFailsEveryAttempt) {
    manager.proxy = nullptr;
    EXPECT_FALSE(upgradeFrom(file("dep.hex", {{0, randomBytes(20, 2)}})));
    EXPECT_TRUE(hasLine("Maximum number of re-tries reached, this upgrade will terminate..."));
}

// Each attempt pushes once and repeats four times. A failed activation fails the whole attempt, so
// 4 attempts x 5 pushes give 20.
TEST_F(MinorUpgrade, activationIsRetriedFourTimes) {
    proxy->pushResult = false;
    EXPECT_FALSE(upgradeFrom(file("dep.hex", {{0, randomBytes(20, 2)}})));
    EXPECT_EQ(proxy->pushed.size(), 20u);  // 5 per attempt
    EXPECT_TRUE(hasLine("Can't send message to ID: 4660All tries failed - terminating."));
}

// Bytes below 0x10 keep their leading zero, so the text has two characters per byte; length 0
// gives an empty string.
TEST(RawBufferHelper, lowerCaseHexWithoutSeparators) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7f, 0x10};
    EXPECT_EQ(Qiv::RawBufferHelper::rawToHexStr(bytes, 4), "00ab7f10");
    EXPECT_EQ(Qiv::RawBufferHelper::rawToHexStr(bytes, 0), "");
}

}  // namespace
