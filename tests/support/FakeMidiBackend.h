/*
 * Gives tests both ends of a MIDI system: the test adds ports, sets failure switches and hooks and
 * hands in input, while the code under test lists, opens, sends and closes through the Qiv
 * interfaces. Both ends meet in one Core, which the backend and its port objects share by
 * shared_ptr, so a port object may outlive the backend. Opening goes through the gate, then the
 * open hook, then a look-up of the name; after that, deliver finds the input in the Core, and an
 * output appends to its sent list. Hooks, message callbacks and error callbacks run without the
 * Core's mutex held, so they may call back into the backend.
 */
#pragma once

// An in-memory MIDI system behind the backend seam: ports that come and go,
// input delivered on the calling thread, and every message sent recorded with
// a steady-clock time stamp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "midi/IMidiBackend.h"
#include "midi/JackCallGate.h"
#include "midi/MidiClock.h"
#include "midi/QivMidiBackend.h"

namespace QivTest {

// A steady clock that moves only when told; any thread may read it.
class ManualClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Starts an hour after the clock's epoch, so that "never" lies far back.
    ManualClock() : nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count()) {}

    time_point now() const { return time_point(std::chrono::nanoseconds(nanos.load())); }
    void advance(std::chrono::nanoseconds step) { nanos += step.count(); }
    // The function returned holds a bare pointer to this clock, so the clock must outlive every
    // backend and output that may still read it.
    Qiv::MidiClock fn() {
        return [this] { return now(); };
    }

private:
    // Nanoseconds since the epoch: it starts at 3,600,000,000,000, and advance(5ms) makes it
    // 3,600,005,000,000.
    std::atomic<int64_t> nanos;
};

class FakeMidiBackend : public Qiv::IMidiBackend {
public:
    struct Sent {
        std::string port;
        Qiv::MidiMessage bytes;
        std::chrono::steady_clock::time_point at;
    };

    explicit FakeMidiBackend(Qiv::MidiClock clock = nullptr) : core(std::make_shared<Core>()) {
        core->clock = std::move(clock);
    }

    void addInputPort(const std::string& name) { add(core->ins, name); }
    void addOutputPort(const std::string& name) { add(core->outs, name); }
    // Takes the name off the list but leaves port objects already open on it alone: deliver still
    // reaches such an input.
    void removeInputPort(const std::string& name) { remove(core->ins, name); }
    void removeOutputPort(const std::string& name) { remove(core->outs, name); }
    // Listing throws MidiError (the MIDI system cannot be asked).
    void failListing(bool fail) { core->failListing = fail; }
    // sendMessage throws a standard exception.
    void failSends(bool fail) { core->failSends = fail; }
    // The server goes: the next listing finds it gone, as a listing whose
    // round trip to the server fails does (a loss counted, nothing listed).
    void loseServerAtNextListing() { core->loseAtListing = true; }
    // Ports opened from now on report themselves closed.
    void openPortsClosed(bool closed) { core->openClosed = closed; }
    // Runs at the start of every port opening, on the opening thread (a test
    // can hold an opening there, as a MIDI system that stopped answering
    // does: the opening counts as a call in progress).
    void onOpen(std::function<void(const std::string& port)> hook) {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->openHook = std::move(hook);
    }

    // Runs when an output port closes, on the closing thread (a test can
    // hold a close there, as a stalled MIDI system does).
    void onOutputClose(std::function<void(const std::string& port)> hook) {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->closeHook = std::move(hook);
    }

    // Hands a message to every open input connected to the port, on this
    // thread; the number of inputs that took it.
    std::size_t deliver(const std::string& port, Qiv::MidiMessage message) {
        std::size_t taken = 0;
        for (const auto& input : inputsOn(port)) {
            // Held while the callback runs, so cancelCallback on another thread returns only once
            // a running callback has ended. For the same reason a callback must not cancel or
            // destroy its own input: it would lock this mutex twice.
            std::lock_guard<std::mutex> lock(input->callbackMutex);
            // A cancelled or closed input is passed over and not counted: with two open inputs and
            // one closed on the port, the result is 2.
            if (!input->callback || !input->open) continue;
            // A copy per input, so that whatever one callback does to its message cannot reach the
            // next input.
            Qiv::MidiMessage copy = message;
            input->callback(0.0, copy);
            ++taken;
        }
        return taken;
    }

