#pragma once

// The control-surface engine under test: a look at its queues and maps, a
// subclass that records what reaches the context's hand-over points, and the
// port-pair file and settings of the scratch install root.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MidiTestSupport.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "support/FakeMidiBackend.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace Qiv {

// Reaches into the engine for tests (a friend of it).
class QivHUIEngineProbe {
public:
    using Engine = QivHUIEngine;

    static void setRunning(Engine& e, bool running) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        e._Running = running;
    }
    static bool running(Engine& e) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        return e._Running;
    }
    static std::vector<QivHUIZorvQueueElement> zorvQueue(Engine& e) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        return {e._ZorvQueue.begin(), e._ZorvQueue.end()};
    }
    static std::vector<QivHUIQueueElement> huiQueue(Engine& e) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        return {e._HUIQueue.begin(), e._HUIQueue.end()};
    }
    static void clearQueues(Engine& e) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        for (auto& element : e._ZorvQueue) element.destroy();
        e._ZorvQueue.clear();
        e._HUIQueue.clear();
        e._DirectQueued = 0;
        e._DirectRealTimeQueued = 0;
    }
    // Nothing queued, nothing being sent and no request waiting for the
    // processing thread's next pass.
    static bool idle(Engine& e) {
        {
            std::lock_guard<std::mutex> lock(e._QueueMutex);
            if (!e._ZorvQueue.empty() || !e._HUIQueue.empty()) return false;
        }
        {
            std::lock_guard<std::mutex> lock(e._MidiOutMutex);
            if (!e._MidiOutQueue.empty() || e._SendingDevice != nullptr) return false;
        }
        return !e.hasImmediateWork();
    }
    static void wake(Engine& e) { e.wake(); }
    static std::size_t midiOutSize(Engine& e) {
        std::lock_guard<std::mutex> lock(e._MidiOutMutex);
        return e._MidiOutQueue.size();
    }
    static Engine::DeviceMap controllers(Engine& e) {
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        return e._ControllerDevices;
    }
    static Engine::DeviceMap daws(Engine& e) {
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        return e._DawDevices;
    }
    static void setMode(Engine& e, Engine::HUI_MODE mode) { e._Mode = mode; }
    static void setMcConfigured(Engine& e, bool on) { e._McConfigured = on; }
    static bool dawActive(Engine& e) { return e._DawActive; }
    // One runner tick on the calling thread.
    static void process(Engine& e) { e.process(); }
    // A configuration pass as the runner makes it: the ports listed first.
    static void readConfig(Engine& e) {
        e.listPorts();
        e.readConfig();
    }
    static bool readPorts(Engine& e, Engine::PortNames& ci, Engine::PortNames& co, Engine::PortNames& di,
                          Engine::PortNames& dout, Engine::Protocols& protocols, Engine::HUI_MODE& mode) {
        e.listPorts();
        bool changed = false;
        return e.readMidiPortsFromConfig(ci, co, di, dout, protocols, mode, changed);
    }
    // Binds the port-pair file as initHUIEngine does, without its threads.
    static void bindPortPairFile(Engine& e, const std::string& path) { e._PortPairFile.initialize(path, "|,|"); }
    static void refreshPortCache(Engine& e) { e._PortsManager.refresh(); }
    static void addPending(Engine& e, QivHUIDevice* device) {
        std::lock_guard<std::mutex> lock(e._DeleteMutex);
        e._DevicesToDelete.push_back(device);
    }
    static void sendMidiOut(Engine& e) { e.sendMidiOut(); }
    static void connect(Engine& e, bool controllers, Engine::ReceiveCallback callback) {
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        e.initPortConnections(controllers ? e._ControllerDevices : e._DawDevices, callback);
    }
    static void createDevices(Engine& e, bool controllers, Engine::PortNames ins, Engine::PortNames outs,
                              Engine::Protocols protocols) {
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        e.initMidiPorts(controllers ? e._ControllerDevices : e._DawDevices, std::move(ins), std::move(outs),
                        std::move(protocols), controllers);
    }
    static void setInitialized(Engine& e, bool on) { e._Initialized = on; }
    static void stampDawPing(Engine& e) { e.stamp(e._LastDawPing); }
    static void runDawWatchdog(Engine& e) { e.runDawWatchdog(); }
    static unsigned bankStart(Engine& e) { return e._BankStart; }
    static void setBankStart(Engine& e, unsigned start) { e._BankStart = start; }
    static bool mediatorMode(Engine& e) { return e._MediatorMode; }
    static void setMediatorMode(Engine& e, bool on) { e._MediatorMode = on; }
    static bool mediatorToDawActive(Engine& e) { return e._MediatorToDawActive; }
    static bool mediatorToggleRequested(Engine& e) { return e._MediatorToggle.toggleRequested; }
    static bool functionToggleRequested(Engine& e) { return e._FunctionToggle.toggleRequested; }
    static void clearToggleRequests(Engine& e) {
        e._MediatorToggle.toggleRequested = false;
        e._FunctionToggle.toggleRequested = false;
    }
    static bool lazyTopologyRequested(Engine& e) { return e._LazyTopologyRequested; }
    static bool initialTopologyPending(Engine& e) { return e._InitialTopologyPending; }
    // A request the processing thread has yet to act on.
    static bool workPending(Engine& e) { return e.hasImmediateWork(); }
    // As a press of the configured function key does.
    static void requestFunctionToggle(Engine& e) {
        e._FunctionToggle.toggleRequested = true;
        e.wake();
    }
    // Whether another thread could take the configuration lock right now
    // (a thread cannot ask that of a lock it may hold itself).
    static bool configLockFree(Engine& e) {
        bool free = false;
        std::thread([&] {
            free = e._ConfigMutex.try_lock();
            if (free) e._ConfigMutex.unlock();
        }).join();
        return free;
    }
    // A request flag the processing thread has not taken yet.
    static bool requestPending(Engine& e) { return e.hasImmediateWork(); }
    // A device-info request as the input threads and the context make one.
    static void requestDeviceInfo(Engine& e) {
        e._DeviceInfoRequested = true;
        e.wake();
    }
    // Runs f(engine) with the configuration lock held, as the engine's own callers do.
    template <typename F>
    static auto locked(Engine& e, F f) {
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        return f(e);
    }
};

}  // namespace Qiv

