/*
 * Exercises QivHUIDevice against a fake MIDI backend and a hand-driven clock: when a port pair
 * counts as valid, when a message may go out, and what detaching, destroying or a failed send does
 * to it. The fixture registers one input and one output port. openDevice() builds a device on them
 * whose input callback marks traffic, which isValid() then weighs against the clock. What was sent
 * is read back from the backend, beside the return values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MidiTestSupport.h"
#include "midi/HUIMessageFactory.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIParser.h"
#include "support/FakeMidiBackend.h"
#include "support/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using Qiv::ICExt;
using Qiv::MidiMessage;
using Qiv::QivHUIDevice;
using QivTest::hex;

constexpr const char* PORT_IN = "surface:X 1";
constexpr const char* PORT_OUT = "surface:X 1 in";

class SurfaceDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        midi->addInputPort(PORT_IN);
        midi->addOutputPort(PORT_OUT);
    }

    static QivTest::LogWatch midiLog() {
        return QivTest::LogWatch(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    }

    // A device of the protocol with both ports open, input counted in `received`.
    std::unique_ptr<QivHUIDevice> openDevice(ICExt::ICExtProtocol protocol, bool checkTraffic = true) {
        // The backend runs on the same clock, so a device's idle time and the time stamps of sent
        // messages move together with clock.advance().
        auto device = std::make_unique<QivHUIDevice>(nullptr, protocol, clock.fn());
        device->portInName = PORT_IN;
        device->portOutName = PORT_OUT;
        device->setCheckTraffic(checkTraffic);
        Qiv::MidiPortOptions options;
        // The callback needs the device before the unique_ptr is returned. Handing on the pointer
        // leaves the object at its address, but no input may be delivered to this callback once
        // the device is gone.
        QivHUIDevice* raw = device.get();
        device->setPortIn(midi->openInput(
            PORT_IN, options,
            [this, raw](double, MidiMessage&) {
                raw->markInput();
                ++received;
            },
            nullptr));
        device->setPortOut(midi->openOutput(PORT_OUT, options, nullptr));
        return device;
    }

    // Declared ahead of midi, whose initialiser calls clock.fn().
    QivTest::ManualClock clock;
    QivTest::ScopedFakeMidi midi{clock.fn()};
    std::atomic<int> received{0};
};

TEST_F(SurfaceDeviceTest, ASilentHuiControllerIsInvalidAfterFiveSecondsAndAMackieOneNever) {
    auto hui = openDevice(ICExt::PROTO_HUI);
    auto mc = openDevice(ICExt::PROTO_MACKIE_CONTROL);
    auto daw = openDevice(ICExt::PROTO_HUI, false);

    auto log = midiLog();
    EXPECT_FALSE(hui->isValid(true)) << "no input yet: the last input lies at the clock's zero point";
    EXPECT_TRUE(log.contains("There is no traffic on port surface:X 1, port will be closed."));
    EXPECT_TRUE(mc->isValid(true));
    EXPECT_TRUE(daw->isValid(true)) << "the DAW side has no traffic check";

    // All three devices opened the same input port, hence three deliveries; each callback marks
    // its own device.
    ASSERT_EQ(midi->deliver(PORT_IN, hex("90 00 7F")), 3u);
    EXPECT_TRUE(hui->isValid(true));
    clock.advance(5s);
    EXPECT_TRUE(hui->isValid(true)) << "5 s is not more than 5 s";
    clock.advance(100ms);
    // The traffic rule holds without the port check too. Its verdict is not kept: after the next
    // input the same device is valid again.
    EXPECT_FALSE(hui->isValid(false));
    EXPECT_TRUE(mc->isValid(false));
    midi->deliver(PORT_IN, hex("90 00 7F"));
    EXPECT_TRUE(hui->isValid(false));
}

TEST_F(SurfaceDeviceTest, APortThatLeavesTheSystemInvalidatesThePair) {
    auto device = openDevice(ICExt::PROTO_MACKIE_CONTROL);
    ASSERT_TRUE(device->isValid(true));

    midi->removeOutputPort(PORT_OUT);
    auto log = midiLog();
    EXPECT_TRUE(device->isValid(false)) << "without the port check the open ports suffice";
    EXPECT_FALSE(device->isValid(true));
    EXPECT_TRUE(log.contains("Port OUT: surface:X 1 in doesn't exist anymore, this connection will be terminated!"));

    // The output is put back first, so the missing input alone explains the next failure.
    midi->addOutputPort(PORT_OUT);
    midi->removeInputPort(PORT_IN);
    EXPECT_FALSE(device->isValid(true));
    EXPECT_TRUE(log.contains("Port IN: surface:X 1 doesn't exist anymore, this connection will be terminated!"));
}

TEST_F(SurfaceDeviceTest, PortsThatDidNotOpenMakeADeviceThatIsSetButNotValid) {
    QivHUIDevice none(nullptr, ICExt::PROTO_MACKIE_CONTROL, clock.fn());
    EXPECT_FALSE(none.isInitialized());
    EXPECT_FALSE(none.isValid(false));

    midi->openPortsClosed(true);
    auto device = openDevice(ICExt::PROTO_MACKIE_CONTROL);
    EXPECT_TRUE(device->isInitialized()) << "both objects are there";
    EXPECT_FALSE(device->isValid(false)) << "never initialised: the ports did not open";
    MidiMessage msg = hex("90 00 7F");
    EXPECT_FALSE(device->sendMessage(&msg));

    // A virtual pair skips the open-state checks.
    QivHUIDevice virtualPair(nullptr, ICExt::PROTO_MACKIE_CONTROL, clock.fn());
    virtualPair.setVirtual();
    virtualPair.portInName = PORT_IN;
    virtualPair.portOutName = PORT_OUT;
    // The backend still opens ports closed here, so the pair's validity and its accepted message
    // rest on setVirtual().
    virtualPair.setPortIn(midi->openInput(PORT_IN, {}, nullptr, nullptr));
    virtualPair.setPortOut(midi->openOutput(PORT_OUT, {}, nullptr));
    EXPECT_TRUE(virtualPair.isValid(true));
    EXPECT_TRUE(virtualPair.sendMessage(&msg));
}

TEST_F(SurfaceDeviceTest, SendingGoesOutOnlyFromAnInitialisedDeviceAndNeverAfterDetach) {
    auto device = openDevice(ICExt::PROTO_HUI);
    MidiMessage ping = hex("90 00 00");
    MidiMessage empty;
    EXPECT_FALSE(device->sendMessage(&empty));
    EXPECT_FALSE(device->sendMessage(nullptr));
    EXPECT_TRUE(midi->sent().empty());

    clock.advance(250ms);
    EXPECT_TRUE(device->sendMessage(&ping));
    ASSERT_EQ(midi->sent().size(), 1u);
    EXPECT_EQ(midi->sent()[0].port, PORT_OUT);
    EXPECT_EQ(hex(midi->sent()[0].bytes), "90 00 00");
    EXPECT_EQ(midi->sent()[0].at, clock.now()) << "stamped by the injected clock";

    auto log = midiLog();
    device->detachPorts();
    EXPECT_TRUE(log.contains("Detaching portIN : surface:X 1"));
    EXPECT_TRUE(log.contains("Closing portIN : surface:X 1"));
    EXPECT_TRUE(log.contains("Closing portOUT : surface:X 1 in"));
    // The sent list staying at one shows that nothing went out; the count after close shows that
    // the device refused the message itself, before the port did.
    EXPECT_FALSE(device->sendMessage(&ping));
    EXPECT_EQ(midi->sent().size(), 1u);
    EXPECT_EQ(midi->sentAfterClose(), 0u) << "nothing even reached the closed port";
    EXPECT_EQ(midi->deliver(PORT_IN, hex("90 00 7F")), 0u) << "input stopped";
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(device->isInitialized()) << "detaching keeps the objects";
    EXPECT_FALSE(device->isValid(false));

    // detachPorts() stops the traffic but keeps the port objects, while destroy() lets go of them.
    // A detach after that has to cope with missing ports.
    device->destroy();
    EXPECT_FALSE(device->isInitialized());
    device->detachPorts();  // nothing left to detach
}

TEST_F(SurfaceDeviceTest, ASendThatThrowsMarksTheDeviceForRemoval) {
    auto device = openDevice(ICExt::PROTO_MACKIE_CONTROL);
    midi->failSends(true);
    MidiMessage msg = hex("90 00 7F");
    auto log = midiLog();
    // The exception ends inside sendMessage(): the caller sees false, and the flag stays on the
    // device as the lasting sign.
    EXPECT_FALSE(device->sendMessage(&msg));
    EXPECT_TRUE(device->markedForRemoval);
    EXPECT_TRUE(log.contains("Exception during send message to MIDI port: fake send failure"));
}

TEST_F(SurfaceDeviceTest, NoSendOutlivesADetachOnAnotherThread) {
    auto device = openDevice(ICExt::PROTO_MACKIE_CONTROL);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    // No fatal assertion may return between here and join(), because destroying a joinable
    // std::thread ends the process. The sender counts just the sends that the device accepted.
    std::thread sender([&] {
        MidiMessage msg = hex("B0 30 01");
        while (!stop) {
            if (device->sendMessage(&msg)) ++accepted;
        }
    });
    while (accepted < 50) std::this_thread::yield();
    // Waiting for 50 accepted sends puts the detach in the middle of running traffic. Once
    // detachPorts() returns, no send may still be under way, so the count read next must be final.
    device->detachPorts();
    const std::size_t sentAtDetach = midi->sent().size();
    std::this_thread::sleep_for(20ms);
    stop = true;
    // accepted is raised after sendMessage() returns and can trail the sent list until the thread
    // has ended, so the two are compared after join().
    sender.join();
    EXPECT_EQ(midi->sent().size(), sentAtDetach);
    EXPECT_EQ(static_cast<std::size_t>(accepted.load()), sentAtDetach);
    EXPECT_EQ(midi->sentAfterClose(), 0u);
}

TEST_F(SurfaceDeviceTest, ProtocolObjectsAndDeviceFields) {
    // The value 2, forced in by the cast, falls back to HUI, together with the HUI factory and
    // parser.
    QivHUIDevice odd(nullptr, static_cast<ICExt::ICExtProtocol>(2), clock.fn());
    EXPECT_EQ(odd.getProtocol(), ICExt::PROTO_HUI);
    EXPECT_NE(dynamic_cast<Qiv::HUIMessageFactory*>(odd.getMessageFactory()), nullptr);
    EXPECT_NE(dynamic_cast<Qiv::QivHUIParser*>(odd.getParser()), nullptr);
    EXPECT_FALSE(odd.active) << "a HUI controller shows itself with its first ping answer";
    EXPECT_EQ(odd.currentZone, 255u);

    QivHUIDevice mc(nullptr, ICExt::PROTO_MACKIE_CONTROL, clock.fn());
    EXPECT_TRUE(mc.active);
    EXPECT_EQ(mc.getMCType(), 0x14);
    EXPECT_NE(dynamic_cast<Qiv::MCMessageFactory*>(mc.getMessageFactory()), nullptr);

    mc.faderTouched[7] = true;
    EXPECT_TRUE(mc.isFaderTouched(7));
    // Strips run from 0 to 7. An index past them, such as 8 or the 255 of an unset zone, is
    // answered with false.
    EXPECT_FALSE(mc.isFaderTouched(8));
    EXPECT_FALSE(mc.isFaderTouched(255));

    mc.setMCConnectionData(hex("53 45 52"), hex("10 20 30 40"));
    EXPECT_EQ(hex(mc.getMCSerial()), "53 45 52");
    EXPECT_EQ(hex(mc.getMCChallenge()), "10 20 30 40");
    mc.trafficIncrement(3);
    mc.trafficIncrement(17);
    EXPECT_EQ(mc.getTrafficCount(), 20u);
}

}  // namespace
