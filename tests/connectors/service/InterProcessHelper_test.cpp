/*
 * Checks how the service and supervisor ports are chosen, searched for and passed on through small
 * files. The configured port is the starting point, the search moves up from a port to the first
 * one not in use, and the port file tells others which port was really taken; readers fall back to
 * the configuration when that file is of no use. Each fixture test gets a fresh queue folder and
 * drops the port key at its end, since the defaults are expected when it is absent. Many outcomes
 * show only in the log, so a LogMark is set right before the call it observes.
 */
#include "connectors/service/InterProcessHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "LinkTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Qiv::InterProcessHelper;
using linktest::Holder;

// Reads the bytes unchanged, white space included, so a stray newline in a port file makes the
// comparison fail. A file that can't be opened reads as an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PortHelper : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        fs::create_directories(linktest::queues());
    }
    void TearDown() override {
        linktest::dropUserKey("network/service-port");
        std::error_code ignored;
        // The overload with an error code does not throw, so a failing clean-up can't break the
        // test; one test has already removed the folder itself.
        fs::remove_all(linktest::queues(), ignored);
    }

    // A run of `count` ports nobody uses, starting at the returned one.
    static uint16_t freeRun(int count) {
        // The process id picks the start, so test programs running side by side tend to search in
        // different places: id 1234 gives 1234 % 400 = 34 and 21000 + 34 x 80 = 23720. The step of
        // 97 is larger than the longest run asked for here, 61, so two attempts don't overlap.
        for (uint16_t start = static_cast<uint16_t>(21000 + (::getpid() % 400) * 80); start < 60000; start += 97) {
            bool free = true;
            for (int i = 0; i < count && free; ++i) free = !InterProcessHelper::isPortInUse(start + i);
            if (free) return start;
        }
        throw std::runtime_error("no run of free ports");
    }
};

// The supervisor's port is the one after the service's, 41234 giving 41235. A value of zero or
// below counts as not configured, and both ports return to their defaults.
TEST_F(PortHelper, ConfiguredPortsWithTheirDefaults) {
    EXPECT_EQ(InterProcessHelper::getConfiguredServicePort(), 50166u);
    EXPECT_EQ(InterProcessHelper::getConfiguredSupervisorPort(), 50167u);
    for (const char* notPositive : {"0", "-3"}) {
        linktest::setUserKey("network/service-port", notPositive);
        EXPECT_EQ(InterProcessHelper::getConfiguredServicePort(), 50166u) << notPositive;
        EXPECT_EQ(InterProcessHelper::getConfiguredSupervisorPort(), 50167u) << notPositive;
    }
    linktest::setUserKey("network/service-port", "41234");
    EXPECT_EQ(InterProcessHelper::getConfiguredServicePort(), 41234u);
    EXPECT_EQ(InterProcessHelper::getConfiguredSupervisorPort(), 41235u);
}

// A number that is no port is refused, not cut to 16 bits (65546 would be 10).
TEST_F(PortHelper, ConfiguredPortsAboveTheLastPortFallBackToTheDefaults) {
    struct Case {
        const char* value;
        uint32_t service;
        uint32_t supervisor;
    };
    // 65535 is valid for the service, but the supervisor would need 65536 and gets its default.
    // The larger values are refused for both.
    for (const Case& row : {Case{"65535", 65535, 50167}, Case{"65536", 50166, 50167}, Case{"65546", 50166, 50167},
                            Case{"2147483647", 50166, 50167}}) {
        linktest::setUserKey("network/service-port", row.value);
        QivTest::LogMark mark;
        EXPECT_EQ(InterProcessHelper::getConfiguredServicePort(), row.service) << row.value;
        EXPECT_EQ(InterProcessHelper::getConfiguredSupervisorPort(), row.supervisor) << row.value;
        // One warning for each refused port: at 65535 that is the supervisor's alone, above it
        // both.
        EXPECT_EQ(mark.count(" is not a port"), row.service == 65535 ? 1u : 2u) << row.value << "\n" << mark.text();
    }
}

TEST_F(PortHelper, FreePortSearchSkipsListenersAndWarnsAboutEach) {
    const uint16_t p = freeRun(4);
    {
        QivTest::LogMark mark;
        EXPECT_EQ(InterProcessHelper::getFeePort(p), p);
        EXPECT_FALSE(mark.contains("PORT: "));
    }
    // The holders keep their ports taken for as long as this vector lives, which is to the end of
    // the test.
    std::vector<std::unique_ptr<Holder>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<Holder>(SOCK_STREAM, p + i));
        ASSERT_TRUE(busy.back()->bound);
    }
    QivTest::LogMark mark;
    EXPECT_TRUE(InterProcessHelper::isPortInUse(p));
    EXPECT_EQ(InterProcessHelper::getFeePort(p), p + 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mark.count("PORT: " + std::to_string(p + i) + ", already in use, or can't be accessed!"), 1u);
    }
    // Exactly three: the free port p + 3 draws no warning, and neither does the isPortInUse call
    // above, which falls under the same mark.
    EXPECT_EQ(mark.count("PORT: "), 3u);
    EXPECT_FALSE(mark.contains("Can't find free port"));
}

