/*
 * Exercises a single bulk transfer object: submit, wait for the end, translate the outcome, and
 * close from another thread. Some outcomes return a byte count and leave the object usable; others
 * throw and disable it, after which a transfer is refused before it reaches the library. Close
 * cancels a transfer in flight and also has to work before submission, on an unused object and
 * after normal use. The fake library scripts the outcomes, and its counters show what was
 * submitted, cancelled or cleared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "connectors/libusb/LIBUSBTransferBulk.h"
#include "proxy/QivExceptions.h"
#include "support/FakeLibUSB.h"
#include "support/UsbTestSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Outcome = QivTest::FakeLibUSB::Outcome;
using QivTest::lostText;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr unsigned char kOut = 0x06;
constexpr unsigned char kIn = 0x85;

// Opens one fake unit through the factory and passes it to the transfer objects, which use the
// device without owning it.
class LIBUSBTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::prepareUsbLogs();
        const auto& row = Qiv::InterfaceLibUSBFactory::normalModeTable().at(0);
        unit = &fake.addDevice(static_cast<uint16_t>(row.vendorId),
                               static_cast<uint16_t>(row.productId), "vxUlvex", 1);
        factory.initialize();
        auto found = factory.createDefault();
        ASSERT_EQ(found.size(), 1u);
        device = found[0];
    }

    void TearDown() override {
        // Null when SetUp stopped at its assertion, as teardown runs even then.
        if (device) {
            device->destroy();
            delete device;
        }
        factory.destroy();
        EXPECT_THAT(fake.violations(), IsEmpty());
        EXPECT_EQ(fake.transfersOutstanding(), 0);
        EXPECT_EQ(fake.openHandles(), 0);
    }

    QivTest::FakeLibUSB fake;
    // The fake side of the opened device, kept so that a test can inject errors after the opening.
    QivTest::FakeUsbDevice* unit = nullptr;
    Qiv::InterfaceLibUSBFactory factory;
    Qiv::InterfaceLibUSB* device = nullptr;
    uint8_t buffer[64] = {};
};

TEST_F(LIBUSBTransferTest, WriteTimeOutEndsTheLinkAndDisablesTheObject) {
    Qiv::LIBUSBTransferBulk sender("SENDER");
    // The transfer never completes by itself, so the 100 ms limit given to transfer has to end it.
    fake.script(kOut, {Outcome::Hang});
    QivTest::AllLogsMark mark;
    const auto start = Clock::now();
    EXPECT_EQ(lostText([&] { sender.transfer(device, kOut, 100, buffer, 8); }),
              "connection_lost: LIBUSB_TRANSFER_TIMED_OUT");
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_THAT(mark.text(), HasSubstr("LIBUSB_TRANSFER_TIMED_OUT"));

    const int submitted = fake.submits();
    EXPECT_EQ(lostText([&] { sender.transfer(device, kOut, 100, buffer, 8); }),
              "connection_lost: SENDER connection flagged as disabled but still trying to transfer!");
    // An unchanged submit count shows that the disabled object refuses by its own state, without
    // asking the library.
    EXPECT_EQ(fake.submits(), submitted);
}

// A stalled endpoint stays halted until the host clears it. The object does so at once, returns 0
// bytes for the failed read and keeps the link.
TEST_F(LIBUSBTransferTest, StallClearsTheHaltOnceAndTheObjectStaysUsable) {
    Qiv::LIBUSBTransferBulk receiver("RECEIVER");
    fake.script(kIn, {Outcome::Stall});
    fake.script(kIn, {Outcome::Complete, {1, 2, 3, 4}});
    QivTest::AllLogsMark mark;
    // A time limit of 0 means no limit in libusb, so a read waits until data, an error or a cancel
    // ends it.
    EXPECT_EQ(receiver.transfer(device, kIn, 0, buffer, sizeof(buffer)), 0u);
    EXPECT_THAT(fake.clearedHalts(), ElementsAre(kIn));
    const std::string log = mark.text();
    EXPECT_THAT(log, HasSubstr("LIBUSB transfer failed: LIBUSB_TRANSFER_STALL, on: RECEIVER"));
    EXPECT_THAT(log, HasSubstr("LIBUSB clearing endpoint HALT state SUCCESS: 0"));

    EXPECT_EQ(receiver.transfer(device, kIn, 0, buffer, sizeof(buffer)), 4u);
    EXPECT_THAT(std::vector<uint8_t>(buffer, buffer + 4), ElementsAre(1, 2, 3, 4));
    // Still a single entry after the good read: the halt is not cleared before each transfer.
    EXPECT_THAT(fake.clearedHalts(), ElementsAre(kIn));
    EXPECT_TRUE(receiver.close());
}

TEST_F(LIBUSBTransferTest, OutcomesThatKeepOrEndTheLink) {
    struct Case {
        Outcome outcome;
        int length;
        const char* lost;  // "" when the length comes back
    };
    const Case cases[] = {
        {Outcome::Error, 3, ""},
        {Outcome::Overflow, 5, ""},
        {Outcome::NoDevice, 0, "connection_lost: LIBUSB_TRANSFER_NO_DEVICE"},
        {Outcome::TimedOut, 0, "connection_lost: LIBUSB_TRANSFER_TIMED_OUT"},
    };
    for (const Case& c : cases) {
        // A new object for each case, because a lost link disables the one that met it.
        Qiv::LIBUSBTransferBulk receiver("RECEIVER");
        // The third value is the length the library reports. An error after 3 bytes still returns
        // 3 to the caller.
        fake.script(kIn, {c.outcome, {}, c.length});
        uint32_t moved = 0;
        EXPECT_EQ(lostText([&] { moved = receiver.transfer(device, kIn, 0, buffer, 16); }), c.lost);
        if (*c.lost == '\0') {
            EXPECT_EQ(moved, static_cast<uint32_t>(c.length));
            // Still usable.
            fake.script(kIn, {Outcome::Complete, {9}});
            EXPECT_EQ(receiver.transfer(device, kIn, 0, buffer, 16), 1u);
        }
        // Closing here keeps the destructor from having to force it.
        receiver.close();
    }
}

// Two failures with no way to go on: a transfer the library will not accept, and a halt that
// cannot be cleared. Both throw, and the second is shown to leave the object disabled.
TEST_F(LIBUSBTransferTest, RefusedSubmitAndFailedHaltClearEndTheLink) {
    Qiv::LIBUSBTransferBulk sender("SENDER");
    fake.failNextSubmit(LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(lostText([&] { sender.transfer(device, kOut, 100, buffer, 4); }),
              "connection_lost: SENDER: Problem on libusb_submit_transfer LIBUSB_ERROR_NO_DEVICE");

    Qiv::LIBUSBTransferBulk receiver("RECEIVER");
    unit->clearHaltError = LIBUSB_ERROR_IO;
    fake.script(kIn, {Outcome::Stall});
    EXPECT_EQ(lostText([&] { receiver.transfer(device, kIn, 0, buffer, 4); }),
              "connection_lost: LIBUSB clearing endpoint HALT state FAILED: -1");
    EXPECT_THAT(lostText([&] { receiver.transfer(device, kIn, 0, buffer, 4); }),
                HasSubstr("flagged as disabled"));
}

TEST_F(LIBUSBTransferTest, CloseWakesABlockedReceiveQuickly) {
    Qiv::LIBUSBTransferBulk receiver("RECEIVER");
    std::string lost;
    Clock::time_point woke;
    std::thread reader([&] {
        lost = lostText([&] { receiver.transfer(device, kIn, 0, buffer, sizeof(buffer)); });
        woke = Clock::now();
    });
    // Makes sure the read is in flight, so that close has something to cancel.
    ASSERT_TRUE(fake.waitForPending(kIn, 2s));
    const auto closing = Clock::now();
    EXPECT_TRUE(receiver.close());
    const auto closed = Clock::now();
    reader.join();
    EXPECT_EQ(lost, "connection_lost: LIBUSB_TRANSFER_CANCELLED");
    EXPECT_LT(woke - closing, 100ms);
    // Close itself must return quickly too, not only wake the reader.
    EXPECT_LT(closed - closing, 100ms);
    // One close asks for one cancel, even though the reader is winding up at the same moment.
    EXPECT_EQ(fake.cancels(), 1);
}

// Holds the transfer between allocation and submission until it is closed.
class HeldTransfer : public Qiv::LIBUSBTransferBulk {
public:
    using LIBUSBTransferBulk::LIBUSBTransferBulk;
    // Set by the reading thread and polled by the test, hence atomic.
    std::atomic<bool> prepared{false};

    // Waits until close() has disabled the object, then prepares the transfer as usual, so that
    // only the submission is left. This forces an order of events that normal timing would seldom
    // give.
    bool prepareTransfer(libusb_transfer* transfer, Qiv::InterfaceLibUSB* device,
                         uint32_t endpoint, uint32_t timeoutMs, uint8_t* buffer, uint32_t length,
                         void* userData) override {
        prepared = true;
        for (;;) {
            {
                // The lock covers only the look at the state and is dropped before the sleep, so
                // that close() can get in. The caller must not hold this mutex, as a std::mutex
                // cannot be locked twice by one thread.
                std::lock_guard<std::mutex> lock(mutex);
                if (state == DISABLED) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return LIBUSBTransferBulk::prepareTransfer(transfer, device, endpoint, timeoutMs, buffer,
                                                   length, userData);
    }
};

TEST_F(LIBUSBTransferTest, CloseBeforeSubmitIsNotLost) {
    HeldTransfer receiver("RECEIVER");
    std::string lost;
    std::thread reader([&] {
        lost = lostText([&] { receiver.transfer(device, kIn, 0, buffer, sizeof(buffer)); });
    });
    while (!receiver.prepared) std::this_thread::sleep_for(1ms);
    // At this point the transfer is allocated but not submitted, so there is nothing to cancel.
    // The state must be checked again before submitting; otherwise the read would start after the
    // close and block with nobody left to wake it.
    EXPECT_TRUE(receiver.close());
    reader.join();
    EXPECT_EQ(lost,
              "connection_lost: RECEIVER connection flagged as disabled but still trying to transfer!");
    EXPECT_EQ(fake.submits(), 0);
    EXPECT_EQ(fake.cancels(), 0);
}

TEST_F(LIBUSBTransferTest, CloseAndDestructionOfIdleAndUsedObjects) {
    QivTest::AllLogsMark mark;
    {
        // Each block ends before the log is read, so the destructor's messages are included. An
        // unused object closes without the "Transfer is NULL" line, which appears only after a
        // transfer has run.
        Qiv::LIBUSBTransferBulk idle("IDLE ONE");
        EXPECT_TRUE(idle.close());
        EXPECT_THAT(lostText([&] { idle.transfer(device, kOut, 100, buffer, 1); }),
                    HasSubstr("IDLE ONE connection flagged as disabled"));
    }
    EXPECT_THAT(mark.text(), Not(HasSubstr("Transfer is NULL")));
    EXPECT_THAT(mark.text(), Not(HasSubstr("FORCE CLOSE")));

    {
        Qiv::LIBUSBTransferBulk used("USED ONE");
        EXPECT_EQ(used.transfer(device, kOut, 100, buffer, 3), 3u);
        EXPECT_TRUE(used.close());
    }
    EXPECT_THAT(mark.text(),
                HasSubstr("Transfer is NULL, so thread is not hanging on send/receive, closing."));
    EXPECT_THAT(mark.text(), Not(HasSubstr("FORCE CLOSE")));

    {
        // Never closed on purpose: the destructor has to notice this and close it by force.
        Qiv::LIBUSBTransferBulk forgotten("FORGOTTEN");
        EXPECT_EQ(forgotten.transfer(device, kOut, 100, buffer, 3), 3u);
    }
    EXPECT_THAT(mark.text(),
                HasSubstr("Transfer: FORGOTTEN at dtor, but connection isn't closed! FORCE CLOSE!"));
}

// An interrupted wait is simply repeated and the data still arrives. After another error the
// transfer is cancelled, but events are handled on until the cancelled transfer reports back, as
// libusb may still use it until then.
TEST_F(LIBUSBTransferTest, EventHandlingFailuresAreLoggedAndTheWaitGoesOn) {
    Qiv::LIBUSBTransferBulk receiver("RECEIVER");
    QivTest::AllLogsMark mark;
    fake.failNextEventHandling(LIBUSB_ERROR_INTERRUPTED);
    fake.script(kIn, {Outcome::Complete, {7, 7}});
    EXPECT_EQ(receiver.transfer(device, kIn, 0, buffer, 8), 2u);
    EXPECT_THAT(mark.text(), HasSubstr("libusb_handle_events failed: -10  LIBUSB_ERROR_INTERRUPTED"));

    // Any other failure cancels the transfer; its end still comes through.
    fake.failNextEventHandling(LIBUSB_ERROR_IO);
    EXPECT_EQ(lostText([&] { receiver.transfer(device, kIn, 0, buffer, 8); }),
              "connection_lost: LIBUSB_TRANSFER_CANCELLED");
    EXPECT_THAT(mark.text(),
                HasSubstr("libusb_handle_events failed: -1  cancelling transfer and retrying"));
}

}  // namespace
