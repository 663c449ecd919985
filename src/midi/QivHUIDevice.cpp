/*
 * Owns one unit's pair of MIDI ports, with the parser and message factory for its protocol. The
 * constructor settles the protocol, setPortIn and setPortOut install the ports and raise the
 * initialized flag once the pair is usable, and sendMessage works only while that flag is up.
 * portMutex guards the port pointers and lets one send run at a time; mcMutex guards the handshake
 * data. detachPorts and destroy stop and release the ports with portMutex free.
 */
#include "midi/QivHUIDevice.h"

#include <utility>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/HUIMessageFactory.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIParser.h"
#include "midi/QivMCParser.h"
#include "midi/QivMidiHelper.h"

namespace Qiv {

// A protocol other than Mackie Control is stored as HUI, so the rest of the class has two cases to
// handle. The clock parameter is moved from, and inside the body its name hides the member.
QivHUIDevice::QivHUIDevice(QivHUIEngine* engine, ICExt::ICExtProtocol protocol, MidiClock clock)
    : engine(engine),
      clock(std::move(clock)),
      protocol(protocol == ICExt::PROTO_MACKIE_CONTROL ? protocol : ICExt::PROTO_HUI) {
    if (this->protocol == ICExt::PROTO_MACKIE_CONTROL) {
        factory = std::make_unique<MCMessageFactory>(mcModel);
        parser = std::make_unique<QivMCParser>();
        active = true;
    } else {
        factory = std::make_unique<HUIMessageFactory>();
        parser = std::make_unique<QivHUIParser>();
    }
}

QivHUIDevice::~QivHUIDevice() {
    // Input stops before the parser it calls into goes.
    if (initialized) detachPorts();
    // Also needed when the flag never went up, since a single installed port still has to be
    // released.
    destroy();
}

uint8_t QivHUIDevice::getMCType() { return mcModel; }

// Serial and challenge change under one lock. The getters return copies, so a later update does
// not alter what a caller already holds.
void QivHUIDevice::setMCConnectionData(const MidiMessage& serial, const MidiMessage& challenge) {
    std::lock_guard<std::mutex> lock(mcMutex);
    mcSerial = serial;
    mcChallenge = challenge;
}

// The range test comes first, so a strip of 8 or more reads as untouched and never indexes the
// array.
bool QivHUIDevice::isFaderTouched(uint8_t strip) { return strip < STRIPS && faderTouched[strip]; }

ICExtParser* QivHUIDevice::getParser() { return parser.get(); }

ICExtMessageFactory* QivHUIDevice::getMessageFactory() { return factory.get(); }

ICExt::ICExtProtocol QivHUIDevice::getProtocol() { return protocol; }

MidiMessage QivHUIDevice::getMCChallenge() {
    std::lock_guard<std::mutex> lock(mcMutex);
    return mcChallenge;
}

MidiMessage QivHUIDevice::getMCSerial() {
    std::lock_guard<std::mutex> lock(mcMutex);
    return mcSerial;
}

void QivHUIDevice::trafficIncrement(uint64_t bytes) { receivedByteCount += bytes; }

uint64_t QivHUIDevice::getTrafficCount() { return receivedByteCount; }

// The ports may arrive in either order: the flag goes up in whichever setter completes the pair.
// Unless the device is virtual, both ports must also be open by then.
void QivHUIDevice::setPortIn(std::unique_ptr<IMidiInput> input) {
    std::lock_guard<std::mutex> lock(portMutex);
    midiIn = std::move(input);
    if (midiIn && midiOut && (isVirtual || bothPortsOpen())) initialized = true;
}

void QivHUIDevice::setPortOut(std::unique_ptr<IMidiOutput> output) {
    std::lock_guard<std::mutex> lock(portMutex);
    midiOut = std::move(output);
    if (midiIn && midiOut && (isVirtual || bothPortsOpen())) initialized = true;
}

// The caller must hold portMutex and have checked that both pointers are set.
bool QivHUIDevice::bothPortsOpen() { return midiIn->isPortOpen() && midiOut->isPortOpen(); }

// Tells whether both port objects are present. It does not read the initialized flag, which also
// depends on the ports being open.
bool QivHUIDevice::isInitialized() {
    std::lock_guard<std::mutex> lock(portMutex);
    return midiIn && midiOut;
}

std::string QivHUIDevice::getOpenPortInName() {
    std::lock_guard<std::mutex> lock(portMutex);
    return midiIn ? midiIn->getPortName() : std::string();
}

std::string QivHUIDevice::getOpenPortOutName() {
    std::lock_guard<std::mutex> lock(portMutex);
    return midiOut ? midiOut->getPortName() : std::string();
}

void QivHUIDevice::setCheckTraffic(bool check) { trafficCheckEnabled = check; }

// Call it before the ports are set: the setters read this flag, and nothing here checks the pair
// again afterwards.
void QivHUIDevice::setVirtual() { isVirtual = true; }

// Stored as a plain nanosecond count, from which isSilent rebuilds a time point of the same clock.
void QivHUIDevice::markInput() {
    lastInputTime = std::chrono::duration_cast<std::chrono::nanoseconds>(readClock(clock).time_since_epoch()).count();
}

// The tests run in order and the first failure decides. The lock is dropped after the first one
// because portsUsable takes it again. checkPorts adds a lookup of both port names.
bool QivHUIDevice::isValid(bool checkPorts) {
    {
        std::lock_guard<std::mutex> lock(portMutex);
        if (!initialized || !midiIn || !midiOut) return false;
    }
    if (checkPorts) {
        if (!QivMidiHelper::midiInExists(portInName)) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                       "Port IN: " << portInName << " doesn't exist anymore, this connection will be terminated!");
            return false;
        }
        if (!QivMidiHelper::midiOutExists(portOutName)) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                       "Port OUT: " << portOutName << " doesn't exist anymore, this connection will be terminated!");
            return false;
        }
    }
    if (isSilent()) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "There is no traffic on port " << portInName << ", port will be closed.");
        return false;
    }
    return portsUsable();
}

