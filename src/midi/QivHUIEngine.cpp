/*
 * Runs the MIDI side of control surfaces on two threads: a runner whose periodic pass checks
 * ports, reloads the configuration and queues pings, and a processing thread that serves the
 * queues filled by the push methods. Port pairs live in two maps, one for controllers and one for
 * DAWs, guarded by _ConfigMutex. A pair leaves its map first, is then detached, and is deleted
 * only once no outgoing message refers to it. The lifecycle calls share one recursive lock and go
 * in the order initHUIEngine, start, stop, destroy; restart runs that cycle itself. A thread held
 * inside a MIDI call is detached after a time limit, and from then on its devices are kept instead
 * of deleted.
 */
#include "midi/QivHUIEngine.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

#include "connectors/ConnectionHandler.h"
#include "connectors/IConnectionManager.h"
#include "core/LoggerFactoryQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/JackCallGate.h"
#include "midi/QivCExtExecutor.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivMidiBackend.h"
#include "proxy/ZorvContext.h"
#include "proxy/messages/IMessage.h"
#include "proxy/messages/ZorvTypes.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// Units of the hardware types the engine follows take its delegate when
// their connection starts (service mode only).
const bool delegateSourceSet = [] {
    // Hands over a function and not the engine itself: the singleton is looked up when the handler
    // calls it, not during static initialisation, when other statics may not exist yet.
    ConnectionHandler::setHuiDelegateSource(
        []() -> IQivHUIDelegate* { return SingletonQiv<QivHUIEngine>::GetInstance()->getDelegate(); });
    return true;
}();

constexpr const char* PORT_PAIR_FILE = "config/qivsa_hui.config";
constexpr const char* PORT_PAIR_SEPARATOR = "|,|";

// Reads a little-endian 16-bit value: bytes 90 01 give 0x0190, which is 400. The cast to unsigned
// char matters: where char is signed, 0x90 would be sign-extended and its high bits would spoil
// the OR.
uint16_t readU16(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

}  // namespace

// The parameter is moved into _Clock, so the ports manager and the context are built from the
// member, not from the emptied parameter. This needs _Clock to be declared before both of them in
// the class.
QivHUIEngine::QivHUIEngine(MidiClock clock)
    : AbstractRunner(static_cast<uint32_t>(TICK.count()), true),
      _Clock(std::move(clock)),
      _PortsManager(_Clock),
      _Context(this, _Clock) {}

QivHUIEngine::~QivHUIEngine() {
    // A std::thread destroyed while still joinable terminates the process, so both are stopped
    // here if nobody did it before.
    if (worker.joinable() || _ProcessingThread.joinable()) stop();
    // What a service that stopped the engine left: devices whose last
    // messages never went out, and unit messages nobody took.
    for (DeviceMap* devices : {&_ControllerDevices, &_DawDevices}) {
        for (auto& entry : *devices) _DevicesToDelete.push_back(entry.second);
        devices->clear();
    }
    // A thread left in a MIDI call may still be using one of these devices, so in that case they
    // are parked for good instead of deleted.
    if (_LeftThreads) {
        leaveDevices(_DevicesToDelete);
    } else {
        for (QivHUIDevice* device : _DevicesToDelete) {
            if (device == nullptr) continue;
            device->destroy();
            delete device;
        }
    }
    _DevicesToDelete.clear();
    // Dropping the container does not call destroy() on its elements, so each one still queued is
    // released by hand.
    for (auto& element : _ZorvQueue) element.destroy();
}

// True at most once per period, and the stamp moves only then. The comparison is strict: with a
// stamp of 10.0 s and a period of 1 s, 11.0 s is not yet due, while 11.2 s is and becomes the new
// stamp. Because the stamp is set to now and not to stamp plus period, a late pass is not followed
// by a burst of catch-up runs.
bool QivHUIEngine::due(Stamp& s, Clock::duration period) {
    const auto t = now();
    if (!(fromNanos(s) + period < t)) return false;
    s = toNanos(t);
    return true;
}

// --- Lifecycle ---------------------------------------------------------------

