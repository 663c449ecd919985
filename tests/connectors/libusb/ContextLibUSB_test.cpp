#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/libusb/ContextLibUSB.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "connectors/libusb/LibUSBApi.h"
#include "support/FakeLibUSB.h"
#include "support/UsbTestSupport.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class ContextLibUSBTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::prepareUsbLogs(); }
    void TearDown() override { EXPECT_THAT(fake.violations(), IsEmpty()); }

    Qiv::ContextLibUSB* usb() { return Qiv::ContextLibUSB::GetInstance(); }
    QivTest::FakeLibUSB fake;
};

TEST_F(ContextLibUSBTest, ReferenceCountKeepsTheContextUntilTheLastRelease) {
    QivTest::AllLogsMark mark;
    libusb_context* first = usb()->aquireCtx();
    libusb_context* second = usb()->aquireCtx();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(fake.inits(), 1);

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 1);
    EXPECT_THAT(mark.since(), HasSubstr("USB context won't be deleted, ref_count: 1"));

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);

    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
    const std::string log = mark.since();
    EXPECT_THAT(log, HasSubstr("Context requested for fist time, creating object."));
    EXPECT_THAT(log, HasSubstr("aquireCtxRef count: 1"));
    EXPECT_THAT(log, HasSubstr("ERROR_LEVEL   ContextLibUSB.cpp"));
    EXPECT_THAT(log, HasSubstr("Instance delete try when ref_count = 0!"));

    // Made again on the next demand.
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    EXPECT_EQ(fake.inits(), 2);
    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
}

TEST_F(ContextLibUSBTest, FailedStartIsRetriedOnTheNextDemand) {
    QivTest::AllLogsMark mark;
    fake.initError = LIBUSB_ERROR_OTHER;
    EXPECT_EQ(usb()->aquireCtx(), nullptr);
    const std::string log = mark.since();
    EXPECT_THAT(log, HasSubstr("Init Error -99"));
    EXPECT_THAT(log, HasSubstr("CTX requested but it is NULL!"));

    // The failed start took no reference.
    usb()->releaseCtx();
    EXPECT_THAT(mark.since(), HasSubstr("Instance delete try when ref_count = 0!"));

    fake.initError = 0;
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    EXPECT_EQ(fake.inits(), 2);
    usb()->releaseCtx();
    EXPECT_EQ(fake.liveContexts(), 0);
}

TEST_F(ContextLibUSBTest, UsbLoggingOffLeavesLibusbAlone) {
    ASSERT_NE(usb()->aquireCtx(), nullptr);
    EXPECT_THAT(fake.logLevels(), IsEmpty());
    EXPECT_EQ(fake.logCallback(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(QivTest::ScratchRoot::get().path() + "/logs/usb_err.log"));
    EXPECT_FALSE(std::filesystem::exists(QivTest::ScratchRoot::get().path() + "/logs/usb_std.log"));
    usb()->releaseCtx();
}

TEST_F(ContextLibUSBTest, FactoryHoldsOneReferenceAndGivesItBackWhenForgotten) {
    QivTest::AllLogsMark mark;
    {
        Qiv::InterfaceLibUSBFactory factory;
        factory.initialize();
        factory.initialize();
        EXPECT_EQ(fake.liveContexts(), 1);
    }
    EXPECT_EQ(fake.liveContexts(), 0);
    const std::string log = mark.since();
    EXPECT_THAT(log, HasSubstr("Factory is at dtor, but destroy hansn't been called!"));
    EXPECT_THAT(log, Not(HasSubstr("Instance delete try when ref_count = 0!")));

    Qiv::InterfaceLibUSBFactory unused;
    EXPECT_TRUE(unused.create(Qiv::InterfaceLibUSBFactory::normalModeTable(), {}).empty());
    EXPECT_THAT(mark.since(),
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
    const std::string log = mark.since();
    EXPECT_THAT(log, HasSubstr("Context requested for fist time, creating object."));
    EXPECT_THAT(log, HasSubstr("InterfaceLibUSBFactory::create. OUT"));
    EXPECT_THAT(log, Not(HasSubstr("ERROR_LEVEL")));
    EXPECT_THAT(log, Not(HasSubstr("WARNING_LEVEL")));
}

}  // namespace