TEST_F(PortHelper, FromTheFiftiethBusyPortOnEveryTryIsAnError) {
    // 60 ports to occupy and one more that has to be free, where the search ends.
    const uint16_t p = freeRun(61);
    std::vector<std::unique_ptr<Holder>> busy;
    for (int i = 0; i < 60; ++i) {
        busy.push_back(std::make_unique<Holder>(SOCK_STREAM, p + i));
        ASSERT_TRUE(busy.back()->bound);
    }
    QivTest::LogMark mark;
    EXPECT_EQ(InterProcessHelper::getFeePort(p), p + 60u);
    EXPECT_EQ(mark.count("PORT: "), 60u);
    // The busy ports p to p + 49 are the first fifty. From then on each port tried is logged as an
    // error, p + 50 to p + 60, which makes 11 lines. The last of them is for the free port that is
    // returned.
    EXPECT_EQ(mark.count("Can't find free port, last port try: "), 11u);
    EXPECT_TRUE(mark.contains("Can't find free port, last port try: " + std::to_string(p + 50) + " "));
    EXPECT_TRUE(mark.contains("Can't find free port, last port try: " + std::to_string(p + 60) + " "));
}

TEST_F(PortHelper, SearchStopsAtTheLastPortWithAnError) {
    // Both of the highest ports have to be held by this test. If another program has one, the
    // outcome would depend on it, so the test is skipped.
    Holder last(SOCK_STREAM, 65535);
    Holder beforeLast(SOCK_STREAM, 65534);
    if (!last.bound || !beforeLast.bound) GTEST_SKIP() << "the highest ports are taken here";
    QivTest::LogMark mark;
    EXPECT_THROW(InterProcessHelper::getFeePort(65534), std::runtime_error);
    EXPECT_TRUE(mark.contains("No free port from 65534 up to 65535!"));
    // A start above the last port throws as well, instead of being cut down to 16 bits.
    EXPECT_THROW(InterProcessHelper::getFeePort(70000), std::runtime_error);
}

TEST_F(PortHelper, PortFileHoldsDigitsOnlyWithMode0644AndReplacesWhatWasThere) {
    const fs::path file = linktest::queues() / InterProcessHelper::getServicePortFileName();
    EXPECT_EQ(InterProcessHelper::getServicePortFilePath(), file.string());
    EXPECT_EQ(InterProcessHelper::getSupervisorPortFilePath(),
              (linktest::queues() / "zorv_supervisor_file.dat").string());

    // A restrictive umask must not make the file unreadable for clients.
    const mode_t before = ::umask(077);
    {
        QivTest::LogMark mark;
        InterProcessHelper::setPortFile(file.string(), 50166);
        EXPECT_TRUE(mark.contains("Creating file: " + file.string()));
        EXPECT_FALSE(mark.contains("already exist"));
    }
    ::umask(before);
    EXPECT_EQ(readAll(file), "50166");
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and keeps the permissions together with the
    // set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // The old content is longer than a port number, so writing over it without cutting it off
    // would leave zeros behind the five digits.
    std::ofstream(file) << "0000000000000000000000";
    QivTest::LogMark mark;
    InterProcessHelper::setPortFile(file.string(), 50167);
    const std::string text = mark.text();
    const auto stale = text.find("File: " + file.string() + " already exist");
    ASSERT_NE(stale, std::string::npos) << text;
    // Searched from the position of the first message, which also checks the order: the old file
    // is reported before the new one is created.
    EXPECT_NE(text.find("Creating file: ", stale), std::string::npos) << text;
    EXPECT_EQ(readAll(file), "50167");
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(linktest::queues()), fs::directory_iterator()), 1);
}

TEST_F(PortHelper, PlantedLinkIsReplacedNotFollowed) {
    const fs::path file = linktest::queues() / InterProcessHelper::getServicePortFileName();
    // Put outside the file's own place, with known content, so that a write through the link would
    // change it. The test removes it itself at the end.
    const fs::path target = fs::path(QivTest::ScratchRoot::get().path()) / "victim.txt";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, file);
    InterProcessHelper::setPortFile(file.string(), 50166);
    // symlink_status looks at the link itself; status would follow it and describe the target.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(readAll(file), "50166");
    EXPECT_EQ(readAll(target), "precious");
    fs::remove(target);
}