bool QivHUIEngine::initHUIEngine() {
    // The mutex is recursive because restart() holds it while it calls destroy(), this method and
    // start().
    std::lock_guard<std::recursive_mutex> life(_LifecycleMutex);
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "initHUIEngine", ILoggerLevel::INFO_LEVEL);
    if (_Initialized) {
        HUI_LOG(ERROR_LEVEL, "MIDI engine already initialized!");
        return false;
    }
    stamp(_InitTime);
    {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        _PortPairFile.initialize(PathManager::GetInstance()->getPathOf(PORT_PAIR_FILE), PORT_PAIR_SEPARATOR);
        _ConnectionManager = ZorvContext::getConnectionManager();
        contextRegisterChannelListener();
        if (_ConnectionManager != nullptr) _ConnectionManager->registerTopologyListener(this);
        contextRefreshTopology(_SelectToZorv);
    }
    {
        // The push methods refuse everything until _Running is set. It changes under the mutex
        // they check it with, so no push sees a half-made switch.
        std::lock_guard<std::mutex> lock(_QueueMutex);
        _Running = true;
        ++_WorkCount;
    }
    // A destroy without a stop leaves the thread running: it serves on.
    if (!_ProcessingThread.joinable()) {
        {
            // Cleared before the thread exists. Left over from an earlier run, a true value would
            // make stopThreads() take the new thread for ended and block in join().
            std::lock_guard<std::mutex> lock(_QueueMutex);
            _ProcessingEnded = false;
        }
        _ProcessingThread = std::thread([this] {
            processMsgs();
            {
                // Set under the mutex and followed by a notify, so the wait in stopThreads() can't
                // miss it between testing the flag and going to sleep.
                std::lock_guard<std::mutex> lock(_QueueMutex);
                _ProcessingEnded = true;
            }
            _QueueCondition.notify_all();
        });
    }
    QIV_LOG_INFO("HUI engine initialized.");
    _Initialized = true;
    return true;
}

void QivHUIEngine::start() {
    std::lock_guard<std::recursive_mutex> life(_LifecycleMutex);
    // A second runner would replace a thread that is still running.
    if (worker.joinable()) {
        HUI_LOG(WARNING_LEVEL, "MIDI engine runner already started.");
        return;
    }
    AbstractRunner::start();
}

// Ends the two threads only. The port pairs stay in their maps, with their ports open, until
// destroy() takes them down.
void QivHUIEngine::stop() {
    // Counted before the lock: a restart that holds it waiting for a slow call
    // gives way, so that the service's stop keeps its bound.
    struct Waiting {
        std::atomic<int>& count;
        explicit Waiting(std::atomic<int>& count) : count(count) { ++count; }
        ~Waiting() { --count; }
    } waiting(_StopsWaiting);
    std::lock_guard<std::recursive_mutex> life(_LifecycleMutex);
    stopThreads(STOP_WAIT_ON_MIDI);
}

// Ends the runner first, then the processing thread. The limit is how long a call into the MIDI
// system may hold either of them before the thread is detached; the caller must hold
// _LifecycleMutex.
void QivHUIEngine::stopThreads(std::chrono::milliseconds limit) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    // Taken before anything is joined or detached, since a std::thread loses its id then. The wait
    // for the processing thread can so still ask whether the runner, detached a moment ago, is
    // stuck in a call.
    const std::vector<std::thread::id> threads = {worker.get_id(), _ProcessingThread.get_id()};
    // Only a runner that was started: a stop before any start would make the
    // next start end at once.
    if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) {
        // From its own pass: the loop ends after it, nothing to wait for.
        requestStop();
    } else if (worker.joinable()) {
        requestStop();
        if (awaitOrLeave(
                worker.get_id(), "runner", threads,
                [this](std::chrono::milliseconds wait) { return waitForEnd(wait); }, limit)) {
            worker.join();
        } else {
            worker.detach();
        }
        QIV_LOG_INFO("Terminating runner DONE.");
    }
    {
        // From here on pushes are refused. The changed _WorkCount and the notify wake a processing
        // thread that is waiting for work, so that it can see the flag.
        std::lock_guard<std::mutex> lock(_QueueMutex);
        _Running = false;
        ++_WorkCount;
    }
    _QueueCondition.notify_all();
    if (_ProcessingThread.joinable()) {
        const bool ended = awaitOrLeave(
            _ProcessingThread.get_id(), "processing thread", threads,
            [this](std::chrono::milliseconds wait) {
                // Returns true as soon as the thread has reported its end, or false after one wait
                // slice, which lets awaitOrLeave() look at the MIDI system in between.
                std::unique_lock<std::mutex> lock(_QueueMutex);
                return _QueueCondition.wait_for(lock, wait, [this] { return _ProcessingEnded; });
            },
            limit);
        // Joining or detaching can throw std::system_error; it is logged so that the rest of the
        // shutdown still runs.
        try {
            if (ended) {
                _ProcessingThread.join();
            } else {
                _ProcessingThread.detach();
            }
        } catch (const std::exception& e) {
            HUI_LOG(ERROR_LEVEL, "Something went wrong during thread join: " << e.what());
        }
    }
}

