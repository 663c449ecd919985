/*
 * Drives the bulk connector against a fake libusb, from opening a device to closing it under load.
 * The fixture adds three fake units, lets the interface factory open them, and hands one device at
 * a time to a connector, which then owns it. Outgoing frames are picked apart by the type in their
 * second byte, and scripted transfer outcomes decide what send and receive report. A lost link
 * leaves send or receive as an exception, which lostText turns into a text, with an empty text
 * meaning nothing was lost. Teardown closes connectors before devices and the factory, then checks
 * that nothing stayed open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

#include "connectors/libusb/ConLibUSBBulk.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "proxy/QivExceptions.h"
#include "support/FakeLibUSB.h"
#include "support/UsbTestSupport.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Outcome = QivTest::FakeLibUSB::Outcome;
using QivTest::lostText;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Bit 7 of a USB endpoint address gives the direction: 0x06 and 0x08 go out to the device, 0x85
// comes in. The connectors below are initialised with 133 and 6, which are kIn (0x85 = 133) and
// kOut in decimal.
constexpr unsigned char kOut = 0x06;
constexpr unsigned char kAudioOut = 0x08;
constexpr unsigned char kIn = 0x85;

// Builds a frame whose bytes count up from 0, so a shifted or shortened copy shows in a
// comparison. Byte 1 is overwritten with the type; frame(40, 12) starts 0, 12, 2, 3. A frame of
// one byte or less carries no type.
std::shared_ptr<char> frame(uint32_t length, uint8_t type) {
    // The array deleter is needed because shared_ptr<char> would otherwise call plain delete on
    // memory from new[].
    std::shared_ptr<char> bytes(new char[length], std::default_delete<char[]>());
    for (uint32_t i = 0; i < length; ++i) bytes.get()[i] = static_cast<char>(i);
    if (length > 1) bytes.get()[1] = static_cast<char>(type);
    return bytes;
}

class ConLibUSBBulkTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::prepareUsbLogs();
        const auto& row = Qiv::InterfaceLibUSBFactory::normalModeTable().at(0);
        const auto vid = static_cast<uint16_t>(row.vendorId);
        const auto pid = static_cast<uint16_t>(row.productId);
        // The units share vendor and product id; the name decides role and transfer sizes, and the
        // address keeps their ids apart. Tests rely on the order: index 0 is the master, 1 an
        // ordinary unit with 1300-byte reads, 2 a unit with 256-byte reads.
        fake.addDevice(vid, pid, "_vardo", 1);
        fake.addDevice(vid, pid, "vxUlvex", 2);
        fake.addDevice(vid, pid, "_pesk", 3);
        factory.initialize();
        devices = factory.createDefault();
        ASSERT_EQ(devices.size(), 3u);
    }

    void TearDown() override {
        // Connectors go first because each owns the device it was given. Closing twice is allowed,
        // so a test may already have closed its own.
        for (auto& connector : connectors) connector->closeConnection();
        connectors.clear();
        for (Qiv::InterfaceLibUSB* device : devices) {
            // An entry is null once a connector has taken the device; what is left here was never
            // handed over and has to be destroyed and deleted by the fixture.
            if (device) {
                device->destroy();
                delete device;
            }
        }
        factory.destroy();
        EXPECT_THAT(fake.violations(), IsEmpty());
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(fake.transfersOutstanding(), 0);
        EXPECT_EQ(fake.liveContexts(), 0);
    }

    // A connector over device i, as the connector factory makes it.
    std::shared_ptr<Qiv::IConnector> connect(size_t i) {
        auto connector = std::make_shared<Qiv::ConLibUSBBulk>();
        // On a refused initialize the device stays in the list, so teardown still frees it.
        if (!connector->initialize(devices[i], 133, 6)) return nullptr;
        devices[i] = nullptr;  // the connector owns it now
        connectors.push_back(connector);
        return connector;
    }

    QivTest::FakeLibUSB fake;
    Qiv::InterfaceLibUSBFactory factory;
    std::vector<Qiv::InterfaceLibUSB*> devices;
    std::vector<std::shared_ptr<Qiv::IConnector>> connectors;
};

TEST_F(ConLibUSBBulkTest, IdentityAndOneConnectorPerDevice) {
    const std::string deviceId = devices[1]->getId();
    // Kept as a raw pointer because connect() clears the list entry, and the second connector
    // needs the same device to be refused.
    Qiv::InterfaceLibUSB* device = devices[1];
    auto connector = connect(1);
    ASSERT_TRUE(connector);
    // The connector id is the device id followed by both endpoint numbers in decimal, "133" and
    // "6", with no separator.
    EXPECT_EQ(connector->getId(), deviceId + "1336");
    EXPECT_TRUE(Qiv::ConLibUSB::exists(connector->getId()));
    EXPECT_FALSE(connector->isHeartbeatActive());
    EXPECT_EQ(connector->getReceiveMaxSize(), 1300u);

    QivTest::AllLogsMark mark;
    Qiv::ConLibUSBBulk second;
    EXPECT_FALSE(second.initialize(device, 133, 6));
    EXPECT_THAT(mark.text(), HasSubstr("Connection to endpoint: " + deviceId +
                                        "1336 already exists, check others..."));

    const int handles = fake.openHandles();
    EXPECT_TRUE(connector->closeConnection());
    EXPECT_EQ(fake.openHandles(), handles - 1);
    // Closing removes the connector's id and the device's id, so the unit can be opened again.
    EXPECT_FALSE(Qiv::ConLibUSB::exists(deviceId + "1336"));
    EXPECT_FALSE(Qiv::ConLibUSB::exists(deviceId));
    EXPECT_TRUE(connector->closeConnection());
}

// Type 12 goes to the audio endpoint without its leading bytes, 15 for the master and 16 for
// another unit; types 1 and 13 go whole to the normal endpoint. Both send forms must behave alike.
TEST_F(ConLibUSBBulkTest, AudioFramesGoShortenedToTheirEndpointAndOthersWhole) {
    struct Case {
        size_t device;  // 0 is the master
        uint8_t type;
        bool shared;  // which send form
        unsigned char endpoint;
        uint32_t skipped;
    };
    const Case cases[] = {
        {0, 12, true, kAudioOut, 15}, {1, 12, false, kAudioOut, 16}, {0, 1, true, kOut, 0},
        {1, 13, false, kOut, 0},      {0, 15, false, kAudioOut, 15},  // exactly the skipped bytes
    };
    auto master = connect(0);
    auto other = connect(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << " type " << int(c.type));
        // A type of 15 in the table is only a marker: it stands for a type 12 frame of 15 bytes.
        // On the master that leaves 15 - 15 = 0 bytes, which is still sent as an empty transfer.
        // The other cases use 40 bytes, so audio arrives as 25 or 24.
        const uint32_t length = c.type == 15 ? 15 : 40;
        const uint8_t type = c.type == 15 ? 12 : c.type;
        auto bytes = frame(length, type);
        auto& connector = c.device == 0 ? master : other;
        const size_t before = fake.sent().size();
        EXPECT_TRUE(c.shared ? connector->send(length, bytes) : connector->send(length, bytes.get()));
        const auto sent = fake.sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().endpoint, c.endpoint);
        EXPECT_EQ(sent.back().timeout, 100u);
        const auto* start = reinterpret_cast<const uint8_t*>(bytes.get()) + c.skipped;
        EXPECT_THAT(sent.back().bytes,
                    ElementsAreArray(std::vector<uint8_t>(start, start + length - c.skipped)));
    }
}

TEST_F(ConLibUSBBulkTest, AudioFramesShorterThanTheSkippedBytesAreRefused) {
    auto master = connect(0);
    auto other = connect(1);
    QivTest::AllLogsMark mark;
    // Each length is one byte under what that unit skips, 14 against 15 and 15 against 16.
    // Subtracting anyway would wrap the unsigned length to a huge value.
    EXPECT_FALSE(master->send(14, frame(14, 12)));
    EXPECT_FALSE(other->send(15, frame(15, 12)));
    // A bare nullptr picks the raw pointer form of send, since that conversion ranks above
    // building a shared_ptr.
    EXPECT_FALSE(other->send(13, nullptr));
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(fake.submits(), 0);
    EXPECT_THAT(mark.text(), HasSubstr("Audio frame refused, size: 14"));
    // A refused frame is no short write: ten of them end nothing.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(lostText([&] { master->send(3, frame(3, 12)); }), "");
    }
}

// The limit is ten short writes in a row, counted per connector. The tenth throws, a complete
// write sets the count back to zero, and so does reaching the limit.
TEST_F(ConLibUSBBulkTest, ShortWriteLimitEndsOnlyTheFaultyUnit) {
    auto faulty = connect(0);
    auto healthy = connect(1);
    const auto shortWrite = [&](std::shared_ptr<Qiv::IConnector>& connector) {
        // The transfer completes but reports 2 bytes moved out of 20, which makes send return
        // false. When the limit throws instead, the inner expectation is never evaluated.
        fake.script(kOut, {Outcome::Complete, {}, 2});
        return lostText([&] { EXPECT_FALSE(connector->send(20, frame(20, 1))); });
    };

    QivTest::AllLogsMark mark;
    // Interleaving gives 18 short writes in all; a count shared by both connectors would end a
    // link on the tenth, inside this loop.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(shortWrite(faulty), "");
        EXPECT_EQ(shortWrite(healthy), "");
    }
    EXPECT_THAT(mark.text(), HasSubstr("LIbUSB: Write Error, send data: 2 different then expected: 20"));
    EXPECT_EQ(shortWrite(faulty), "connection_lost: Send ERROR - transfer failed too many times!");

    // The healthy unit's own count goes on; a complete write starts it again.
    EXPECT_TRUE(healthy->send(20, frame(20, 1)));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(shortWrite(healthy), "");

    // The count that fired starts again.
    EXPECT_EQ(shortWrite(faulty), "");
}

TEST_F(ConLibUSBBulkTest, ReceiveReportsEmptyAndFullReads) {
    auto connector = connect(2);  // "_pesk": 256 to receive
    ASSERT_EQ(connector->getReceiveMaxSize(), 256u);
    std::vector<char> buffer(connector->getReceiveMaxSize());

    fake.script(kIn, {Outcome::Complete, {1, 2, 3, 4, 5}});
    EXPECT_EQ(connector->receive(buffer.size(), buffer.data()), 5u);

    QivTest::AllLogsMark mark;
    // A completed transfer without data is logged as an error but returns 0 and keeps the link.
    fake.script(kIn, {Outcome::Complete, {}});
    EXPECT_EQ(connector->receive(buffer.size(), buffer.data()), 0u);
    EXPECT_THAT(mark.text(), HasSubstr("LIbUSB: READ Error, no data received."));

    // A read that fills the whole 256 bytes still returns its length; only the log remarks on it.
    fake.script(kIn, {Outcome::Complete, std::vector<uint8_t>(256, 7)});
    EXPECT_EQ(connector->receive(buffer.size(), buffer.data()), 256u);
    EXPECT_THAT(mark.text(), HasSubstr("Received size <= MAX => connection was broken, or some "
                                        "other problem occurs: 256"));
}

TEST_F(ConLibUSBBulkTest, CloseWakesBlockedReceiveAndEndsSending) {
    auto connector = connect(1);
    std::string lost;
    Clock::time_point woke;
    std::thread receiverThread([&] {
        std::vector<char> buffer(connector->getReceiveMaxSize());
        lost = lostText([&] {
            // The loop has no exit of its own: only the exception thrown when the link is lost
            // ends it.
            for (;;) connector->receive(buffer.size(), buffer.data());
        });
        woke = Clock::now();
    });
    // Closing before the read is submitted would give the "flagged as disabled" text instead of a
    // cancelled transfer, so the test waits until the read is pending.
    ASSERT_TRUE(fake.waitForPending(kIn, 2s));
    const auto closing = Clock::now();
    EXPECT_TRUE(connector->closeConnection());
    // The join comes before lost and woke are read, as the thread writes both without a lock.
    receiverThread.join();
    EXPECT_EQ(lost, "connection_lost: LIBUSB_TRANSFER_CANCELLED");
    EXPECT_LT(woke - closing, 100ms);
    // Types 1 and 12 go through separate sender objects, SENDER and SENDER BIG, and the close has
    // to disable both.
    EXPECT_THAT(lostText([&] { connector->send(20, frame(20, 1)); }), HasSubstr("SENDER connection flagged as disabled"));
    EXPECT_THAT(lostText([&] { connector->send(20, frame(20, 12)); }),
                HasSubstr("SENDER BIG connection flagged as disabled"));
}

// Both threads of a connection at work while it is closed.
TEST_F(ConLibUSBBulkTest, SendingAndReceivingThreadsMeetACloseSafely) {
    auto connector = connect(0);
    std::atomic<int> received{0};
    std::atomic<int> sent{0};
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            // The wait is cut into 5 ms slices so that the feeder notices the cleared flag even
            // when no read is pending any more.
            if (fake.waitForPending(kIn, 5ms)) fake.deliver(kIn, {Outcome::Complete, {1, 2, 3, 4}});
        }
    });
    std::thread receiverThread([&] {
        std::vector<char> buffer(connector->getReceiveMaxSize());
        lostText([&] {
            for (;;) {
                if (connector->receive(buffer.size(), buffer.data()) == 4) ++received;
            }
        });
    });
    std::thread senderThread([&] {
        lostText([&] {
            for (int i = 0;; ++i) {
                // Alternating types keeps both senders busy, so the close can meet either one in
                // the middle of a transfer.
                connector->send(30, frame(30, i % 2 ? 12 : 1));
                ++sent;
            }
        });
    });
    while (received < 20 || sent < 20) std::this_thread::sleep_for(1ms);
    // By now both threads have finished at least 20 rounds, so the close hits running traffic and
    // not their start.
    EXPECT_TRUE(connector->closeConnection());
    receiverThread.join();
    senderThread.join();
    feeding = false;
    feeder.join();
}

// The connector factory's terminate closes the connector that create is
// initialising, from another thread. A close that comes first leaves the
// connector closed: it takes neither the device nor the id.
TEST_F(ConLibUSBBulkTest, ConnectorClosedBeforeItsInitializeTakesNoDevice) {
    const std::string id = Qiv::ConLibUSB::createId(devices[0]->getId(), 133, 6);
    Qiv::ConLibUSBBulk connector;
    EXPECT_TRUE(connector.closeConnection());
    // The entry in devices is left in place, so teardown frees the device after the refusal.
    EXPECT_FALSE(connector.initialize(devices[0], 133, 6));  // the device stays ours
    EXPECT_FALSE(Qiv::ConLibUSB::exists(id));
}

}  // namespace
