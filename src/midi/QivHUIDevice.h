#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "midi/ICExt.h"
#include "midi/IMidiBackend.h"
#include "midi/IQivHUIDevice.h"
#include "midi/MidiClock.h"
#include "midi/QivHUIClient.h"

namespace Qiv {

class QivHUIEngine;

// One configured MIDI port pair: a hardware controller's, or the one a DAW
// talks to the service through. Owns the pair's protocol objects and its two
// open ports, the DAW-state cache of the pair, and what the engine needs to
// tell whether the pair is still usable.
//
// Threads: sendMessage runs on the engine's message thread, isValid on the
// engine's threads and the input callback, detachPorts on whichever thread
// takes the pair down, markInput on the input callback.
class QivHUIDevice : public IQivHUIDevice {
public:
    static constexpr uint8_t MC_MODEL = 0x14;
    // A HUI controller answers the engine's ping every second.
    static constexpr std::chrono::seconds SILENCE_LIMIT{5};

    QivHUIDevice(QivHUIEngine* engine, ICExt::ICExtProtocol protocol, MidiClock clock = nullptr);
    ~QivHUIDevice() override;
    QivHUIDevice(const QivHUIDevice&) = delete;
    QivHUIDevice& operator=(const QivHUIDevice&) = delete;

    uint8_t getMCType() override;
    void setMCConnectionData(const MidiMessage& serial, const MidiMessage& challenge) override;
    bool isFaderTouched(uint8_t strip) override;
    ICExtParser* getParser() override;
    ICExtMessageFactory* getMessageFactory() override;
    ICExt::ICExtProtocol getProtocol() override;
    MidiMessage getMCChallenge() override;
    MidiMessage getMCSerial() override;
    void trafficIncrement(uint64_t bytes) override;
    uint64_t getTrafficCount() override;

    // The device owns the ports from here on. Once both are set and open (or
    // the device is virtual) it is initialised.
    void setPortIn(std::unique_ptr<IMidiInput> input);
    void setPortOut(std::unique_ptr<IMidiOutput> output);
    // Both ports are set, open or not.
    bool isInitialized();
    // The listed port each side is connected to; empty while it has none.
    std::string getOpenPortInName();
    std::string getOpenPortOutName();
    void setCheckTraffic(bool check);
    void setVirtual();
    // Initialised, (checkPorts) both ports still listed, not a silent HUI
    // controller, and both ports open.
    bool isValid(bool checkPorts);
    // Initialised with both ports open (or virtual), whatever the traffic.
    bool portsUsable();
    // A HUI controller whose traffic is checked and that sent nothing for
    // more than SILENCE_LIMIT (or never anything).
    bool isSilent();
    // False, sending nothing, when the device is not initialised, the message
    // is null or empty, or the output port is closed. Never throws: a failing
    // send marks the device for removal.
    bool sendMessage(MidiMessage* msg);
    // Stops input and closes both ports; nothing is sent afterwards. The port
    // objects stay until destroy().
    void detachPorts();
    void destroy();
    // Input arrived now (the controller input callback calls it).
    void markInput();

    // The partner has shown itself: from the start for Mackie Control, from
    // the first ping answer for HUI.
    std::atomic<bool> active{false};
    // To be taken down by the engine.
    std::atomic<bool> markedForRemoval{false};
    // Exact name of the MIDI input port.
    std::string portInName;
    // The DAW-state cache of this pair.
    QivHUIClient client;
    // Blank this surface's button section on the engine's next pass.
    std::atomic<bool> clearButtonsPending{false};
    // The engine that owns the device (not owned).
    QivHUIEngine* engine;
    // Steady-clock time of the last input, in nanoseconds since the clock's
    // epoch; 0 (the epoch) until the first input.
    std::atomic<int64_t> lastInputTime{0};

private:
    bool bothPortsOpen();

    MidiClock clock;
    std::atomic<bool> initialized{false};
    std::atomic<bool> isVirtual{false};
    std::atomic<bool> trafficCheckEnabled{false};
    ICExt::ICExtProtocol protocol;
    std::unique_ptr<ICExtParser> parser;
    std::unique_ptr<ICExtMessageFactory> factory;
    const uint8_t mcModel{MC_MODEL};
    std::mutex mcMutex;
    MidiMessage mcSerial;
    MidiMessage mcChallenge;
    std::atomic<uint64_t> receivedByteCount{0};

    // Guards the two port objects; a send holds it throughout, so that once
    // detachPorts has cleared `initialized` no send is under way or starts.
    std::mutex portMutex;
    // Declared after the protocol objects: closed before those go.
    std::unique_ptr<IMidiInput> midiIn;
    std::unique_ptr<IMidiOutput> midiOut;
};

}  // namespace Qiv