// Polls in slices of 50 ms until the thread ends (true, the caller joins it) or is given up
// (false, the caller detaches it). Without a backend there is no MIDI call that could hold the
// thread, so the wait then has no bound.
bool QivHUIEngine::awaitOrLeave(std::thread::id thread, const char* name, const std::vector<std::thread::id>& threads,
                                const std::function<bool(std::chrono::milliseconds)>& waitEnd,
                                std::chrono::milliseconds limit) {
    const auto backend = QivMidiBackend::existing();
    auto since = std::chrono::steady_clock::now();
    while (!waitEnd(std::chrono::milliseconds(50))) {
        // A call into the MIDI system that never returns must not keep the
        // service from stopping: neither the thread in it, nor one that waits
        // for a lock that thread holds.
        if (!backend) continue;
        // Applies only to the longer limit that restart() passes. A plain stop() counts itself in
        // _StopsWaiting too, but already comes with the short limit, so it does not keep resetting
        // its own clock here.
        if (limit > STOP_WAIT_ON_MIDI && _StopsWaiting.load() > 0) {
            // A restart's stop, and the service's own stop waits behind it.
            limit = STOP_WAIT_ON_MIDI;
            since = std::chrono::steady_clock::now();
        }
        // Two ways to give up: this thread has itself been in a call for the limit, or the whole
        // wait has lasted that long and the cause is another engine thread in a call, or a backend
        // already given up. A thread that is merely slow with its own work matches neither and is
        // waited for.
        bool left = backend->stuckIn(thread, limit);
        if (!left && std::chrono::steady_clock::now() - since >= limit) {
            left = backend->givenUp() || std::any_of(threads.begin(), threads.end(), [&](std::thread::id other) {
                       return backend->stuckIn(other, limit);
                   });
        }
        if (!left) continue;
        backend->leave(thread);
        // This changes how the engine ends: restart() now refuses, and destroy() and the
        // destructor park the devices instead of deleting them.
        _LeftThreads = true;
        HUI_LOG(ERROR_LEVEL, "The MIDI engine's " << name
                                                  << " is held by a call into the MIDI system that has not returned: "
                                                     "it is left there, and control surfaces stay stopped until the "
                                                     "service is restarted.");
        return false;
    }
    return true;
}

// Names the first engine thread that has been inside one MIDI call for at least the given age, the
// runner before the processing thread; null when neither has, or when no backend exists. The name
// goes straight into the log text of restart().
const char* QivHUIEngine::threadInCall(std::chrono::milliseconds age) {
    const auto backend = QivMidiBackend::existing();
    if (!backend) return nullptr;
    if (worker.joinable() && backend->stuckIn(worker.get_id(), age)) return "runner";
    if (_ProcessingThread.joinable() && backend->stuckIn(_ProcessingThread.get_id(), age)) return "processing thread";
    return nullptr;
}

void QivHUIEngine::leaveDevices(const std::vector<QivHUIDevice*>& devices) {
    // They stay for the rest of the process; what comes in on them no longer
    // reaches the engine (cancelling a callback asks nothing of the MIDI system).
    static auto* kept = new std::vector<QivHUIDevice*>();
    static std::mutex keptMutex;
    // The list is allocated once and never freed, so static destruction at process exit does not
    // touch devices that a left thread may still hold.
    for (QivHUIDevice* device : devices) {
        if (device == nullptr) continue;
        device->detachPorts();
        // Taken after detachPorts(), so a slow detach of one device does not block another caller
        // on this list.
        std::lock_guard<std::mutex> lock(keptMutex);
        kept->push_back(device);
    }
}

// Takes down the port pairs and the topology registration, but no threads. It has to run before
// initHUIEngine() can succeed again, because that one returns false while _Initialized is set.
void QivHUIEngine::destroy() {
    std::lock_guard<std::recursive_mutex> life(_LifecycleMutex);
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "destroy", ILoggerLevel::INFO_LEVEL);
    {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        // Unregistered before the pairs go. The block ends before clearConfig() is called, which
        // locks the same non-recursive mutex itself.
        if (_ConnectionManager != nullptr) _ConnectionManager->unregisterTopologyListener(this);
        // The next initHUIEngine takes it afresh; the runtime may be gone by then.
        _ConnectionManager = nullptr;
    }
    if (_LeftThreads) {
        // Their ports can't be closed, and a left thread may hold a device
        // (and the lock on the ones waiting for deletion).
        HUI_LOG(WARNING_LEVEL, "Port pairs are left as they are: a call into the MIDI system never returned.");
        std::vector<QivHUIDevice*> devices;
        {
            // Only the emptying of the maps is done under the lock; the devices are detached after
            // it is released.
            std::lock_guard<std::mutex> lock(_ConfigMutex);
            for (DeviceMap* map : {&_ControllerDevices, &_DawDevices}) {
                for (auto& entry : *map) devices.push_back(entry.second);
                map->clear();
            }
        }
        leaveDevices(devices);
        _Initialized = false;
        return;
    }
    // Controllers are blanked before their ports close, DAW pairs are just closed.
    clearConfig(_ControllerDevices, true);
    clearConfig(_DawDevices, false);
    // Gives outgoing messages a moment to drain. A device that still has one queued or being sent
    // is not deleted by the next call; it stays on the list for a later call or the destructor.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    deletePendingDevices();
    _Initialized = false;
}

