/*
 * Exercises ConfigReader against real files in an install root made for each test. A read from the
 * user vault tries the user file, then the main file, then the built-in defaults; the main vault
 * skips the user file, and the gui vault has nothing to fall back on. The flag in the getters
 * chooses between the cache and a fresh read from disk, which also updates the cache. The root and
 * its files must be in place before GetInstance() is called, since the reader fills in missing
 * files and seeds user keys when it starts. The last test checks the number parsing by itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "core/LoggerQiv.h"
#include "support/FreshRoot.h"

namespace {

using Qiv::ConfigReader;
using P = ConfigReader::XML_PATHS;
namespace fs = std::filesystem;

// What the reader writes into a config file it has to create. The comparison is byte for byte, so
// both newlines at the end count.
const std::string kDefaultContent = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qiv-config/>\n\n";

// Each test builds the reader on an install root of its own.
class ConfigReaderTest : public ::testing::Test {
protected:
    // Writes the files, then builds the reader on them.
    ConfigReader* start(const std::string& main, const std::string& user = std::string()) {
        // An empty main text means no main file at all, which leaves it to the reader to create
        // one.
        root = std::make_unique<QivTest::FreshRoot>(main);
        // Without user text no file is written, so the reader meets a missing user file rather
        // than an empty one.
        if (!user.empty()) root->write("config/qivconfig_user.xml", user);
        return ConfigReader::GetInstance();
    }

    // A member and not a local of start(), so tests can go on reading and changing the files after
    // the reader is built.
    std::unique_ptr<QivTest::FreshRoot> root;
};

TEST_F(ConfigReaderTest, FirstStartCreatesAllFilesAndUsesDefaults) {
    ConfigReader* config = start("");
    for (const char* name : {"config/qivconfig.xml", "config/qivconfig_user.xml", "config/qivconfig_gui.xml"}) {
        EXPECT_EQ(root->read(name), kDefaultContent) << name;
    }
    // The new files hold an empty root element, so the cache and the disk must both lead to the
    // defaults.
    for (bool fromFile : {false, true}) {
        EXPECT_EQ(config->getStringValue(P::LOG_LEVEL, fromFile, ConfigReader::USER_VAULT), "3");
        EXPECT_EQ(config->getNumericValue(P::NETWORK_REFRESH_CONNECTION, fromFile, ConfigReader::USER_VAULT), 10000);
        // This key's default is the empty string, which reads as 0.
        EXPECT_EQ(config->getNumericValue(P::NETWORK_CLIENT_SERVICE, fromFile, ConfigReader::USER_VAULT), 0);
        EXPECT_EQ(config->getStringValue(P::NETWORK_PORT, fromFile, ConfigReader::MAIN_VAULT), "9020");
        EXPECT_EQ(config->getStringValue(P::NETWORK_PORT, fromFile, ConfigReader::GUI_VAULT), "")
            << "no default for the gui file";
        EXPECT_EQ(config->getStringValue("no/such-key", fromFile, ConfigReader::USER_VAULT), "");
        EXPECT_EQ(config->getNumericValue("no/such-key", fromFile, ConfigReader::USER_VAULT), 0);
    }
    EXPECT_TRUE(config->isConfigured());
    // Keys are given relative to the root element; the full path puts "/qiv-config/" in front, and
    // getConfig() uses that form for its keys.
    EXPECT_EQ(config->getFullPath("logs/level"), "/qiv-config/logs/level");
}

// The user file starts with logs/level alone. The two ports and the two core lists are copied into
// it from the main file, while rotation-size and refresh-connection are not, so those two stay
// tied to the main file.
TEST_F(ConfigReaderTest, SeedsUserTunableKeysIntoTheUserFile) {
    ConfigReader* config = start(
        "<qiv-config><logs><level>3</level><rotation-size>99</rotation-size></logs>"
        "<network><port>9021</port><port2>1</port2><refresh-connection>5000</refresh-connection></network>"
        "<core><zorv-black_list>1,2</zorv-black_list><zorv-white-list>3</zorv-white-list></core></qiv-config>",
        "<qiv-config><logs><level>5</level></logs></qiv-config>");

    // An existing user value is kept; missing listed keys are added in the main file's order.
    EXPECT_EQ(root->read("config/qivconfig_user.xml"),
              "<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t</logs>\n\t<core>\n"
              "\t\t<zorv-black_list>1,2</zorv-black_list>\n\t\t<zorv-white-list>3</zorv-white-list>\n\t</core>\n"
              "\t<network>\n\t\t<port>9021</port>\n\t\t<port2>1</port2>\n\t</network>\n</qiv-config>\n\n");

    EXPECT_EQ(config->getNumericValue(P::LOG_LEVEL, false, ConfigReader::USER_VAULT), 5);
    EXPECT_EQ(config->getNumericValue(P::LOG_LEVEL, false, ConfigReader::MAIN_VAULT), 3);
    EXPECT_EQ(config->getNumericValue(P::NETWORK_PORT, false, ConfigReader::USER_VAULT), 9021);
    // Not seeded: it keeps following the main file.
    EXPECT_EQ(config->getNumericValue(P::NETWORK_REFRESH_CONNECTION, false, ConfigReader::USER_VAULT), 5000);
    EXPECT_EQ(config->getNumericValue(P::LOG_ROTATION_SIZE, false, ConfigReader::USER_VAULT), 99);

    // A later change of the main file is hidden by the seeded user value.
    root->write("config/qivconfig.xml",
                "<qiv-config><network><port>9022</port><refresh-connection>6000</refresh-connection>"
                "</network></qiv-config>");
    EXPECT_EQ(config->getNumericValue(P::NETWORK_PORT, true, ConfigReader::USER_VAULT), 9021);
    EXPECT_EQ(config->getNumericValue(P::NETWORK_REFRESH_CONNECTION, true, ConfigReader::USER_VAULT), 6000);
    EXPECT_EQ(config->getNumericValue(P::NETWORK_REFRESH_CONNECTION, false, ConfigReader::USER_VAULT), 6000)
        << "the read from the file refreshed the cache";
    // The gui vault uses neither the 9022 in the main file nor the default 9020, so the missing
    // value reads as 0.
    EXPECT_EQ(config->getNumericValue(P::NETWORK_PORT, false, ConfigReader::GUI_VAULT), 0);
}

// The order of the three reads matters: the first shows the cache as built at start, and the read
// from the file then changes what the same cached call returns.
TEST_F(ConfigReaderTest, EmptyUserElementHidesMainOnlyWhenReadFromFile) {
    ConfigReader* config = start("<qiv-config><network><endpoint>10.0.0.1</endpoint></network></qiv-config>",
                                 "<qiv-config><network><endpoint/></network></qiv-config>");
    // An element without content is not in the cache, so the main value shows...
    EXPECT_EQ(config->getStringValue(P::NETWORK_ENDPOINT, false, ConfigReader::USER_VAULT), "10.0.0.1");
    // ...but the file has it, and then the cache has it too.
    EXPECT_EQ(config->getStringValue(P::NETWORK_ENDPOINT, true, ConfigReader::USER_VAULT), "");
    EXPECT_EQ(config->getStringValue(P::NETWORK_ENDPOINT, false, ConfigReader::USER_VAULT), "");
}

TEST_F(ConfigReaderTest, WritesGoToTheChosenFile) {
    ConfigReader* config = start("<qiv-config><logs><level>3</level></logs></qiv-config>");
    EXPECT_TRUE(config->setStringValue(P::HUI_SERVER_MEDIATOR, "1", ConfigReader::USER_VAULT));
    EXPECT_EQ(config->getStringValue(P::HUI_SERVER_MEDIATOR, false, ConfigReader::USER_VAULT), "1");
    EXPECT_NE(root->read("config/qivconfig_user.xml").find("<hui_server_mediator>1</hui_server_mediator>"),
              std::string::npos);
    // The main file has no such key and there is no default for it, so an empty answer shows that
    // the write stayed in the user file.
    EXPECT_EQ(config->getStringValue(P::HUI_SERVER_MEDIATOR, true, ConfigReader::MAIN_VAULT), "");

    EXPECT_TRUE(config->setStringValue(P::LOG_LEVEL, "4", ConfigReader::USER_VAULT));
    const auto user = config->getConfig(ConfigReader::USER_VAULT);
    EXPECT_EQ(user.at("/qiv-config/logs/level"), "4");
    EXPECT_EQ(config->getConfig(ConfigReader::MAIN_VAULT).at("/qiv-config/logs/level"), "3");

    // Removing "logs" takes the level below it along, so the next read goes past the user file and
    // finds 3 again.
    EXPECT_TRUE(config->removeNode("logs", ConfigReader::USER_VAULT));
    EXPECT_EQ(config->getStringValue(P::LOG_LEVEL, true, ConfigReader::USER_VAULT), "3");
    // There is no such node left, and removing a missing node reports false.
    EXPECT_FALSE(config->removeNode("logs", ConfigReader::USER_VAULT));

    // Nothing can be written once the folder is gone, and the caller is told.
    fs::rename(root->path("config"), root->path("elsewhere"));
    EXPECT_FALSE(config->setStringValue(P::NETWORK_PORT, "1", ConfigReader::USER_VAULT));
    // The state of the disk is looked at on the call, not remembered from the start: the same
    // reader turns false while the folder is away and true once it is back.
    EXPECT_FALSE(config->isConfigured());
    fs::rename(root->path("elsewhere"), root->path("config"));
    EXPECT_TRUE(config->isConfigured());
}

TEST_F(ConfigReaderTest, MalformedFileFallsThroughToTheNext) {
    // The logs element is never closed, so the 9 inside must not be used, even though it could be
    // picked out of the text.
    const std::string broken = "<qiv-config><logs><level>9</level></qiv-config>";
    ConfigReader* config = start("<qiv-config><logs><level>4</level></logs></qiv-config>", broken);
    for (bool fromFile : {false, true}) {
        EXPECT_EQ(config->getNumericValue(P::LOG_LEVEL, fromFile, ConfigReader::USER_VAULT), 4);
        EXPECT_EQ(config->getNumericValue(P::NETWORK_PORT, fromFile, ConfigReader::USER_VAULT), 9020);
    }
    // Writing into a file that can't be parsed is refused, and the file keeps its bytes, so a
    // user's broken edit is not replaced.
    EXPECT_FALSE(config->setStringValue(P::LOG_LEVEL, "1", ConfigReader::USER_VAULT));
    EXPECT_EQ(root->read("config/qivconfig_user.xml"), broken);
}

TEST_F(ConfigReaderTest, MissingConfigFolderReadsDefaults) {
    root = std::make_unique<QivTest::FreshRoot>("");
    // The folder has to go before GetInstance(), so that the reader starts without it.
    fs::remove_all(root->path("config"));
    ConfigReader* config = ConfigReader::GetInstance();
    EXPECT_FALSE(config->isConfigured());
    EXPECT_EQ(config->getStringValue(P::LOG_LEVEL, true, ConfigReader::USER_VAULT), "3");
    EXPECT_FALSE(config->setStringValue(P::LOG_LEVEL, "1", ConfigReader::USER_VAULT));
    // Neither the start nor the refused write may create the folder again.
    EXPECT_FALSE(fs::exists(root->path("config")));
}

// A FIFO (or any other non-regular file) at the main path is no
// configuration: nothing may wait for a writer to appear on it.
TEST_F(ConfigReaderTest, FifoAtTheMainPathIsNotConfiguredAndNothingWaits) {
    root = std::make_unique<QivTest::FreshRoot>("");
    const std::string fifo = root->path("config/qivconfig.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Runs on a second thread so the test can time out: opening a FIFO for reading waits for a
    // writer, and on this thread that would hang the whole run.
    auto done = std::async(std::launch::async, [] {
        ConfigReader* config = ConfigReader::GetInstance();
        const bool configured = config->isConfigured();
        Qiv::LoggerQiv::GetInstance()->initialize("qiv_fifo");
        QIV_LOG_ERROR("nowhere");
        return configured;
    });
    // The future of std::async waits for its task when destroyed, so leaving the test while the
    // task is blocked would hang too. Opening the FIFO for both reading and writing supplies the
    // writer that lets the task finish.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the blocked open go on, so the test can end.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        // The writer stays open until the task is done, as the task may open the FIFO more than
        // once.
        done.wait();
        ::close(writer);
        FAIL() << "blocked on the FIFO";
    }
    EXPECT_FALSE(done.get());
    // Without a configuration the logger must not create a file, even for an error.
    EXPECT_TRUE(fs::is_empty(root->path("logs")));
    EXPECT_EQ(ConfigReader::GetInstance()->getStringValue(P::NETWORK_PORT, true, ConfigReader::USER_VAULT), "9020");
}

// Each thread has its own key, but all of them write the same user file. A write that lost another
// thread's change would show up as a wrong value, either right after the write or in the final
// check.
TEST_F(ConfigReaderTest, ConcurrentReadersAndWriters) {
    ConfigReader* config = start("<qiv-config><logs><level>3</level></logs></qiv-config>");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([config, t] {
            const std::string key = "workspace/slot" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(config->setStringValue(key, std::to_string(i), ConfigReader::USER_VAULT));
                // Even rounds read the file and odd ones the cache, so both must show the value
                // just written.
                EXPECT_EQ(config->getNumericValue(key, i % 2 == 0, ConfigReader::USER_VAULT), i);
                EXPECT_EQ(config->getNumericValue(P::LOG_LEVEL, false, ConfigReader::USER_VAULT), 3);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        // The loop ends at i = 19, and reading from the file proves that all four last writes
        // reached the disk.
        EXPECT_EQ(config->getNumericValue("workspace/slot" + std::to_string(t), true, ConfigReader::USER_VAULT), 19);
    }
}

}  // namespace

namespace {

// Blanks and a sign may lead, and parsing stops at the first character that is not a digit, so
// "12abc" gives 12 and text without digits gives 0. Values outside int32 give nullopt, which keeps
// them apart from a real 0; both limits are tested together with their neighbours just outside.
TEST(ConfigNumbers, LeadingNumberLikeAtoiWithRangeCheck) {
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"", 0},          {"42", 42},           {"  -7x", -7},          {"+15", 15},
        {"abc", 0},       {"12abc", 12},        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},             {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},          {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Qiv::ConfigReader::leadingNumber(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
