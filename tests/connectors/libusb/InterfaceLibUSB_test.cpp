/*
 * Covers finding, opening and closing USB devices through the interface factory, with a fake
 * libusb underneath. A scan matches vendor and product ids against a table, checks the product
 * name, claims an interface and sets the alternate setting; the result is an open device
 * registered under an id built from those values. That id list is what keeps later scans from
 * opening the same unit twice. The tests inject a failure at each of these steps and check that
 * handle, claim, context and device list are given back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "connectors/libusb/InterfaceLibUSB.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "support/FakeLibUSB.h"
#include "support/UsbTestSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Qiv::InterfaceLibUSB;
using Qiv::InterfaceLibUSBFactory;

namespace {

// Test devices take their ids from the table itself, so they match whatever it holds; at() throws
// if the row is missing.
const InterfaceLibUSBFactory::InterfaceUSBInfo& row(size_t i) {
    return InterfaceLibUSBFactory::normalModeTable().at(i);
}

// The table fields are cut to 16 bits, the width of these ids in a USB device descriptor.
uint16_t vid(size_t i) { return static_cast<uint16_t>(row(i).vendorId); }
uint16_t pid(size_t i) { return static_cast<uint16_t>(row(i).productId); }

// Id of a device opened in normal mode: vendor, product, interface, alternate setting 1, address,
// all in decimal. normalId(0, 0, 7) therefore ends in "/0/1/7/".
std::string normalId(size_t i, uint32_t interface, uint8_t address) {
    return std::to_string(row(i).vendorId) + "/" + std::to_string(row(i).productId) + "/" +
           std::to_string(interface) + "/1/" + std::to_string(address) + "/";
}

class InterfaceLibUSBTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::prepareUsbLogs();
        factory.initialize();
    }

    void TearDown() override {
        // Destroy closes the device and removes its id; delete alone is left for the memory. A
        // test that deletes devices itself must clear this list first, or they would be freed
        // twice.
        for (InterfaceLibUSB* device : opened) {
            device->destroy();
            delete device;
        }
        factory.destroy();
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(fake.claimedInterfaces(), 0);
        // A context reference kept by some device would show here, because the context would
        // survive the factory's own release.
        EXPECT_EQ(fake.liveContexts(), 0);
        EXPECT_EQ(fake.listsOutstanding(), 0);
        EXPECT_THAT(fake.violations(), IsEmpty());
    }

    // Runs a normal-mode scan and remembers the devices for teardown, while the caller sees only
    // those found this time.
    std::vector<InterfaceLibUSB*> scan() {
        auto found = factory.createDefault();
        opened.insert(opened.end(), found.begin(), found.end());
        return found;
    }

    QivTest::FakeLibUSB fake;
    InterfaceLibUSBFactory factory;
    std::vector<InterfaceLibUSB*> opened;
};

TEST_F(InterfaceLibUSBTest, MatchingDevicesOpenOnceAndAreLeftAloneByLaterScans) {
    fake.addDevice(vid(0), pid(0), "vxUlvex", 7);
    fake.addDevice(0x0001, 0x0002, "vxUlvex", 8);  // ids not in the table
    fake.addDevice(vid(1), pid(1), "_selmic", 9);

    const auto first = scan();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->getId(), normalId(0, 0, 7));
    EXPECT_EQ(first[1]->getId(), normalId(1, 0, 9));
    EXPECT_TRUE(InterfaceLibUSB::exists(first[0]->getId()));
    EXPECT_TRUE(InterfaceLibUSB::exists(first[1]->getId()));
    EXPECT_THAT(fake.claimedOn(7), ElementsAre(0));
    // Two opens for three devices: the unit with foreign ids is ruled out by its descriptor,
    // without being opened.
    EXPECT_EQ(fake.opens(), 2);

    QivTest::AllLogsMark mark;
    EXPECT_TRUE(scan().empty());
    // Units already in use are recognised by id before any open, so the count stays at 2.
    EXPECT_EQ(fake.opens(), 2);
    EXPECT_THAT(mark.text(), Not(HasSubstr("InterfaceLibUSB::initialize()")));

    // Closed devices drop out of the id list and are found again.
    for (InterfaceLibUSB* device : opened) {
        EXPECT_TRUE(device->destroy());
        EXPECT_FALSE(InterfaceLibUSB::exists(device->getId()));
        delete device;
    }
    opened.clear();
    EXPECT_EQ(scan().size(), 2u);
}

// Only the exact names "vxUlvex" and "_vardo" get 1300 bytes throughout, and only "_vardo" is the
// master. A longer name such as "_vardoUSB" passes the name check but gets the sizes 128, 256 and
// 528.
TEST_F(InterfaceLibUSBTest, ProductNameGivesTransferSizesAndMasterRole) {
    struct Case {
        const char* name;
        uint32_t send, receive, audio;
        bool master;
    };
    const Case cases[] = {
        {"vxUlvex", 1300, 1300, 1300, false},
        {"_vardo", 1300, 1300, 1300, true},
        {"_vardoUSB", 128, 256, 528, false},  // accepted through the "_vardo" prefix
        {"_pesk", 128, 256, 528, false},
    };
    uint8_t address = 10;
    for (const Case& c : cases) {
        // The address is part of the id; with a repeated one, a later unit would be taken for one
        // already open.
        fake.addDevice(vid(0), pid(0), c.name, address++);
    }
    const auto found = scan();
    ASSERT_EQ(found.size(), std::size(cases));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(found[i]->getProductName(), cases[i].name);
        EXPECT_EQ(found[i]->getSendMaxSize(), cases[i].send);
        EXPECT_EQ(found[i]->getReceiveMaxSize(), cases[i].receive);
        EXPECT_EQ(found[i]->getSendAudioMaxSize(), cases[i].audio);
        EXPECT_EQ(found[i]->isMaster(), cases[i].master);
        EXPECT_NE(found[i]->getHandle(), nullptr);
    }
}

TEST_F(InterfaceLibUSBTest, UnreadableNameAtTheSizeStepOpensWithDefaults) {
    QivTest::FakeUsbDevice& device = fake.addDevice(vid(0), pid(0), "_vardo", 3);
    // The results are used up in order, one per read of the name: the first read succeeds, the
    // second fails.
    device.stringResults = {0, LIBUSB_ERROR_IO};  // name check passes, size step fails
    QivTest::AllLogsMark mark;
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getSendMaxSize(), 1300u);
    EXPECT_EQ(found[0]->getReceiveMaxSize(), 1300u);
    EXPECT_EQ(found[0]->getSendAudioMaxSize(), 1300u);
    // The unit is named "_vardo", yet without a readable name it is not treated as master, and the
    // sizes fall back to 1300.
    EXPECT_FALSE(found[0]->isMaster());
    EXPECT_EQ(found[0]->getProductName(), "");
    EXPECT_THAT(mark.text(), HasSubstr("Cannot get Product name: -1. Try to establish connection "
                                        "anyway...Setting default values."));
}

TEST_F(InterfaceLibUSBTest, ProductNameIsLoggedEscaped) {
    fake.addDevice(vid(0), pid(0), "other\n16/12/2026 12:00:45.374755 ERROR_LEVEL   forged", 6);
    QivTest::AllLogsMark mark;
    EXPECT_TRUE(scan().empty());
    const std::string log = mark.text();
    // The expected text holds a backslash and the letter n, not a line break. Written raw, the
    // break would let a device name start a log line of its own.
    EXPECT_THAT(log, HasSubstr("There is no matching configuration to other\\n16/12/2026 12:00:45.374755 "
                               "ERROR_LEVEL   forged."));
    EXPECT_EQ(log.find("\n16/12/2026 12:00:45.374755"), std::string::npos) << log;
}

// Each failure on the way to an open device logs its line and gives back all
// it took.
TEST_F(InterfaceLibUSBTest, FailureAtEachStepReleasesEverything) {
    struct Case {
        const char* step;
        std::function<void(QivTest::FakeUsbDevice&)> inject;
        std::vector<std::string> lines;
    };
    // The cases follow the order of opening, so each gets through the steps before its own. The
    // claim case refuses interfaces 0 and 1, since a refusal of 0 alone falls back to 1.
    const std::vector<Case> cases = {
        {"open", [](auto& d) { d.openError = LIBUSB_ERROR_ACCESS; },
         {"Cannot open device, VID: " + std::to_string(vid(0)) + ", PID: " + std::to_string(pid(0)) +
          " reason: LIBUSB_ERROR_ACCESS"}},
        {"config descriptor", [](auto& d) { d.configError = LIBUSB_ERROR_IO; },
         {"Can't get config!", "Error during information PRINT!"}},
        {"product name", [](auto& d) { d.productName = "otherUnit"; },
         {"There is no matching configuration to otherUnit.",
          "Product name didn't match, connect scenario won't be performed."}},
        {"string descriptor", [](auto& d) { d.stringResults = {LIBUSB_ERROR_PIPE}; },
         {"Cannot get Product name: -9.",
          "Product name didn't match, connect scenario won't be performed."}},
        {"claim", [](auto& d) { d.claimError = {{0, LIBUSB_ERROR_BUSY}, {1, LIBUSB_ERROR_BUSY}}; },
         {"Cannot Claim Interface: 0", "Try to Claim next interface 0",
          "Cannot Claim Second Interface: 1"}},
        {"alternate setting", [](auto& d) { d.altSettingError = LIBUSB_ERROR_IO; },
         {"Cannot change alt settings to: 1 , problem: -1", "Released Interface, closing device.",
          "Device closed."}},
    };
    uint8_t address = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        QivTest::FakeUsbDevice& device = fake.addDevice(vid(0), pid(0), "vxUlvex", address++);
        // The failure has to be set before the scan, as the scan does the opening.
        c.inject(device);
        QivTest::AllLogsMark mark;
        EXPECT_TRUE(scan().empty());
        const std::string log = mark.text();
        for (const std::string& line : c.lines) {
            EXPECT_THAT(log, HasSubstr(line));
        }
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(fake.claimedInterfaces(), 0);
        EXPECT_EQ(fake.liveContexts(), 1);  // the factory's own
        // The device stays unused, so it does not disturb the next case.
        device.vendorId = 0;
    }
}

TEST_F(InterfaceLibUSBTest, ClaimFallbackIsRecordedAndNotReopened) {
    QivTest::FakeUsbDevice& device = fake.addDevice(vid(0), pid(0), "vxUlvex", 5);
    // Only interface 0 is refused, so the claim moves on to interface 1 and the id ends in
    // "/1/1/5/".
    device.claimError = {{0, LIBUSB_ERROR_BUSY}};
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getId(), normalId(0, 1, 5));
    EXPECT_THAT(fake.claimedOn(5), ElementsAre(1));

    // The rescan must find the unit under its interface 1 id as well; looking for interface 0
    // alone would open it a second time.
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(fake.opens(), 1);
}

TEST_F(InterfaceLibUSBTest, KernelDriverIsDetached) {
    fake.addDevice(vid(0), pid(0), "vxUlvex", 4).kernelDriverActive = true;
    QivTest::AllLogsMark mark;
    ASSERT_EQ(scan().size(), 1u);
    EXPECT_EQ(fake.detaches(), 1);
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("Kernel Driver Active"));
    EXPECT_THAT(log, HasSubstr("Kernel Driver Detached!"));
}

// An empty name list switches the name check off. Boot mode also leaves the alternate setting
// alone, which gives a 0 in the id where normal mode has 1.
TEST_F(InterfaceLibUSBTest, BootScanWithoutNamesTakesAnyNameAndKeepsTheDefaultSetting) {
    fake.addDevice(vid(1), pid(1), "somethingElse", 6);
    auto found = factory.createDefaultBoot({});
    // scan() covers normal mode only, so these devices are added by hand for teardown.
    opened.insert(opened.end(), found.begin(), found.end());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getId(), std::to_string(vid(1)) + "/" + std::to_string(pid(1)) + "/0/0/6/");
    EXPECT_EQ(fake.altSettingCalls(), 0);

    // The normal-mode identifier differs, so a normal scan may open it too.
    EXPECT_FALSE(InterfaceLibUSB::exists(normalId(1, 0, 6)));
}

// A release error makes destroy return false, but the steps after it still run: the handle is
// closed and the id removed.
TEST_F(InterfaceLibUSBTest, FailedReleaseStillClosesAndForgetsTheDevice) {
    QivTest::FakeUsbDevice& device = fake.addDevice(vid(0), pid(0), "vxUlvex", 2);
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    // This test deletes the device itself, so teardown must not see it.
    opened.clear();
    const std::string id = found[0]->getId();

    device.releaseError = LIBUSB_ERROR_IO;
    QivTest::AllLogsMark mark;
    EXPECT_FALSE(found[0]->destroy());
    EXPECT_THAT(mark.text(), HasSubstr("Cannot Release Interface: LIBUSB_ERROR_IO"));
    EXPECT_EQ(fake.openHandles(), 0);
    EXPECT_EQ(fake.liveContexts(), 1);
    EXPECT_FALSE(InterfaceLibUSB::exists(id));

    // A second destroy gives back nothing more.
    EXPECT_TRUE(found[0]->destroy());
    // Giving back a reference twice would use up the factory's own and bring this to 0.
    EXPECT_EQ(fake.liveContexts(), 1);
    EXPECT_EQ(found[0]->getHandle(), nullptr);
    EXPECT_THAT(mark.text(),
                HasSubstr("USB interface: There is no handle to return. Interface not initialized!"));
    delete found[0];
}

TEST_F(InterfaceLibUSBTest, EnumerationFailureGivesNothing) {
    fake.listError = LIBUSB_ERROR_NO_MEM;
    QivTest::AllLogsMark mark;
    // No device list was obtained here, and teardown checks that none is counted as outstanding.
    EXPECT_TRUE(scan().empty());
    EXPECT_THAT(mark.text(), HasSubstr("LIBUSB: Get Device Error"));
}

}  // namespace