    // Calls the error callback of every port object open on that name.
    void raiseError(const std::string& port, Qiv::MidiError::Type type, const std::string& text) {
        // The sinks are gathered under the Core's mutex and called after it is released, so an
        // error callback may use the backend. Inputs and outputs share this list, and a sink
        // leaves it when its port object is destroyed, not at closePort.
        std::vector<std::shared_ptr<ErrorSink>> sinks;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            for (const auto& sink : core->errorSinks) {
                if (sink->port == port) sinks.push_back(sink);
            }
        }
        for (const auto& sink : sinks) {
            std::lock_guard<std::mutex> lock(sink->mutex);
            if (sink->callback) sink->callback(type, text);
        }
    }

    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(core->mutex);
        return core->sent;
    }
    // Messages sent to an output after it was closed (they reach no one).
    std::size_t sentAfterClose() const {
        std::lock_guard<std::mutex> lock(core->mutex);
        return core->sentAfterClose;
    }
    // Input and output listings count alike, so a scan of both adds 2. A listing that throws is
    // counted; one answered empty because the gate has given up is not.
    std::size_t listings() const { return core->listings; }
    // Options of the last port opened.
    Qiv::MidiPortOptions lastOptions() const {
        std::lock_guard<std::mutex> lock(core->mutex);
        return core->lastOptions;
    }

    std::string getApiName() override { return "fake"; }
    std::vector<std::string> getInputPortNames() override {
        // The exchange clears the flag, so one request causes one loss. Only an input listing
        // looks at it; an output listing made first still shows the old ports.
        if (core->loseAtListing.exchange(false)) {
            // The lock must end with this block, since list takes the same mutex again below.
            std::lock_guard<std::mutex> lock(core->mutex);
            ++core->losses;
            core->ins.clear();
            core->outs.clear();
        }
        return core->gate.givenUp() ? std::vector<std::string>{} : list(core->ins);
    }
    uint64_t serverLosses() override { return core->losses; }
    std::vector<std::string> getOutputPortNames() override {
        return core->gate.givenUp() ? std::vector<std::string>{} : list(core->outs);
    }
    // Openings are what enter the gate here, so a thread held in the open hook can show up as
    // stuck, while one held in the close hook does not.
    bool stuckIn(std::thread::id thread, std::chrono::milliseconds age) override {
        return core->gate.stuck(thread, age);
    }
    void leave(std::thread::id thread) override {
        // A left thread stays in the gate for good: so does the gate.
        static auto* kept = new std::vector<std::shared_ptr<Core>>();
        static std::mutex keptMutex;
        {
            std::lock_guard<std::mutex> lock(keptMutex);
            kept->push_back(core);
        }
        core->gate.leave(thread);
    }
    bool givenUp() override { return core->gate.givenUp(); }

    // Returns null when the gate refuses the call, before or after the hook, or when no input port
    // has that name. The name is looked up after the hook, so a hook that removes the port makes
    // this opening fail.
    std::unique_ptr<Qiv::IMidiInput> openInput(const std::string& name, const Qiv::MidiPortOptions& options,
                                               Qiv::MidiInputCallback onMessage,
                                               Qiv::MidiErrorCallback onError) override {
        Qiv::JackCallGate::Section call(core->gate, "open", "MIDI port IN " + name);
        if (!call) return nullptr;
        runOpenHook(name);
        if (!call.call("open")) return nullptr;
        // Held to the end of the method, as sink needs it; the hook has already run by then,
        // because it may block or call the backend.
        std::lock_guard<std::mutex> lock(core->mutex);
        if (std::find(core->ins.begin(), core->ins.end(), name) == core->ins.end()) return nullptr;
        // Reached only when the port was found, so a failed opening leaves the earlier options in
        // place.
        core->lastOptions = options;
        auto state = std::make_shared<InputState>();
        state->port = name;
        state->callback = std::move(onMessage);
        // An input opened closed is still registered, but deliver passes it over.
        state->open = !core->openClosed;
        core->inputs.push_back(state);
        return std::make_unique<Input>(core, state, sink(name, std::move(onError)));
    }

    // Follows the same steps as openInput, but the Core keeps no record of the output besides its
    // error sink: the open flag lives in the Output itself.
    std::unique_ptr<Qiv::IMidiOutput> openOutput(const std::string& name, const Qiv::MidiPortOptions& options,
                                                 Qiv::MidiErrorCallback onError) override {
        Qiv::JackCallGate::Section call(core->gate, "open", "MIDI port OUT " + name);
        if (!call) return nullptr;
        runOpenHook(name);
        if (!call.call("open")) return nullptr;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (std::find(core->outs.begin(), core->outs.end(), name) == core->outs.end()) return nullptr;
        core->lastOptions = options;
        return std::make_unique<Output>(core, name, !core->openClosed, sink(name, std::move(onError)));
    }

