#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "midi/ICExt.h"

namespace Qiv {

// A failure of the MIDI system itself (no client, no sequencer). Port-level
// trouble goes to the port's error callback instead.
class MidiError : public std::runtime_error {
public:
    // The kinds the MIDI library reports; WARNING and DEBUG_WARNING are not
    // fatal, everything from UNSPECIFIED up is.
    enum Type : int32_t {
        WARNING = 0,
        DEBUG_WARNING = 1,
        UNSPECIFIED = 2,
        NO_DEVICES_FOUND = 3,
        INVALID_DEVICE = 4,
        MEMORY_ERROR = 5,
        INVALID_PARAMETER = 6,
        INVALID_USE = 7,
        DRIVER_ERROR = 8,
        SYSTEM_ERROR = 9,
        THREAD_ERROR = 10,
    };

    MidiError(const std::string& text, Type type) : std::runtime_error(text), type(type) {}
    Type getType() const { return type; }

private:
    Type type;
};

// One complete incoming message and the library's time stamp (seconds since
// the previous message). Runs on the MIDI system's own thread.
using MidiInputCallback = std::function<void(double timeStamp, MidiMessage& message)>;
// Errors of one open port; may run on the opening thread or the MIDI thread.
using MidiErrorCallback = std::function<void(MidiError::Type type, const std::string& text)>;

struct MidiPortOptions {
    // Name of our own client in the MIDI system.
    std::string clientName;
    // Name of our own port that gets connected to the listed one.
    std::string portName;
    // Inputs: messages kept while no callback is set.
    unsigned queueSizeLimit{100};
    // Inputs: which system message kinds to drop.
    bool ignoreSysex{true};
    bool ignoreTime{true};
    bool ignoreSense{true};
};

class IMidiInput {
public:
    // Closes the port; no callback runs once it has returned.
    virtual ~IMidiInput() = default;
    // The listed port this input is connected to.
    virtual std::string getPortName() = 0;
    virtual bool isPortOpen() = 0;
    // Waits for a callback that is running, and no further one starts. Must
    // not be called from the input callback itself.
    virtual void cancelCallback() = 0;
    virtual void closePort() = 0;
    // Messages the port received that never reached the callback because
    // the receive path fell behind.
    virtual uint64_t droppedMessages() { return 0; }
};

class IMidiOutput {
public:
    virtual ~IMidiOutput() = default;
    virtual std::string getPortName() = 0;
    virtual bool isPortOpen() = 0;
    // Queues one complete message; may throw a standard exception.
    virtual void sendMessage(const MidiMessage& message) = 0;
    virtual void closePort() = 0;
};

// The MIDI system as the control-surface side uses it: list the ports, open
// one by its exact listed name. Inputs are the ports that send to us (sources),
// outputs the ports we send to.
class IMidiBackend {
public:
    virtual ~IMidiBackend() = default;

    // For log lines: "ALSA", "JACK", "fake".
    virtual std::string getApiName() = 0;
    // In the system's order. Throws MidiError when the system cannot be asked.
    virtual std::vector<std::string> getInputPortNames() = 0;
    virtual std::vector<std::string> getOutputPortNames() = 0;
    // Null when no port of exactly that name is listed. Both callbacks are in
    // place before the port opens, so errors while opening reach onError.
    // Throws MidiError when no client can be created.
    virtual std::unique_ptr<IMidiInput> openInput(const std::string& name, const MidiPortOptions& options,
                                                  MidiInputCallback onMessage, MidiErrorCallback onError) = 0;
    virtual std::unique_ptr<IMidiOutput> openOutput(const std::string& name, const MidiPortOptions& options,
                                                    MidiErrorCallback onError) = 0;
    // How often the MIDI system's server has gone away since this backend was
    // made (a JACK server that stopped). Every port opened before a loss is
    // dead: closing it does nothing, and it is opened again once listed anew.
    virtual uint64_t serverLosses() { return 0; }

    // A call into the MIDI system can fail to return for good (a server that
    // stopped answering, a lock its library left held). Whether `thread` has
    // been inside one call (or waiting to make one) for `age` or more, or is
    // in one while the MIDI system has been given up.
    virtual bool stuckIn(std::thread::id thread, std::chrono::milliseconds age) {
        (void)thread;
        (void)age;
        return false;
    }
    // The owner of `thread` no longer waits for it: the MIDI system is given
    // up for the process, and that thread's call, should it ever return,
    // does not return to its caller.
    virtual void leave(std::thread::id thread) { (void)thread; }
    // Once given up, nothing reaches the MIDI system any more: listings are
    // empty, nothing opens, and what is open is left as it is.
    virtual bool givenUp() { return false; }
};

}  // namespace Qiv