// Returns true only when the engine was stopped and started again. The callback runs once, after
// all checks that refuse the request and before the threads are stopped, so it can have run
// although the result is false: a thread may get stuck, or a stop may arrive, during the shutdown.
bool QivHUIEngine::restart(const std::function<void()>& taken) {
    std::lock_guard<std::recursive_mutex> life(_LifecycleMutex);
    if (!worker.joinable()) {
        QIV_LOG_WARNING("MIDI engine isn't running, nothing to restart.");
        return false;
    }
    const auto backend = QivMidiBackend::existing();
    auto givenUp = [&] { return _LeftThreads || (backend && backend->givenUp()); };
    auto refuseGivenUp = [] {
        HUI_LOG(ERROR_LEVEL, "MIDI engine not restarted: a call into the MIDI system never returned; control "
                             "surfaces stay stopped until the service is restarted.");
        return false;
    };
    auto refuseStopping = [] {
        HUI_LOG(WARNING_LEVEL, "MIDI engine not restarted: the service is stopping it.");
        return false;
    };
    if (givenUp()) return refuseGivenUp();
    if (_StopsWaiting.load() > 0) return refuseStopping();
    // A restart now would keep the surfaces stopped for as long as that call
    // lasts, and the service's stop would have to leave the thread in it
    // (and the MIDI system with it). Not refused at once: a call of a server
    // that is merely busy returns in a moment.
    const auto asked = std::chrono::steady_clock::now();
    // The loop is entered only if a call has already lasted SLOW_MIDI_CALL, and waits for up to
    // the same time again; this is why the message below speaks of twice that value. A call that
    // returns meanwhile ends the loop and the restart goes ahead.
    while (const char* slow = threadInCall(SLOW_MIDI_CALL)) {
        if (givenUp()) return refuseGivenUp();
        if (_StopsWaiting.load() > 0) return refuseStopping();
        if (std::chrono::steady_clock::now() - asked >= SLOW_MIDI_CALL) {
            HUI_LOG(WARNING_LEVEL, "MIDI engine not restarted for now: its "
                                       << slow << " has been in a call into the MIDI system for more than "
                                       << std::chrono::duration_cast<std::chrono::seconds>(2 * SLOW_MIDI_CALL).count()
                                       << " s (a JACK server that is stopping or stalled). Control surfaces go on as "
                                          "they are; ask again once the server answers.");
            return false;
        }
        // _LifecycleMutex stays held during this wait, so a stop() can't get in. It shows only
        // through _StopsWaiting, which is looked at again after each 20 ms sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HUI_LOG(INFO_LEVEL, "Restarting the MIDI engine.");
    if (taken) taken();
    // A call that turns slow now is waited for until it counts as stuck.
    stopThreads(JackCallGate::STUCK_AFTER);
    if (_LeftThreads) {
        HUI_LOG(ERROR_LEVEL, "MIDI engine not started again: a call into the MIDI system never returned; control "
                             "surfaces stay stopped until the service is restarted.");
        return false;
    }
    if (_StopsWaiting.load() > 0) {
        HUI_LOG(WARNING_LEVEL, "MIDI engine not started again: the service is stopping it.");
        return false;
    }
    // The order is fixed: initHUIEngine() refuses while the engine counts as initialised, and
    // start() needs the old runner to be joined, which stopThreads() has done.
    destroy();
    initHUIEngine();
    start();
    HUI_LOG(INFO_LEVEL, "MIDI engine restarted.");
    return true;
}

// --- Runner tick ---------------------------------------------------------------

void QivHUIEngine::process() {
    // One pass of the runner. Each job inside keeps its own stamp, so the pass may run more often
    // than the jobs do. A MidiError ends this pass only; what was skipped comes up again when it
    // is next due.
    try {
        if (due(_LastValidityCheck, std::chrono::seconds(1))) {
            // Done before the listing, so that pairs of a server already known to be gone are not
            // checked against its ports.
            closePairsOfLostServer();
            // At most one listing for the whole pass, none while nothing is
            // configured or open, and no engine lock while the MIDI system is asked.
            _ListedIns.clear();
            _ListedOuts.clear();
            _PortsListed = false;
            if (!_ControllerDevices.empty() || !_DawDevices.empty()) listPortsOnce();
            // The listing may have found the server gone: its pairs close
            // unblanked before the reload below takes them for unconfigured.
            closePairsOfLostServer();
            for (const auto& entry : _ControllerDevices) {
                QivHUIDevice* device = entry.second;
                // Silence is the reload's to judge (a controller that never answered stays).
                if (device != nullptr && (!device->portsUsable() || !listedIn(device->getOpenPortInName()) ||
                                          !listedOut(device->getOpenPortOutName()))) {
                    // Only logged: this loop neither closes nor removes the pair.
                    HUI_LOG(ERROR_LEVEL, "MIDI device not valid anymore!");
                }
            }
            // While old devices still wait for deletion the reload is put off, and tried again
            // when this check is next due, about a second later.
            if (getCountDevicesToDelete() != 0) {
                HUI_LOG(WARNING_LEVEL, "Can't reload configuration as some devices are waiting to be deleted");
            } else {
                readConfig();
            }
        }
        // Read once, after the reload, so that all branches below agree on the mode even if it
        // changes during the pass.
        const HUI_MODE mode = _Mode;
        if ((mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR) &&
            due(_LastServerPing, std::chrono::seconds(1))) {
            {
                // Held only while the pings are queued. checkDevicesToDelete() locks the same
                // mutex, so it has to be called after this block has ended.
                std::lock_guard<std::mutex> lock(_ConfigMutex);
                for (const auto& entry : _ControllerDevices) {
                    if (entry.second == nullptr) continue;
                    MidiMessage ping;
                    entry.second->getMessageFactory()->createServerPing(ping);
                    addMessageToMidiOutQueue(entry.second, ping);
                }
            }
            checkDevicesToDelete(_ControllerDevices);
            if (mode == HUI_MODE_MEDIATOR) checkDevicesToDelete(_DawDevices);
        }
        // In client mode the engine plays the controller's part, so device pings go to the DAW
        // pairs. The mode is tested first: due() would otherwise move the stamp in modes that send
        // nothing.
        if (mode == HUI_MODE_CLIENT && due(_LastDevicePing, std::chrono::seconds(1))) {
            {
                std::lock_guard<std::mutex> lock(_ConfigMutex);
                for (const auto& entry : _DawDevices) {
                    if (entry.second == nullptr) continue;
                    MidiMessage ping;
                    entry.second->getMessageFactory()->createDevicePing(ping);
                    addMessageToMidiOutQueue(entry.second, ping);
                }
            }
            checkDevicesToDelete(_DawDevices);
        }
        runDawWatchdog();
    } catch (const MidiError& e) {
        HUI_LOG(ERROR_LEVEL, "MIDI Exception: " << e.what());
    }
}

// Declares the DAW gone after more than 5 s without a ping. Once the active flag is cleared the
// first test returns early, so a loss is reported once and not on every pass.
void QivHUIEngine::runDawWatchdog() {
    if (!_DawActive || _McConfigured) return;
    if (!passed(_LastDawPing, std::chrono::seconds(5))) return;
    // Starts a fresh period, so that a DAW which becomes active again is not judged by the old
    // ping time.
    stamp(_LastDawPing);
    HUI_LOG(WARNING_LEVEL, "DAW server disconnected, no PING received...");
    setDAWActive(false);
    if (_MediatorMode && _MediatorToDawActive) {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        const HUI_MODE mode = _Mode;
        if (mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR) {
            for (const auto& entry : _ControllerDevices) sendDeviceInfo(entry.second, true);
        }
        // Cleared in every mode, also when no device info was sent, so this step is not repeated
        // until the flag is set again.
        _MediatorToDawActive = false;
    }
}

// --- Devices -----------------------------------------------------------------

void QivHUIEngine::checkDevicesToDelete(DeviceMap& devices) {
    // Marked devices are collected and erased under the lock, then released without it. They are
    // not blanked: a failing send is one of the things that sets the mark, so the output may no
    // longer take anything.
    std::vector<QivHUIDevice*> marked;
    {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        // The iterator moves on by hand only when nothing is erased, since erase() already returns
        // the next entry. Null entries are kept.
        for (auto it = devices.begin(); it != devices.end();) {
            QivHUIDevice* device = it->second;
            if (device == nullptr || !device->markedForRemoval) {
                ++it;
                continue;
            }
            QIV_LOG_WARNING("Device: " << device->portInName
                                       << ", marked to removed, configuration will be refreshed");
            _ReconfigureRequested = true;
            marked.push_back(device);
            it = devices.erase(it);
        }
    }
    // Closing an output waits for the MIDI system's cycle (up to a second
    // when it stalls); the other pairs' traffic must not wait with it.
    releaseDevices(marked, false);
}

// Compares the backend's loss counter with the last one seen. If it goes from 2 to 3, or straight
// to 5, all pairs are closed once.
void QivHUIEngine::closePairsOfLostServer() {
    const auto backend = QivMidiBackend::get();
    const uint64_t losses = backend->serverLosses();
    // With a different backend object the old count means nothing, so its current value becomes
    // the baseline and no pair is closed. The stored pointer serves only for this comparison.
    if (backend.get() != _LossCountOf) {
        _LossCountOf = backend.get();
        _ServerLosses = losses;
        return;
    }
    if (losses == _ServerLosses) return;
    _ServerLosses = losses;
    HUI_LOG(WARNING_LEVEL, "The MIDI server has gone: every port pair is closed, and opened again once its ports "
                           "are listed again.");
    // Not blanked: nothing reaches a surface through a server that has gone.
    clearConfig(_ControllerDevices, false);
    clearConfig(_DawDevices, false);
}

void QivHUIEngine::clearDevice(DeviceMap& devices, QivHUIDevice* device) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "clearDevice", ILoggerLevel::INFO_LEVEL);
    bool erased = false;
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->second == device) {
            it = devices.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    // A device that was in no entry is not queued. A second call for the same device therefore
    // can't put it on the list twice, which would delete it twice.
    if (!erased || device == nullptr) return;
    device->detachPorts();
    HUI_LOG(INFO_LEVEL, "Device found. Mark for lazy delete - portIN: " << device->portInName
                                                                        << ", portOut: " << device->portOutName);
    {
        std::lock_guard<std::mutex> lock(_DeleteMutex);
        _DevicesToDelete.push_back(device);
    }
    stamp(_LastLazyDelete);
}