TEST_F(PortHelper, MissingFolderWritesNothing) {
    fs::remove_all(linktest::queues());
    const fs::path file = linktest::queues() / InterProcessHelper::getServicePortFileName();
    QivTest::LogMark mark;
    // Must return without throwing. The creation message is logged although no file results, so
    // that line is no proof of success.
    InterProcessHelper::setPortFile(file.string(), 50166);
    EXPECT_TRUE(mark.contains("Creating file: " + file.string()));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PortHelper, ReaderAcceptsPortsOneTo65535AndFallsBackOtherwise) {
    struct Case {
        const char* content;
        bool ok;
        uint32_t port;
        const char* logged;  // empty: nothing at all
    };
    // The number is taken from the start of the first line: leading blanks are skipped and
    // trailing characters ignored, so " 50167xyz" gives 50167, while "\n50166" has an empty first
    // line and fails. 65536 and -5 can be converted and fail the range check; 99999999999 is too
    // large to convert and ends in the exception branch. An empty file fails without a log line.
    const std::vector<Case> table = {
        {"50166\n", true, 50166, ""},
        {" 50167xyz", true, 50167, ""},
        {"1", true, 1, ""},
        {"65535\n7", true, 65535, ""},
        {"xyz", false, 0, "Exception: "},
        {"0", false, 0, "Port from file received is 0!"},
        {"", false, 0, ""},
        {"\n50166", false, 0, "Exception: "},
        {"65536", false, 0, "Port from file is not a port: 65536"},
        {"-5", false, 0, "Port from file is not a port: -5"},
        {"99999999999", false, 0, "Exception: "},
    };
    const fs::path file = linktest::queues() / "port.dat";
    for (const Case& row : table) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << row.content;
        QivTest::LogMark mark;
        uint32_t port = 7;
        EXPECT_EQ(InterProcessHelper::getPortFromFile(file.string(), port), row.ok) << row.content;
        // The port is compared only after success, so what a failed read leaves in it is not fixed
        // by this table.
        if (row.ok) {
            EXPECT_EQ(port, row.port) << row.content;
        }
        if (*row.logged == '\0') {
            EXPECT_EQ(mark.text(), "") << row.content;
        } else {
            EXPECT_TRUE(mark.contains(row.logged)) << row.content << "\n" << mark.text();
        }
    }
    uint32_t port = 0;
    {
        QivTest::LogMark mark;
        EXPECT_FALSE(InterProcessHelper::getPortFromFile((linktest::queues() / "none.dat").string(), port));
        EXPECT_TRUE(mark.contains("File with port doesn't exist..."));
    }
    // Neither a folder nor a FIFO (which would block an ordinary open) is a port file.
    fs::create_directory(linktest::queues() / "folder.dat");
    // Opening a FIFO for reading normally waits for a writer, and this test has none, so a reader
    // without a guard would hang here.
    ASSERT_EQ(::mkfifo((linktest::queues() / "fifo.dat").c_str(), 0644), 0);
    for (const char* name : {"folder.dat", "fifo.dat"}) {
        QivTest::LogMark mark;
        EXPECT_FALSE(InterProcessHelper::getPortFromFile((linktest::queues() / name).string(), port)) << name;
        EXPECT_TRUE(mark.contains("Can't open file: ")) << name;
    }
}

TEST_F(PortHelper, ActivePortsComeFromTheFilesElseFromTheConfiguration) {
    // No port files exist yet, so both answers come from the configuration.
    EXPECT_EQ(InterProcessHelper::getActiveServicePort(), 50166u);
    EXPECT_EQ(InterProcessHelper::getActiveSupervisorPort(), 50167u);

    // The service's file differs from the configured 50166 and the supervisor's agrees with 50167,
    // so a single warning is expected, for the service.
    InterProcessHelper::setPortFile(InterProcessHelper::getServicePortFilePath(), 50300);
    InterProcessHelper::setPortFile(InterProcessHelper::getSupervisorPortFilePath(), 50167);
    QivTest::LogMark mark;
    EXPECT_EQ(InterProcessHelper::getActiveServicePort(), 50300u);
    EXPECT_EQ(InterProcessHelper::getActiveSupervisorPort(), 50167u);
    EXPECT_TRUE(mark.contains(
        "For some reason, SERVICE is using different port than configured, used: 50300, configured: 50166"));
    EXPECT_FALSE(mark.contains("SUPERVISOR is using"));

    // A file with an unusable number counts like a missing one: the configured port is returned.
    std::ofstream(InterProcessHelper::getServicePortFilePath(), std::ios::trunc) << "70000";
    EXPECT_EQ(InterProcessHelper::getActiveServicePort(), 50166u);
}

// Needs neither the folder nor the configuration, so it runs without the fixture. The two numbers
// are appended in the order of the arguments.
TEST(PortHelperNames, QueueNames) {
    EXPECT_EQ(InterProcessHelper::getDataQueueNameIn(3, 7), "ZORV_SERVICE_DATA_IN_QUEUE_3_7");
    EXPECT_EQ(InterProcessHelper::getDataQueueNameOut(3, 7), "ZORV_SERVICE_DATA_OUT_QUEUE_3_7");
}

}  // namespace
