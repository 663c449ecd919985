/*
 * Checks the logging classes from the text of a single line up to the files on disk. The first
 * tests call the formatter and the level filter directly; the others set up a scratch root,
 * initialise a logger, write through the logging macros and read the files back. The loggers are
 * process-wide singletons, so these tests share them, and each starts from a root of its own.
 * Further tests cover file numbering, clean-up, rotation, logging during set-up, and silence when
 * there is no configuration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/log/core.hpp>

#include "core/BoostLogger.h"
#include "core/DefaultLogger.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "support/FreshRoot.h"
#include "support/LogFiles.h"
#include "support/Wait.h"

namespace {

using Qiv::DefaultLogger;
using Qiv::ILoggerLevel;
namespace fs = std::filesystem;

// Exposes the filter settings that otherwise come from the configuration.
class ProbeLogger : public DefaultLogger {
public:
    // The filter reads only the fields set in `configure`. Until `initialized` is true it refuses
    // every level, which the filter test checks first.
    ProbeLogger() : DefaultLogger(DefaultLogger::HW_TRACE_LOGGER) {}
    void configure(int32_t lvl, uint32_t mode) {
        level = lvl;
        oneLevelMode = mode;
        initialized = true;
    }
};

class LoggerTest : public ::testing::Test {
protected:
    QivTest::FreshRoot root;

    // A missing file gives an empty list, so a log that was never created shows up as a wrong line
    // count.
    std::vector<std::string> lines(const std::string& file) {
        std::ifstream in(root.path("logs/" + file));
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

TEST(LogLine, FormatOfEveryPart) {
    struct Case {
        int level;
        const char* file;
        long line;
        const char* expectedStart;  // after the time stamp
    };
    // A path is cut to what follows its last slash or backslash. The level is padded to the 13
    // letters of WARNING_LEVEL, and the file and line are padded to a fixed column; a longer place
    // is kept whole, followed by one space. Levels outside 1 to 5, here 0 and 6, print as
    // UN_LEVEL.
    const Case cases[] = {
        {1, "/a/b/Conn.cpp", 7, " ERROR_LEVEL   Conn.cpp:7                     msg ("},
        {2, "x\\y\\Win.cpp", 12, " WARNING_LEVEL Win.cpp:12                     msg ("},
        {3, "plain.cpp", 123, " INFO_LEVEL    plain.cpp:123                  msg ("},
        {4, "d.cpp", 1, " DEBUG_LEVEL   d.cpp:1                        msg ("},
        {5, "t.cpp", 1, " TRACE_LEVEL   t.cpp:1                        msg ("},
        {0, "u.cpp", 1, " UN_LEVEL      u.cpp:1                        msg ("},
        {6, "u.cpp", 1, " UN_LEVEL      u.cpp:1                        msg ("},
        {3, "/src/AVeryLongSourceFileNameForTesting.cpp", 123456,
         " INFO_LEVEL    AVeryLongSourceFileNameForTesting.cpp:123456 msg ("},
    };
    const std::regex stamp(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{6})");
    for (const auto& c : cases) {
        const std::string text = DefaultLogger::formatLine(static_cast<ILoggerLevel::Level>(c.level),
                                                           c.line, c.file, "msg");
        SCOPED_TRACE(text);
        EXPECT_TRUE(std::regex_search(text, stamp));
        // The time stamp takes 26 characters: 10 for the date, a space, 8 for the time, a dot and
        // 6 digits. The check also keeps `substr` from throwing on a shorter text.
        ASSERT_GT(text.size(), 26u);
        EXPECT_EQ(text.substr(26, std::string(c.expectedStart).size()), c.expectedStart);
        EXPECT_TRUE(std::regex_search(text, std::regex(R"( \(\d+\)$)")));
    }
}

TEST(LogLine, LevelFilterByMode) {
    struct Case {
        int32_t level;
        uint32_t mode;
        std::vector<int> enabled;  // of levels 1..5
    };
    // Mode 0 lets through the set level and all lower numbers, so level 3 allows 1, 2 and 3. Mode
    // 1 allows only the set level itself, and mode 2 nothing.
    const Case cases[] = {
        {3, 0, {1, 2, 3}},
        {3, 1, {3}},
        {3, 2, {}},
        {0, 0, {}},
        {5, 0, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        ProbeLogger logger;
        EXPECT_FALSE(logger.isEnabled(ILoggerLevel::ERROR_LEVEL)) << "uninitialised logs nothing";
        logger.configure(c.level, c.mode);
        for (int lvl = 1; lvl <= 5; ++lvl) {
            const bool expected = std::find(c.enabled.begin(), c.enabled.end(), lvl) != c.enabled.end();
            EXPECT_EQ(logger.isEnabled(static_cast<ILoggerLevel::Level>(lvl)), expected)
                << "level " << c.level << " mode " << c.mode << " asking " << lvl;
        }
    }
}

TEST_F(LoggerTest, MainLogWritesLinesToItsFileOnce) {
    auto* logger = Qiv::LoggerQiv::GetInstance();
    EXPECT_FALSE(logger->isEnabled(ILoggerLevel::ERROR_LEVEL));
    logger->initialize("qiv_runtime_unit");
    logger->initialize("other_name");  // the first name stays
    QIV_LOG_INFO("hello " << 42);
    {
        // Writes one line when it is built and another with the elapsed time when it is destroyed.
        // The braces end it before the file is read, which makes three lines together with the one
        // above.
        Qiv::ScopeLogger scope(__FILE__, __LINE__, "SCOPE", ILoggerLevel::INFO_LEVEL);
    }
    EXPECT_FALSE(fs::exists(root.path("logs/other_name_0.log")));
    const auto written = lines("qiv_runtime_unit_0.log");
    ASSERT_EQ(written.size(), 3u);
    EXPECT_NE(written[0].find("INFO_LEVEL    Logger_test.cpp:"), std::string::npos);
    EXPECT_NE(written[0].find(" hello 42 ("), std::string::npos);
    EXPECT_NE(written[1].find(" SCOPE ("), std::string::npos);
    EXPECT_TRUE(std::regex_search(written[2], std::regex(R"( SCOPE, TIME: \d+ \(\d+\)$)")));

    // After this the logger drops lines without failing, so the file still holds three.
    Qiv::LoggerQiv::GetInstance()->destroy();
    QIV_LOG_ERROR("after close");
    EXPECT_EQ(lines("qiv_runtime_unit_0.log").size(), 3u);
}

TEST_F(LoggerTest, FactoryNamesTypedLogsWithSuffix) {
    auto* factory = Qiv::LoggerFactoryQiv::GetInstance();
    // Set before the first `get`, since the suffix becomes part of the file name:
    // `qiv_midi_service_0.log`.
    factory->setSuffix("service");
    DefaultLogger* midi = factory->get(DefaultLogger::MIDI_LOGGER);
    EXPECT_EQ(factory->get(DefaultLogger::MIDI_LOGGER), midi);
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL, "note");
    EXPECT_EQ(lines("qiv_midi_service_0.log").size(), 1u);

    // Diagnostics follow their own level key, off unless configured.
    DefaultLogger* diags = factory->get(DefaultLogger::DIAGNOSTICS_LOGGER);
    EXPECT_FALSE(diags->isEnabled(ILoggerLevel::ERROR_LEVEL));
}

TEST_F(LoggerTest, CounterContinuesAfterExistingFiles) {
    // The next number follows the highest one present, not the number of files: a lone file 3
    // leads to file 4, and file 3 is left untouched.
    root.write("logs/qiv_discovery_3.log", "old\n");
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::INFO_LEVEL, "new");
    EXPECT_EQ(root.read("logs/qiv_discovery_3.log"), "old\n");
    EXPECT_EQ(lines("qiv_discovery_4.log").size(), 1u);
}

TEST(LogFiles, NoFilesWithoutMainConfiguration) {
    QivTest::FreshRoot root("");
    // Without the folder the reader cannot create the main file either.
    fs::remove_all(root.path("config"));
    Qiv::LoggerQiv::GetInstance()->initialize("qiv_runtime_nocfg");
    QIV_LOG_ERROR("nowhere");
    // The logs folder itself has to exist here, as `is_empty` throws for a missing path.
    EXPECT_TRUE(fs::is_empty(root.path("logs")));
}

TEST_F(LoggerTest, CleanUpKeepsNewestFilesOfThatLogOnly) {
    struct Case {
        unsigned keep;
        size_t remaining;
    };
    const std::vector<std::string> others = {"logs/qiv_runtime_upgrade_0.log", "logs/qiv_runtime_x.log",
                                             "logs/unrelated.log"};
    // The second pass writes all twelve files again, so it doesn't depend on what the first one
    // deleted. Keeping 0 removes every numbered file of this log.
    for (const Case c : {Case{10, 10}, Case{0, 0}}) {
        const auto now = fs::file_time_type::clock::now();
        for (int i = 0; i < 12; ++i) {
            const std::string name = "logs/qiv_runtime_" + std::to_string(i) + ".log";
            root.write(name, "x");
            // A higher number means a newer file: file 0 is 100 hours old and file 11 is 89.
            // Keeping ten of the twelve therefore drops 0 and 1.
            fs::last_write_time(root.path(name), now - std::chrono::hours(100 - i));
        }
        for (const auto& other : others) {
            root.write(other, "x");
            // Far older than the numbered files, so these would be the first to go if the clean-up
            // matched them. Two of them start with `qiv_runtime_` but don't go on with just a
            // number.
            fs::last_write_time(root.path(other), now - std::chrono::hours(1000));
        }
        Qiv::BoostLogger::cleanOldFiles("qiv_runtime", c.keep);
        size_t left = 0;
        for (int i = 0; i < 12; ++i) {
            left += fs::exists(root.path("logs/qiv_runtime_" + std::to_string(i) + ".log"));
        }
        EXPECT_EQ(left, c.remaining);
        for (const auto& other : others) EXPECT_TRUE(fs::exists(root.path(other))) << other;
        if (c.keep == 10) {
            // The two oldest go.
            EXPECT_FALSE(fs::exists(root.path("logs/qiv_runtime_0.log")));
            EXPECT_FALSE(fs::exists(root.path("logs/qiv_runtime_1.log")));
            EXPECT_TRUE(fs::exists(root.path("logs/qiv_runtime_2.log")));
        }
    }
}

// Other threads log while the main log is being set up: the backend's state
// is shared with them from the moment the logger reports itself initialised.
TEST(LogFiles, LinesDuringSetUpOnAnotherThread) {
    QivTest::FreshRoot root;
    // Creates the configuration singleton before the writer starts, so that its construction is
    // not part of what the two threads race on.
    Qiv::ConfigReader::GetInstance();
    boost::log::core::get();  // Boost.Log's own lazy set-up before any thread
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) QIV_LOG_INFO("early");
    });
    Qiv::LoggerQiv::GetInstance()->initialize("qiv_early");
    const bool written = QivTest::waitUntil(
        [&] { return root.read("logs/qiv_early_0.log").find(" early (") != std::string::npos; },
        std::chrono::seconds(5));
    // The writer is stopped and joined before the result is checked, because destroying a thread
    // that is still joinable ends the process.
    stop = true;
    writer.join();
    EXPECT_TRUE(written);
}

// A negative number of files means no limit: neither the start-up clean-up
// nor the collector deletes anything of the log.
TEST(LogFiles, NegativeFilesNumberKeepsEveryFile) {
    QivTest::FreshRoot root(
        "<qiv-config><logs><level>5</level><files_number>-1</files_number>"
        "<rotation-size>10</rotation-size></logs></qiv-config>");
    for (int i = 0; i < 12; ++i) root.write("logs/qiv_neg_" + std::to_string(i) + ".log", "old\n");
    Qiv::LoggerQiv::GetInstance()->initialize("qiv_neg");
    // Each line is over the 10-byte rotation size, so every line ends a file.
    for (int i = 0; i < 5; ++i) QIV_LOG_INFO("line " << i);
    // Closes the log files before they are read back, so the last line is on disk as well.
    Qiv::BoostLogger::closeLoggers();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(root.read("logs/qiv_neg_" + std::to_string(i) + ".log"), "old\n") << i;
    }
    // The prefix gathers old and new files into one text, so each line is counted once no matter
    // which file rotation put it in.
    const std::string written = QivTest::readLogs(root.path("logs"), "qiv_neg_");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(QivTest::occurrences(written, " line " + std::to_string(i) + " ("), 1u) << written;
    }
    // Twelve old files plus at least one for each of the five lines.
    EXPECT_GE(QivTest::logFiles(root.path("logs"), "qiv_neg_").size(), 12u + 5u);
}

}  // namespace

namespace {

// Boost.Log prints to the console while no sink exists; our logs never do.
TEST(LogFiles, NothingReachesTheConsole) {
    QivTest::FreshRoot root("");
    std::filesystem::remove_all(root.path("config"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Qiv::LoggerQiv::GetInstance()->initialize("qiv_console_check");
    // Set to the most detailed level, so the level alone would not hold the lines back.
    Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
    QIV_LOG_ERROR("unconfigured");
    Qiv::LoggerQiv::GetInstance()->destroy();
    QIV_LOG_ERROR("after close");
    // Reading a captured stream also ends its capture, so both have to be fetched.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