// Swaps the map out under the lock, so other threads find it empty at once, and does the slow
// blanking and closing on the private copy without blocking them.
void QivHUIEngine::clearConfig(DeviceMap& devices, bool blank) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "clearConfig", ILoggerLevel::INFO_LEVEL);
    DeviceMap taken;
    {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        taken.swap(devices);
    }
    std::vector<QivHUIDevice*> released;
    for (const auto& entry : taken) {
        if (entry.second != nullptr) released.push_back(entry.second);
    }
    releaseDevices(released, blank);
    stamp(_LastLazyDelete);
}

// Expects devices already taken out of their map, and no null among them. Each one is blanked if
// asked, detached, and only then handed over for deletion.
void QivHUIEngine::releaseDevices(const std::vector<QivHUIDevice*>& devices, bool blank) {
    for (QivHUIDevice* device : devices) {
        // Straight to the ports: once detached, nothing queued would leave.
        if (blank) blankSurface(device);
        HUI_LOG(INFO_LEVEL, "Trying to detach ports, portIN: " << device->portInName
                                                               << ", portOut: " << device->portOutName);
        device->detachPorts();
        HUI_LOG(INFO_LEVEL, "Clear device, DETACH ports: portIN: " << device->portInName
                                                                   << ", portOut: " << device->portOutName);
        {
            // Not deleted here, because _MidiOutQueue may still hold messages that point to this
            // device; deletePendingDevices() waits until they are gone.
            std::lock_guard<std::mutex> lock(_DeleteMutex);
            _DevicesToDelete.push_back(device);
        }
        stamp(_LastLazyDelete);
    }
}

