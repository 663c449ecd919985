/*
 * Checks how the shared libusb context is created, counted and released, and where libusb's own
 * messages go. Acquiring makes the context on first demand and adds a reference; the last release
 * destroys it, and a later acquire makes a new one. Most of this runs against the fake library,
 * whose counters show the real number of starts and live contexts. One test at the end uses the
 * real library and expects a quiet run without devices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/file/ConfigReader.h"

#include "connectors/libusb/ContextLibUSB.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "connectors/libusb/LibUSBApi.h"
#include "support/FakeLibUSB.h"
#include "support/UsbTestSupport.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The context holder is a single shared instance, so a reference left over from one test would
// carry into the next. That is why the tests release what they acquire, also in their last step.
class ContextLibUSBTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::prepareUsbLogs(); }
    void TearDown() override { EXPECT_THAT(fake.violations(), IsEmpty()); }

    Qiv::ContextLibUSB* usb() { return Qiv::ContextLibUSB::GetInstance(); }
    QivTest::FakeLibUSB fake;
};

// Walks the count 1, 2, 1, 0. Only the step to 0 frees the context, and a release at 0 logs an
// error and changes nothing.
TEST_F(ContextLibUSBTest, ReferenceCountKeepsTheContextUntilTheLastRelease) {
    QivTest::AllLogsMark mark;
    libusb_context* first = usb()->aquireCtx();
    libusb_context* second = usb()->aquireCtx();
    ASSERT_NE(first, nullptr);
    // The second demand hands out the same context without another library start.
    EXPECT_EQ(first, second);
    EXPECT_EQ(fake.inits(), 1);

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 1);
    EXPECT_THAT(mark.text(), HasSubstr("USB context won't be deleted, ref_count: 1"));

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("Context requested for fist time, creating object."));
    EXPECT_THAT(log, HasSubstr("aquireCtxRef count: 1"));
    EXPECT_THAT(log, HasSubstr("ERROR_LEVEL   ContextLibUSB.cpp"));
    EXPECT_THAT(log, HasSubstr("Instance delete try when ref_count = 0!"));

    // Made again on the next demand.
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    // The count of starts goes from 1 to 2, as the old context was really gone and not revived.
    EXPECT_EQ(fake.inits(), 2);
    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
}

TEST_F(ContextLibUSBTest, FailedStartIsRetriedOnTheNextDemand) {
    QivTest::AllLogsMark mark;
    fake.initError = LIBUSB_ERROR_OTHER;
    EXPECT_EQ(usb()->aquireCtx(), nullptr);
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("Init Error -99"));
    EXPECT_THAT(log, HasSubstr("CTX requested but it is NULL!"));

    // The failed start took no reference.
    usb()->releaseCtx();
    EXPECT_THAT(mark.text(), HasSubstr("Instance delete try when ref_count = 0!"));

    fake.initError = 0;
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    // The fake counts the failed start as well: one refused, one successful.
    EXPECT_EQ(fake.inits(), 2);
    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
}

// With USB logging off, neither a log level nor a callback is set, and the two log files are not
// even created.
TEST_F(ContextLibUSBTest, UsbLoggingOffLeavesLibusbAlone) {
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    EXPECT_THAT(fake.logLevels(), IsEmpty());
    EXPECT_EQ(fake.logCallback(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(QivTest::ScratchRoot::get().path() + "/logs/usb_err.log"));
    EXPECT_FALSE(std::filesystem::exists(QivTest::ScratchRoot::get().path() + "/logs/usb_std.log"));
    usb()->releaseCtx();
}

// Reads the whole file unchanged; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Identifies the file behind a descriptor, so a redirected stdout or stderr shows as a changed
// number. Returns 0 when fstat fails.
ino_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST_F(ContextLibUSBTest, UsbLoggingOnSendsLibusbMessagesToItsFilesAndLeavesTheConsole) {
    const std::string root = QivTest::ScratchRoot::get().path();
    std::ofstream(root + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t\t<usb>1</usb>\n\t</logs>\n"
           "</qiv-config>\n";
    auto* config = Qiv::ConfigReader::GetInstance();
    // Without a reader that picks up the file just written, logging would stay off and the checks
    // below would fail for an unrelated reason.
    if (config->getNumericValue("logs/usb", true, Qiv::ConfigReader::USER_VAULT) != 1) {
        GTEST_SKIP() << "the configuration reader does not read files yet";
    }
    // Text written beforehand shows that the error log is appended to and not truncated.
    std::ofstream(root + "/logs/usb_err.log") << "kept\n";
    // Taken before the context exists, for comparison once logging has been set up.
    const ino_t out = inodeOf(1);
    const ino_t err = inodeOf(2);

    ASSERT_NE(usb()->aquireCtx(), nullptr);
    EXPECT_EQ(inodeOf(1), out);
    EXPECT_EQ(inodeOf(2), err);
    EXPECT_THAT(fake.logLevels(), ::testing::ElementsAre(LIBUSB_LOG_LEVEL_DEBUG));
    libusb_log_cb callback = fake.logCallback();
    ASSERT_NE(callback, nullptr);
    // Calls the installed callback directly, as libusb would. Errors and warnings belong in
    // usb_err.log, debug output in usb_std.log.
    callback(nullptr, LIBUSB_LOG_LEVEL_ERROR, "libusb: error [op] broken\n");
    callback(nullptr, LIBUSB_LOG_LEVEL_WARNING, "libusb: warning [op] odd\n");
    callback(nullptr, LIBUSB_LOG_LEVEL_DEBUG, "libusb: debug [op] chatter\n");
    usb()->releaseCtx();

    EXPECT_EQ(readFile(root + "/logs/usb_err.log"),
              "kept\nlibusb: error [op] broken\nlibusb: warning [op] odd\n");
    EXPECT_EQ(readFile(root + "/logs/usb_std.log"), "libusb: debug [op] chatter\n");
}

TEST_F(ContextLibUSBTest, FactoryHoldsOneReferenceAndGivesItBackWhenForgotten) {
    QivTest::AllLogsMark mark;
    {
        Qiv::InterfaceLibUSBFactory factory;
        factory.initialize();
        // The repeated initialize must not take a second reference: the destructor gives back one,
        // and the context would then outlive the block.
        factory.initialize();
        EXPECT_EQ(fake.liveContexts(), 1);
    }
    EXPECT_EQ(fake.liveContexts(), 0);
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("Factory is at dtor, but destroy hansn't been called!"));
    // The opposite mistake, giving back more than was taken, would leave this message in the log.
    EXPECT_THAT(log, Not(HasSubstr("Instance delete try when ref_count = 0!")));

    Qiv::InterfaceLibUSBFactory unused;
    // A factory that was never initialised has no context, so create returns an empty list and
    // logs why.
    EXPECT_TRUE(unused.create(Qiv::InterfaceLibUSBFactory::normalModeTable(), {}).empty());
    EXPECT_THAT(mark.text(),
                HasSubstr("Main USB context is unavaible, can't create usb connection!"));
}

// The real library on a machine without a USB bus: starts, finds nothing, and
// says nothing alarming.
TEST(ContextLibUSBReal, StartsAndEnumeratesNothingWithoutErrors) {
    QivTest::prepareUsbLogs();
    QivTest::AllLogsMark mark;
    Qiv::InterfaceLibUSBFactory factory;
    factory.initialize();
    const auto opened = factory.createDefault();
    const auto boot = factory.createDefaultBoot({});
    factory.destroy();
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(boot.empty());
    // The log is read after destroy, so a warning or error during shutdown fails the test as well.
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("Context requested for fist time, creating object."));
    EXPECT_THAT(log, HasSubstr("InterfaceLibUSBFactory::create. OUT"));
    EXPECT_THAT(log, Not(HasSubstr("ERROR_LEVEL")));
    EXPECT_THAT(log, Not(HasSubstr("WARNING_LEVEL")));
}

}  // namespace