private:
    struct InputState {
        std::string port;
        // Guards callback alone. The open flag is atomic, so a callback may close its own input
        // without touching this mutex.
        std::mutex callbackMutex;
        Qiv::MidiInputCallback callback;
        std::atomic<bool> open{true};
    };
    struct ErrorSink {
        std::string port;
        std::mutex mutex;
        Qiv::MidiErrorCallback callback;
    };
    // The mutex guards the port lists, inputs, error sinks, sent records, last options and hooks.
    // The atomics and the gate are used without it, and the clock is set once, in the backend's
    // constructor, before any port can read it.
    struct Core {
        mutable std::mutex mutex;
        std::vector<std::string> ins;
        std::vector<std::string> outs;
        std::atomic<bool> failListing{false};
        std::atomic<bool> failSends{false};
        std::atomic<bool> openClosed{false};
        std::atomic<bool> loseAtListing{false};
        std::atomic<uint64_t> losses{0};
        std::atomic<std::size_t> listings{0};
        std::vector<std::shared_ptr<InputState>> inputs;
        std::vector<std::shared_ptr<ErrorSink>> errorSinks;
        std::vector<Sent> sent;
        std::size_t sentAfterClose{0};
        Qiv::MidiPortOptions lastOptions;
        Qiv::MidiClock clock;
        std::function<void(const std::string&)> openHook;
        std::function<void(const std::string&)> closeHook;
        Qiv::JackCallGate gate;
    };

    void runOpenHook(const std::string& port) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            // Copied under the lock and called outside it, so that a hook holding this thread
            // leaves the rest of the backend usable. Replacing the hook meanwhile affects later
            // openings, not the one in progress.
            hook = core->openHook;
        }
        if (hook) hook(port);
    }

    class Input : public Qiv::IMidiInput {
    public:
        Input(std::shared_ptr<Core> core, std::shared_ptr<InputState> state, std::shared_ptr<ErrorSink> errors)
            : core(std::move(core)), state(std::move(state)), errors(std::move(errors)) {}
        ~Input() override {
            // Comes first and waits for a running callback, so none runs once the input is gone. A
            // delivery that had already picked up this state then finds an empty callback and
            // skips it.
            cancelCallback();
            std::lock_guard<std::mutex> lock(core->mutex);
            core->inputs.erase(std::remove(core->inputs.begin(), core->inputs.end(), state), core->inputs.end());
            core->errorSinks.erase(std::remove(core->errorSinks.begin(), core->errorSinks.end(), errors),
                                   core->errorSinks.end());
        }
        std::string getPortName() override { return state->port; }
        bool isPortOpen() override { return state->open; }
        void cancelCallback() override {
            std::lock_guard<std::mutex> lock(state->callbackMutex);
            state->callback = nullptr;
        }
        // Does not wait: a delivery already past its check of the flag still calls the callback.
        // Use cancelCallback where that matters.
        void closePort() override { state->open = false; }

    private:
        std::shared_ptr<Core> core;
        std::shared_ptr<InputState> state;
        std::shared_ptr<ErrorSink> errors;
    };

    class Output : public Qiv::IMidiOutput {
    public:
        Output(std::shared_ptr<Core> core, std::string port, bool open, std::shared_ptr<ErrorSink> errors)
            : core(std::move(core)), port(std::move(port)), open(open), errors(std::move(errors)) {}
        // Does not call closePort, so an output destroyed without being closed runs no close hook.
        ~Output() override {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->errorSinks.erase(std::remove(core->errorSinks.begin(), core->errorSinks.end(), errors),
                                   core->errorSinks.end());
        }
        std::string getPortName() override { return port; }
        bool isPortOpen() override { return open; }
        void sendMessage(const Qiv::MidiMessage& message) override {
            // Tested before the open flag, so while sends fail even a closed output throws and
            // sentAfterClose stays as it was.
            if (core->failSends) throw std::runtime_error("fake send failure");
            // Read before the lock, so that the test's clock function runs without the mutex. With
            // several sending threads the records may therefore be out of time order: one stamped
            // 11 can be stored ahead of one stamped 10.
            const auto at = Qiv::readClock(core->clock);
            std::lock_guard<std::mutex> lock(core->mutex);
            if (!open) {
                ++core->sentAfterClose;
                return;
            }
            core->sent.push_back({port, message, at});
        }
        void closePort() override {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard<std::mutex> lock(core->mutex);
                hook = core->closeHook;
            }
            // The port still counts as open while the hook runs, so messages sent during a held
            // close are recorded in sent, not in sentAfterClose. The hook runs at every call, even
            // on an output already closed.
            if (hook) hook(port);
            open = false;
        }

    private:
        std::shared_ptr<Core> core;
        std::string port;
        std::atomic<bool> open;
        std::shared_ptr<ErrorSink> errors;
    };

    // With core->mutex held.
    std::shared_ptr<ErrorSink> sink(const std::string& port, Qiv::MidiErrorCallback callback) {
        auto errors = std::make_shared<ErrorSink>();
        errors->port = port;
        errors->callback = std::move(callback);
        // The port object made with this sink erases it again in its destructor, finding it by
        // pointer, so two ports of the same name keep separate sinks.
        core->errorSinks.push_back(errors);
        return errors;
    }

    std::vector<std::shared_ptr<InputState>> inputsOn(const std::string& port) {
        std::lock_guard<std::mutex> lock(core->mutex);
        // A snapshot that shares ownership: the states in it stay valid even if their inputs are
        // destroyed during the delivery.
        std::vector<std::shared_ptr<InputState>> found;
        for (const auto& input : core->inputs) {
            if (input->port == port) found.push_back(input);
        }
        return found;
    }

    void add(std::vector<std::string>& names, const std::string& name) {
        std::lock_guard<std::mutex> lock(core->mutex);
        // A name is listed once, however often it is added, so a single remove makes the port
        // disappear.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    void remove(std::vector<std::string>& names, const std::string& name) {
        std::lock_guard<std::mutex> lock(core->mutex);
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    }
    std::vector<std::string> list(const std::vector<std::string>& names) {
        // Counted before the failure switch is tested, so failed attempts show in listings too.
        ++core->listings;
        if (core->failListing) throw Qiv::MidiError("fake MIDI system unavailable", Qiv::MidiError::DRIVER_ERROR);
        std::lock_guard<std::mutex> lock(core->mutex);
        return names;
    }

    std::shared_ptr<Core> core;
};

// Puts a fake MIDI system in place of the process's for one scope.
class ScopedFakeMidi {
public:
    explicit ScopedFakeMidi(Qiv::MidiClock clock = nullptr)
        : fake(std::make_shared<FakeMidiBackend>(std::move(clock))) {
        Qiv::QivMidiBackend::install(fake);
    }
    // Installs null, not the backend that was there before, so these scopes must not be nested:
    // the end of an inner one would also take away the outer one's fake.
    ~ScopedFakeMidi() { Qiv::QivMidiBackend::install(nullptr); }
    // A copy would uninstall the fake at its own end, while the first object is still in scope.
    ScopedFakeMidi(const ScopedFakeMidi&) = delete;
    ScopedFakeMidi& operator=(const ScopedFakeMidi&) = delete;

    FakeMidiBackend& operator*() const { return *fake; }
    FakeMidiBackend* operator->() const { return fake.get(); }

    std::shared_ptr<FakeMidiBackend> fake;
};

}  // namespace QivTest