namespace QivTest {

using namespace std::chrono_literals;
using Probe = Qiv::QivHUIEngineProbe;

inline std::string portPairFile() { return ScratchRoot::get().path() + "/config/qivsa_hui.config"; }

inline void writePortPairs(const std::string& text) {
    std::ofstream(portPairFile(), std::ios::binary | std::ios::trunc) << text;
}

inline void removePortPairs() {
    std::error_code ignored;
    std::filesystem::remove(portPairFile(), ignored);
}

inline void setSurfaceKey(const std::string& key, const std::string& value) {
    Qiv::ConfigReader::GetInstance()->setStringValue(key, value, Qiv::ConfigReader::USER_VAULT);
}

// The engine's settings back to their defaults, no port-pair file.
inline void resetEngineSettings() {
    clearSurfaceSettings();
    using P = Qiv::ConfigReader::XML_PATHS;
    for (const auto* key : {&P::HUI_SERVER_MODE_CHECK, &P::HUI_SELECT_TO_ZORV, &P::HUI_SERVER_MEDIATOR}) {
        setSurfaceKey(*key, "");
    }
    removePortPairs();
}

// Waits for `passes` more passes of the engine's processing thread, each
// started after this call (the engine is woken for each): whatever the engine
// would do at the clock's present reading has been done. The positive marker
// for checks that something did not happen.
inline bool processingPassesDone(Qiv::QivHUIEngine& engine, int passes = 2,
                                 std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    for (int i = 0; i < passes; ++i) {
        const auto before = engine.processingPasses();
        Probe::wake(engine);
        if (!waitUntil([&] { return engine.processingPasses() > before; }, wait)) return false;
    }
    return true;
}

inline LogWatch midiLogWatch() { return LogWatch(ScratchRoot::get().path() + "/logs", "qiv_midi"); }

// Threads of this process whose name is `name`.
inline std::vector<int> threadsNamed(const std::string& name) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// User plus system time of one thread, in clock ticks, from /proc.
inline long threadCpuTicks(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may hold blanks: the fields are counted after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// CPU time of one thread in nanoseconds from /proc (schedstat: time on the
// CPU); -1 when the kernel does not keep it.
inline long long threadCpuNanos(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    if (!(in >> ns)) return -1;
    return ns;
}

// An engine whose hand-over points to the context record what reaches them.
class RecordingEngine : public Qiv::QivHUIEngine {
public:
    explicit RecordingEngine(Qiv::MidiClock clock = nullptr) : QivHUIEngine(std::move(clock)) {}
    // The threads call the recording points: they end before this object does.
    ~RecordingEngine() override { stop(); }

    struct Solo {
        uint32_t unit;
        uint8_t type;
    };

    std::vector<Solo> solos() {
        std::lock_guard<std::mutex> lock(mutex);
        return soloCalls;
    }
    // One call of contextPushParam.
    struct Param {
        unsigned index;
        unsigned short value;
        Qiv::IHUI::HUI_MSG_TYPE operation;
        bool operator==(const Param&) const = default;
    };
    // What contextGetHUIUnitState answers.
    struct UnitState {
        Qiv::MidiMessageList messages;
        StripStateMap states;
        bool answered{true};
    };

    int topologyRefreshes() const { return refreshes; }
    // Passes of the processing thread completed so far.
    unsigned passes() const { return completedPasses; }
    int deviceInfos() const { return deviceInfoCalls; }
    // Unit heartbeats (type 64) and DAW heartbeats (type 65) together.
    int heartbeats() const { return heartbeatCalls; }
    int dawHeartbeats() const { return dawHeartbeatCalls; }
    std::vector<Param> params() {
        std::lock_guard<std::mutex> lock(mutex);
        return paramCalls;
    }
    // Global strip index of every fader touch handed on.
    std::vector<unsigned> touches() {
        std::lock_guard<std::mutex> lock(mutex);
        return touchCalls;
    }
    // Bank starts above this are clamped to it, as the context does past the last strips.
    void setMaxBankStart(unsigned max) { maxBankStart = max; }
    void setUnitState(UnitState state) {
        std::lock_guard<std::mutex> lock(mutex);
        unitState = std::move(state);
    }
    // First strip of every snapshot asked for.
    std::vector<unsigned> snapshots() {
        std::lock_guard<std::mutex> lock(mutex);
        return snapshotCalls;
    }
    void setFaderSpecialMode(bool on) { specialMode = on; }
    // Runs once, inside the next snapshot (the configuration lock held).
    void duringNextSnapshot(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(mutex);
        inSnapshot = std::move(f);
    }

    // The processing thread stops in its next look at the fader special mode
    // (between passes, holding no engine lock) until release().
    void holdProcessing() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = true;
    }
    bool waitHeld(std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        held = false;
        ++releases;
        changed.notify_all();
    }

protected:
    void configurationRun() override {
        QivHUIEngine::configurationRun();
        ++completedPasses;
    }
    void contextProcessSolo(Qiv::QivHUIZorvQueueElement& element) override {
        std::lock_guard<std::mutex> lock(mutex);
        soloCalls.push_back({element.getReceiver(), element.getMsgType()});
    }
    bool contextGetFaderSpecialMode() override {
        std::unique_lock<std::mutex> lock(mutex);
        // Never inside a step that holds the configuration lock.
        if (hold && lockedSteps == 0) {
            held = true;
            changed.notify_all();
            // A hold that follows the release at once must not keep this one.
            const unsigned generation = releases;
            changed.wait(lock, [&] { return releases != generation; });
        }
        return specialMode;
    }
    void contextSetFaderSpecialMode(bool on) override { specialMode = on; }
    bool contextRefreshTopology(bool) override {
        ++refreshes;
        return false;
    }
    unsigned contextValidateIndex(unsigned index) override { return std::min(index, maxBankStart.load()); }
    void sendDeviceInfo(Qiv::QivHUIDevice* device, bool selectLeds) override {
        ++deviceInfoCalls;
        Locked step;
        QivHUIEngine::sendDeviceInfo(device, selectLeds);
    }
    void activateMediatorModeToDAW() override {
        Locked step;
        QivHUIEngine::activateMediatorModeToDAW();
    }
    void toggleMediatorMode() override {
        Locked step;
        QivHUIEngine::toggleMediatorMode();
    }
    void contextSendHeartbeat(bool daw) override {
        ++heartbeatCalls;
        if (daw) ++dawHeartbeatCalls;
    }
    void contextPushParam(unsigned index, unsigned short value, Qiv::IHUI::HUI_MSG_TYPE operation, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        paramCalls.push_back({index, value, operation});
    }
    void contextPushFaderTouch(unsigned index, unsigned, bool touched, Qiv::MidiMessageList&,
                               Qiv::ICExtMessageFactory*) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (touched) touchCalls.push_back(index);
    }
    // "S" and the global strip index, so that a drawn name tells which strip it is.
    std::string contextGetChannelName(unsigned index, uint8_t) override { return "S" + std::to_string(index); }
    bool contextGetHUIUnitState(unsigned firstStrip, Qiv::IQivHUIDevice*, Qiv::MidiMessageList& list,
                                StripStateMap& states) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook.swap(inSnapshot);
        }
        if (hook) hook();
        std::lock_guard<std::mutex> lock(mutex);
        snapshotCalls.push_back(firstStrip);
        list.insert(list.end(), unitState.messages.begin(), unitState.messages.end());
        states = unitState.states;
        return unitState.answered;
    }

private:
    // Marks the steps the engine runs with its configuration lock held.
    static inline thread_local int lockedSteps = 0;
    struct Locked {
        Locked() { ++lockedSteps; }
        ~Locked() { --lockedSteps; }
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Solo> soloCalls;
    bool hold{false};
    bool held{false};
    unsigned releases{0};
    std::atomic<int> refreshes{0};
    std::atomic<unsigned> completedPasses{0};
    std::atomic<int> deviceInfoCalls{0};
    std::atomic<int> heartbeatCalls{0};
    std::atomic<int> dawHeartbeatCalls{0};
    std::atomic<unsigned> maxBankStart{~0u};
    std::atomic<bool> specialMode{false};
    std::vector<Param> paramCalls;
    std::vector<unsigned> touchCalls;
    std::vector<unsigned> snapshotCalls;
    UnitState unitState;
    std::function<void()> inSnapshot;
};

}  // namespace QivTest