void QivHUIEngine::blankSurface(QivHUIDevice* device) {
    if (!device->isInitialized()) return;
    // All the messages are built first, then sent one by one in this order: faders, V-Pots, fader
    // state, channel info, buttons.
    const MidiMessageList sets[] = {
        QivCExtExecutor::clearFaderRegion(device), QivCExtExecutor::clearVPOTState(device),
        QivCExtExecutor::clearFaderState(device),  QivCExtExecutor::clearChannelInfo(device),
        QivCExtExecutor::clearButtonSection(device),
    };
    HUI_LOG(INFO_LEVEL, "Blanking surface, portOut: " << device->portOutName);
    for (const auto& set : sets) {
        for (const auto& message : set) {
            if (message.empty()) continue;
            // A pair that is not open (or whose output failed) takes nothing more.
            if (!sendPaced(device, message)) return;
        }
    }
}

void QivHUIEngine::deletePendingDevices() {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Lazy port delete", ILoggerLevel::INFO_LEVEL);
    // _DeleteMutex is taken first and _MidiOutMutex inside it. Code that needs both must keep this
    // order, or two threads could block each other.
    std::lock_guard<std::mutex> lock(_DeleteMutex);
    for (auto it = _DevicesToDelete.begin(); it != _DevicesToDelete.end();) {
        QivHUIDevice* device = *it;
        bool queued = false;
        {
            std::lock_guard<std::mutex> out(_MidiOutMutex);
            // A message being sent may have left the queue already, so _SendingDevice is checked
            // as well as the queue.
            queued = _SendingDevice == device ||
                     std::any_of(_MidiOutQueue.begin(), _MidiOutQueue.end(),
                                 [device](const auto& pending) { return pending.first == device; });
        }
        if (queued) {
            HUI_LOG(INFO_LEVEL, "Device " << device->portInName << ", portOut: " << device->portOutName
                                          << " is still in _MidiOutQueue, skipping delete.");
            // Ends the whole pass, not just this device's turn: with A, B and C waiting and a
            // message queued for B, A is deleted while B and C both stay for a later call.
            break;
        }
        if (device != nullptr) {
            HUI_LOG(INFO_LEVEL, "Deleting device, portIN: " << device->portInName
                                                            << ", portOut: " << device->portOutName);
            device->destroy();
            delete device;
        }
        it = _DevicesToDelete.erase(it);
    }
}

unsigned QivHUIEngine::getCountDevicesToDelete() {
    std::lock_guard<std::mutex> lock(_DeleteMutex);
    return static_cast<unsigned>(_DevicesToDelete.size());
}

void QivHUIEngine::setDAWActive(bool active) {
    HUI_LOG(DEBUG_LEVEL, "Set DAW active flag: " << (active ? 1 : 0));
    _DawActive = active;
}

// Null when the pair is unknown or its entry is empty. The factory belongs to the device, so the
// pointer must not be kept beyond the device's life.
ICExtMessageFactory* QivHUIEngine::getMsgFactory(unsigned pairIndex, bool daw) {
    const DeviceMap& devices = daw ? _DawDevices : _ControllerDevices;
    const auto it = devices.find(pairIndex);
    if (it == devices.end() || it->second == nullptr) return nullptr;
    return it->second->getMessageFactory();
}

// --- Queues ------------------------------------------------------------------