bool QivHUIDevice::portsUsable() {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!initialized || !midiIn || !midiOut) return false;
    return isVirtual || bothPortsOpen();
}

// Applies to HUI only, where the ping exchange keeps messages coming in. The comparison is strict,
// so a gap of exactly SILENCE_LIMIT still counts as alive.
bool QivHUIDevice::isSilent() {
    if (protocol != ICExt::PROTO_HUI || !trafficCheckEnabled) return false;
    const std::chrono::steady_clock::time_point last{std::chrono::nanoseconds(lastInputTime.load())};
    return readClock(clock) - last > SILENCE_LIMIT;
}

// portMutex stays held during the port call, so detachPorts cannot close the output in the middle
// of a message.
bool QivHUIDevice::sendMessage(MidiMessage* msg) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!initialized || msg == nullptr || msg->empty() || !midiOut) return false;
    if (!isVirtual && !midiOut->isPortOpen()) return false;
    try {
        midiOut->sendMessage(*msg);
    } catch (const std::exception& e) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "Exception during send message to MIDI port: " << e.what());
        // The device is only marked here: detachPorts takes portMutex, which this function still
        // holds.
        markedForRemoval = true;
        return false;
    }
    return true;
}

void QivHUIDevice::detachPorts() {
    IMidiInput* input = nullptr;
    IMidiOutput* output = nullptr;
    {
        // Waits for a send under way; every later one finds the flag clear.
        std::lock_guard<std::mutex> lock(portMutex);
        initialized = false;
        input = midiIn.get();
        output = midiOut.get();
    }
    try {
        if (input != nullptr) {
            {
                ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Detaching portIN : " + portInName,
                                  ILoggerLevel::INFO_LEVEL);
                // The callback goes before the port closes, so no input is delivered during the
                // close. It runs without portMutex because a running callback may call isValid,
                // which needs that lock.
                input->cancelCallback();
            }
            ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Closing portIN : " + portInName,
                              ILoggerLevel::INFO_LEVEL);
            input->closePort();
        }
        if (output != nullptr) {
            ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Closing portOUT : " + portOutName,
                              ILoggerLevel::INFO_LEVEL);
            output->closePort();
        }
    } catch (const std::exception& e) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "Something went wrong during MIDI port cancelation: " << e.what());
    }
}

// Can be called more than once: the pointers are moved out under the lock, so a second call finds
// both null. From then on sendMessage sees no output and returns false.
void QivHUIDevice::destroy() {
    if (initialized) detachPorts();
    std::unique_ptr<IMidiInput> input;
    std::unique_ptr<IMidiOutput> output;
    {
        std::lock_guard<std::mutex> lock(portMutex);
        input = std::move(midiIn);
        output = std::move(midiOut);
    }
    // Released outside the lock: an input waits for its running callback,
    // which may ask this device whether it is valid.
    input.reset();
    output.reset();
}

}  // namespace Qiv