bool QivHUIEngine::shouldProcessZorvMsg(uint8_t type) const {
    // The virtual header is missing from this list on purpose of the check in pushZorvMsg(), which
    // lets it through separately and then tests the type of each element made from it.
    switch (type) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_PAIR:
        case ZORV_MSG_UNPAIR:
        case ZORV_MSG_PARAMETER_EVENT:
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_PARAMETERS_STATE:
        case ZORV_MSG_PARAMETERS_SET_SETUP:
        case ZORV_MSG_SET_UNIT_MODE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_PARAMETER_BULK: return true;
        default: return false;
    }
}

bool QivHUIEngine::shouldProcessSouthZorvMsg(uint8_t type) const {
    // In client mode only the two HUI parameter changes are taken from the south; ordinary
    // parameter changes, events and meters are refused.
    if (_Mode == HUI_MODE_CLIENT) {
        return type == ZORV_MSG_HUI_PARAMETER_CHANGE || type == ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH;
    }
    switch (type) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_PARAMETER_EVENT:
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_HUI_PARAMETER_CHANGE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_MULTI_VID_METERS: return true;
        default: return false;
    }
}

// Splits one buffer into its frames and queues those of an accepted type. True means that at least
// one was queued, not that all were.
bool QivHUIEngine::pushZorvMsg(IMessage& message) {
    const uint8_t type = message.getMsgType();
    if (type != ZORV_MSG_VIRTUAL_HEADER && !shouldProcessZorvMsg(type)) return false;
    std::lock_guard<std::mutex> lock(_QueueMutex);
    if (!_Running) return false;
    uint32_t size = 0;
    const std::shared_ptr<char> bytes = message.getMessage(size);
    if (!bytes || size < ZORV_HEADER_SIZE) return false;
    bool queued = false;
    // The difference can't wrap below zero: offset grows only by a length already checked to fit
    // in what is left.
    for (uint32_t offset = 0; size - offset >= ZORV_HEADER_SIZE;) {
        char* frame = bytes.get() + offset;
        // Bytes 2 and 3 of a frame hold the length without the header. With a length of 6 there,
        // the next frame starts 6 bytes plus one header further on.
        const uint32_t length = readU16(frame + 2) + ZORV_HEADER_SIZE;
        // A frame that claims more bytes than are left ends the walk; those queued before it stay
        // queued.
        if (length > size - offset) break;
        QivHUIZorvQueueElement element(SOURCE_NORTH);
        if (element.createNorthbound(frame, length) && shouldProcessZorvMsg(element.getMsgType())) {
            _ZorvQueue.push_back(element);
            ++_WorkCount;
            _QueueCondition.notify_one();
            queued = true;
        } else {
            // Only a refused element is destroyed here. For a queued one the copy in the queue
            // still needs what it holds.
            element.destroy();
        }
        offset += length;
    }
    return queued;
}

bool QivHUIEngine::pushSouthZorvMsg(char* frame, unsigned size) {
    // A null frame, or one shorter than two bytes, counts as type 0, so the type byte is not read
    // from outside the buffer.
    const uint8_t type = frame != nullptr && size >= 2 ? static_cast<uint8_t>(frame[1]) : 0;
    if (type != ZORV_MSG_VIRTUAL_HEADER && !shouldProcessSouthZorvMsg(type)) return false;
    std::lock_guard<std::mutex> lock(_QueueMutex);
    if (!_Running) return false;
    QivHUIZorvQueueElement element(SOURCE_SOUTH);
    if (element.createSouthbound(frame, size) && shouldProcessSouthZorvMsg(element.getMsgType())) {
        _ZorvQueue.push_back(element);
        ++_WorkCount;
        _QueueCondition.notify_one();
        return true;
    }
    element.destroy();
    return false;
}

void QivHUIEngine::pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                              bool forwardDirectly) {
    HUI_LOG(TRACE_LEVEL, "pushHUIMsg, index: " << index << ", value: " << value << ", operation: " << operation);
    std::lock_guard<std::mutex> lock(_QueueMutex);
    // A message pushed while the engine is stopped is dropped without a log line; the void result
    // does not tell the caller.
    if (!_Running) return;
    _HUIQueue.emplace_back(operation, index, value, 0, forwardDirectly);
    ++_WorkCount;
    _QueueCondition.notify_one();
}

void QivHUIEngine::pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                              unsigned short previousValue) {
    HUI_LOG(TRACE_LEVEL, "pushHUIMsg, index: " << index << ", value: " << value << ", operation: " << operation
                                               << ", previousValue: " << previousValue);
    std::lock_guard<std::mutex> lock(_QueueMutex);
    if (!_Running) return;
    _HUIQueue.emplace_back(operation, index, value, previousValue, false);
    ++_WorkCount;
    _QueueCondition.notify_one();
}

void QivHUIEngine::pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation) {
    HUI_LOG(TRACE_LEVEL,
            "pushHUIMsg, index: " << index << ", value: " << value << ", operation: " << operation << ".");
    std::lock_guard<std::mutex> lock(_QueueMutex);
    if (!_Running) return;
    _HUIQueue.emplace_back(operation, index, value, 0, false);
    ++_WorkCount;
    _QueueCondition.notify_one();
}

// For operations without a value. The queue entry carries 0xFFFF instead, which the consumer can't
// tell from a 0xFFFF passed through another overload.
void QivHUIEngine::pushHUIMsg(unsigned index, IHUI::HUI_MSG_TYPE operation) {
    HUI_LOG(TRACE_LEVEL, "pushHUIMsg, index: " << index << ", operation: " << operation);
    std::lock_guard<std::mutex> lock(_QueueMutex);
    if (!_Running) return;
    _HUIQueue.emplace_back(operation, index, 0xFFFF, 0, false);
    ++_WorkCount;
    _QueueCondition.notify_one();
}

void QivHUIEngine::pushHUIDirectMsg(MidiMessage& bytes, unsigned short pairIndex, bool toDAW) {
    const bool realTime = isRealTimeMidi(bytes);
    {
        std::lock_guard<std::mutex> lock(_QueueMutex);
        if (!_Running) return;
        // A real-time message has to fit under both limits, since it counts towards both; any
        // other message is held to the total only.
        const bool full = _DirectQueued >= DIRECT_LIMIT || (realTime && _DirectRealTimeQueued >= REAL_TIME_LIMIT);
        if (!full) {
            _HUIQueue.emplace_back(bytes, toDAW, pairIndex);
            // Whatever takes the message off the queue has to lower the same counters, or the
            // limits would be reached for good.
            ++_DirectQueued;
            if (realTime) ++_DirectRealTimeQueued;
            ++_WorkCount;
            _QueueCondition.notify_one();
            return;
        }
    }
    // Reached only when the queue was full, and after its lock is released, so logging does not
    // hold up the other pushes.
    logDropped("forwarding of pair " + std::to_string(pairIndex) + (toDAW ? " to the DAW" : " to the controller"));
}

void QivHUIEngine::logDropped(const std::string& what) {
    const uint64_t dropped = ++_DroppedMidiMessages;
    // One line for the first and then one per thousand: a flood must not flood the log as well.
    if (dropped == 1 || dropped % 1000 == 0) {
        HUI_LOG(WARNING_LEVEL, "MIDI " << what << " dropped: queue full, " << dropped << " dropped so far.");
    }
}

// Status bytes F8 to FF are MIDI's one-byte real-time messages, such as clock, so the first byte
// is enough to decide.
bool QivHUIEngine::isRealTimeMidi(const MidiMessage& bytes) { return !bytes.empty() && bytes[0] >= 0xF8; }

// True when both messages set the level of the same meter, so that they differ in the level at
// most. The status bytes must be equal, channel included.
bool QivHUIEngine::sameMeter(const MidiMessage& a, const MidiMessage& b) {
    if (a.empty() || b.empty() || a[0] != b[0]) return false;
    // A0 03 15 and A0 03 1C match: strip 3, side 1, levels 5 and C. A0 03 2C does not match them,
    // because its side is 2.
    if ((a[0] & 0xF0) == 0xA0) {
        // HUI: strip, then side in the high nibble of the level byte.
        return a.size() == 3 && b.size() == 3 && a[1] == b[1] && (a[2] & 0xF0) == (b[2] & 0xF0);
    }
    // D0 35 and D0 38 match, both being levels of strip 3. D0 3E matches nothing, not even itself,
    // since an overload change is not a level that a later one makes obsolete.
    if ((a[0] & 0xF0) == 0xD0 && a.size() == 2 && b.size() == 2) {
        // Mackie Control: strip in the high nibble; 0E and 0F set and clear the overload.
        return (a[1] >> 4) == (b[1] >> 4) && (a[1] & 0x0F) < 0x0E && (b[1] & 0x0F) < 0x0E;
    }
    return false;
}

// --- Strip states ------------------------------------------------------------

void QivHUIEngine::updateState(unsigned operation, unsigned index, unsigned short value) {
    // Stored by index first and operation second, the reverse of the parameter order.
    _StripStates[index][operation] = value;
}

uint16_t QivHUIEngine::getState(unsigned operation, unsigned index) { return _StripStates[index][operation]; }

// Gives the toggled value without storing it: 0 becomes 1, and any other state, such as 127,
// becomes 0. The index comes first here, unlike in updateState() and getState(); both are
// unsigned, so swapped arguments still compile.
uint16_t QivHUIEngine::getNextLEDValue(unsigned index, unsigned operation) {
    return _StripStates[index][operation] == 0 ? 1 : 0;
}

void QivHUIEngine::initializeParameters(QivHUIDevice* device) { (void)device; }

// Only notes that the topology changed and wakes the engine; no refresh is done on the caller's
// thread. The time is stamped before the flag is set, so the request does not go out with an old
// time.
void QivHUIEngine::notifyUpdate() {
    stamp(_LazyTopologyTime);
    _LazyTopologyRequested = true;
    wake();
}

}  // namespace Qiv
