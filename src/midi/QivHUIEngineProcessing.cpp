// The engine's processing thread: both queues, every timer finer than the
// runner's tick, and the paced MIDI output.
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivCExtExecutor.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "proxy/messages/ZorvTypes.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

using std::chrono::milliseconds;

// Counts from _InitTime, so the first topology refresh comes five seconds after the engine starts
// unless something asks for one earlier.
constexpr milliseconds INITIAL_TOPOLOGY_DELAY{5000};
constexpr milliseconds DELAYED_DEVICE_INFO{2000};
// Short enough to go unnoticed, yet requests that come within it restart the time and end in one
// refresh.
constexpr milliseconds LAZY_TOPOLOGY_DELAY{250};
constexpr milliseconds DAW_CHANNEL_INFO_DELAY{200};
// The time between two LED changes, so a full on and off cycle takes one second.
constexpr milliseconds BLINK_PERIOD{500};
constexpr milliseconds HEARTBEAT_PERIOD{1500};
constexpr milliseconds CLIENT_STATE_PERIOD{1000};
constexpr milliseconds MC_QUERY_PERIOD{1000};
constexpr milliseconds LAZY_DELETE_PERIOD{500};
// A timer that is exactly at its end is due a moment later; waiting this long
// keeps a clock that stands still (tests) from being polled in a busy loop.
constexpr milliseconds NOT_YET_DUE_WAIT{1};

// Event codes found at byte 14 of a unit message, which dispatchZorvElement turns into selection
// changes.
constexpr uint16_t EVENT_SELECT_ON = 6;
constexpr uint16_t EVENT_SELECT_OFF = 7;

// Reads the low byte first, whatever the machine's byte order: bytes 07 00 give 7. The cast to
// unsigned char matters, since a plain char of 0x80 or more could be negative and would spoil the
// upper bits. The caller must make sure that two bytes are there.
uint16_t readU16(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

}  // namespace

// --- Waiting ---------------------------------------------------------------------

void QivHUIEngine::wake() {
    {
        std::lock_guard<std::mutex> lock(_QueueMutex);
        ++_WorkCount;
    }
    _QueueCondition.notify_all();
}

// Takes _MidiOutMutex itself, so it must not be called with that mutex held. The answer can be out
// of date on return, which is why sendMidiOut tests again under its own lock.
bool QivHUIEngine::midiOutEmpty() {
    std::lock_guard<std::mutex> lock(_MidiOutMutex);
    return _MidiOutQueue.empty();
}

// Finds how long the thread may sleep: zero with immediate work, otherwise the time to the
// earliest active deadline and at most IDLE_WAIT. Each timer that configurationRun tests needs its
// line here, or it would run late, when something else happens to wake the thread.
QivHUIEngine::Clock::duration QivHUIEngine::nextWait() {
    if (hasImmediateWork()) return Clock::duration::zero();
    Clock::duration wait = IDLE_WAIT;
    const auto t = now();
    auto until = [&](bool active, const Stamp& s, Clock::duration period) {
        // An inactive timer may hold an old stamp; counting it would give a zero wait on every
        // pass.
        if (!active) return;
        // With a 500 ms period stamped 380 ms ago, the wait shrinks to at most 120 ms. A deadline
        // already behind gives zero.
        const auto end = fromNanos(s) + period;
        wait = std::min<Clock::duration>(wait, end < t ? Clock::duration::zero() : std::max<Clock::duration>(
                                                                                       end - t, NOT_YET_DUE_WAIT));
    };
    const HUI_MODE mode = _Mode;
    until(_InitialTopologyPending, _InitTime, INITIAL_TOPOLOGY_DELAY);
    until(_DelayedDeviceInfoPending, _DelayedDeviceInfoTime, DELAYED_DEVICE_INFO);
    until(_LazyTopologyRequested, _LazyTopologyTime, LAZY_TOPOLOGY_DELAY);
    until(_DawChannelInfoPending, _DawChannelInfoTime, DAW_CHANNEL_INFO_DELAY);
    const bool blinking = (isMediator() && _MediatorToggle.ledType != IHUI::UNKNOWN_OPERATION) ||
                          (_FunctionToggle.ledType != IHUI::UNKNOWN_OPERATION && contextGetFaderSpecialMode());
    until(blinking, _MediatorToggle.lastBlink, BLINK_PERIOD);
    until(_McConfigured, _LastHeartbeat, HEARTBEAT_PERIOD);
    until(true, _LastClientState, CLIENT_STATE_PERIOD);
    until(mode == HUI_MODE_MEDIATOR, _LastMcQuery, MC_QUERY_PERIOD);
    // The delete timer counts only while a device is waiting, so an idle engine isn't woken twice
    // a second for it.
    until(getCountDevicesToDelete() != 0, _LastLazyDelete, LAZY_DELETE_PERIOD);
    if (!midiOutEmpty()) {
        const auto end = fromNanos(_LastMidiOut) + MIDI_OUT_PACE;
        // The pace uses the real clock rather than now(), because _LastMidiOut is stamped with
        // Clock::now(). Mixing the two would compare unrelated times whenever the engine's clock
        // is replaced.
        const auto real = Clock::now();
        wait = std::min<Clock::duration>(wait, end < real ? Clock::duration::zero() : end - real);
    }
    return wait;
}

// Also serves as the wait condition in processMsgs, so it reads flags only and takes no lock. A
// flag listed here must be cleared by configurationRun, or the thread would never sleep.
bool QivHUIEngine::hasImmediateWork() const {
    // Requests without a delay; the delayed ones have deadlines of their own.
    return _TopologyRefreshRequested || _ChannelInfoChanged || _DeviceInfoRequested || _BankChanged ||
           _HeartbeatRequested || _ClientHeartbeatRequested || _ClearButtonsRequested ||
           _MediatorActivationRequested || _MediatorToggle.toggleRequested || _FunctionToggle.toggleRequested;
}

// Unlike hasImmediateWork, this also counts requests whose delay is still running, so it means
// that something is outstanding, not that it is due.
bool QivHUIEngine::shouldConfigurationRun() const {
    return _TopologyRefreshRequested || _LazyTopologyRequested || _InitialTopologyPending || _ChannelInfoChanged ||
           _DeviceInfoRequested || _DelayedDeviceInfoPending || _BankChanged || _HeartbeatRequested ||
           _ClientHeartbeatRequested || _ClearButtonsRequested || _MediatorActivationRequested ||
           _DawChannelInfoPending || _MediatorToggle.toggleRequested || _FunctionToggle.toggleRequested;
}

// --- The thread body ---------------------------------------------------------------

void QivHUIEngine::processMsgs() {
    // Linux allows 15 characters for a thread name; a longer one is refused and the name stays
    // unset.
    pthread_setname_np(pthread_self(), "hui_msgs");
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "processMsgs", ILoggerLevel::INFO_LEVEL);
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(_QueueMutex);
        seen = _WorkCount;
    }
    // Each pass takes both queues whole, handles unit messages, then surface events, then timers
    // and output. A request flag raised by a message is therefore served by configurationRun in
    // the same pass.
    for (;;) {
        std::deque<QivHUIZorvQueueElement> units;
        std::deque<QivHUIQueueElement> events;
        try {
            // Delayed work sets a request flag at once and a deadline later:
            // the wait runs until the earliest deadline, or until new work.
            const Clock::duration wait = nextWait();
            {
                std::unique_lock<std::mutex> lock(_QueueMutex);
                // Tested under the mutex at the start of each pass, so a stop request ends the
                // thread without handling what is still queued.
                if (!_Running) break;
                if (_ZorvQueue.empty() && _HUIQueue.empty()) {
                    // A count that differs from "seen" means that somebody called wake since the
                    // last pass, perhaps after nextWait looked; the sleep is skipped and the pass
                    // goes on to configurationRun.
                    if (wait > Clock::duration::zero() && _WorkCount == seen) {
                        _QueueCondition.wait_for(lock, wait, [&] {
                            return !_Running || _WorkCount != seen || hasImmediateWork();
                        });
                    }
                    // What came meanwhile is taken in the next pass.
                    seen = _WorkCount;
                } else {
                    // Swapping with empty local queues holds the mutex only briefly, so threads
                    // that add input don't wait while messages are processed.
                    units.swap(_ZorvQueue);
                    events.swap(_HUIQueue);
                    // These counters describe what sits in the queue, so they go back to zero
                    // under the same lock that empties it.
                    _DirectQueued = 0;
                    _DirectRealTimeQueued = 0;
                    seen = _WorkCount;
                    QIV_LOG_TRACE("HUI engine processing - Zorv: " << units.size() << ", HUI: " << events.size());
                }
            }
            for (auto& element : units) {
                {
                    // Locked for each element and not for the whole batch, so other threads get a
                    // turn at the configuration between messages. configurationRun is called
                    // without the lock, because it takes the mutex itself.
                    std::lock_guard<std::mutex> lock(_ConfigMutex);
                    dispatchZorvElement(element);
                }
                // The element's resources are released by this explicit call, after the
                // configuration lock is gone.
                element.destroy();
            }
            for (auto& element : events) {
                std::lock_guard<std::mutex> lock(_ConfigMutex);
                dispatchHUIElement(element);
            }
            configurationRun();
        } catch (const std::exception& e) {
            // An exception ends the current pass but not the thread, so one bad message doesn't
            // stop the engine.
            HUI_LOG(ERROR_LEVEL, "Exception: " << e.what());
        } catch (...) {
            HUI_LOG(ERROR_LEVEL, "Unknown exception!");
        }
        ++_ProcessingPasses;
    }
}

// --- Unit messages -----------------------------------------------------------------

QivHUIDevice* QivHUIEngine::validDevice(const DeviceMap& devices, unsigned key) {
    // The common gate for lookups: a missing key, a null entry and a device that isn't valid all
    // become null.
    const auto it = devices.find(key);
    if (it == devices.end() || it->second == nullptr || !it->second->isValid(false)) return nullptr;
    return it->second;
}

// Strips up to the last active device: device n shows the bank start + 8 n
// on, whether or not the devices before it are open.
unsigned QivHUIEngine::controllerStripCount() {
    unsigned count = 0;
    for (const auto& [pair, device] : _ControllerDevices) {
        if (device != nullptr && device->active) count = pair + 1;
    }
    return 8 * count;
}

// Zero while the DAW is off, which leaves no strip range to show. Otherwise any existing device
// counts, open or not.
unsigned QivHUIEngine::dawStripCount() {
    if (!_DawActive) return 0;
    unsigned count = 0;
    for (const auto& [pair, device] : _DawDevices) {
        if (device != nullptr) count = pair + 1;
    }
    return 8 * count;
}

void QivHUIEngine::dispatchZorvElement(QivHUIZorvQueueElement& element) {
    // Client mode has its own path, because there the results go to DAW ports and not to
    // controllers.
    if (_Mode == HUI_MODE_CLIENT) {
        dispatchZorvElementClient(element);
        return;
    }
    // In mediation the surfaces belong to the DAW, so unit messages update solo handling but draw
    // nothing.
    if (isMediator()) {
        contextProcessSolo(element);
        return;
    }
    const unsigned bankStart = _BankStart;
    switch (element.getMsgType()) {
        case ZORV_MSG_UNPAIR:
        case ZORV_MSG_PARAMETERS_STATE:
        case ZORV_MSG_PARAMETERS_SET_SETUP:
            // These messages can change much of what a strip shows, so a full redraw is requested
            // instead of single updates. Several of them in one pass still cause one redraw, as
            // it's only a flag.
            _DeviceInfoRequested = true;
            contextProcessSolo(element);
            return;
        case ZORV_MSG_SET_UNIT_MODE:
            if (contextProcessUnitMode(element)) _DeviceInfoRequested = true;
            return;
        case ZORV_MSG_MULTI_VID_METERS: {
            // One meter message can cover strips on several devices, so the output is collected
            // per device number and then sent to each. Lists for inactive devices are dropped in
            // sendMessageToDevID.
            std::map<unsigned, MidiMessageList> lists;
            contextProcessMultiVIDMeters(element, lists, bankStart, controllerStripCount());
            for (const auto& entry : lists) sendMessageToDevID(entry.second, entry.first);
            return;
        }
        default: break;
    }
    unsigned deviceIndex = 0;
    const bool shown = contextGetDeviceId(element, bankStart, controllerStripCount(), deviceIndex);
    if (shown) {
        // A strip inside the shown range can still belong to a closed device, since the range
        // reaches up to the last active one. Such a message draws nothing.
        if (QivHUIDevice* device = validDevice(_ControllerDevices, deviceIndex)) {
            MidiMessageList list;
            contextProcessMessage(element, list, bankStart, controllerStripCount(), deviceIndex,
                                  device->getMessageFactory());
            sendMessagesToDev(device, list);
        }
    }
    // The size is tested before bytes 14 and 15 are read. Selection is tracked for units outside
    // the bank as well, so it's right when they are scrolled into view.
    if (element.getMsgSize() >= QivHUIZorvQueueElement::MIN_EVENT) {
        const uint16_t event = readU16(element.getMsg() + 14);
        if (event == EVENT_SELECT_ON) contextSetSelected(element.getReceiver(), element.getVirtualId(), true);
        if (event == EVENT_SELECT_OFF) contextSetSelected(element.getReceiver(), element.getVirtualId(), false);
    }
    // Only for units that aren't on a surface; a shown unit has gone through contextProcessMessage
    // when its device was valid.
    if (!shown) contextProcessSolo(element);
}

void QivHUIEngine::dispatchZorvElementClient(QivHUIZorvQueueElement& element) {
    const uint8_t type = element.getMsgType();
    if (type == ZORV_MSG_PARAMETERS_STATE) {
        HUI_LOG(INFO_LEVEL, "Parameter state received, ID: " << element.getReceiver()
                                                             << ", vid: " << unsigned(element.getVirtualId()));
        // The arrival of the parameter state ends the pairing in progress for this receiver and
        // virtual ID, whether or not the strip is shown.
        contextSetPairOngoingState(element.getReceiver(), element.getVirtualId(), false);
    }
    if (type == ZORV_MSG_PAIR) contextProcessPairClientMessage(element);
    const unsigned bankStart = _BankStart;
    unsigned deviceIndex = 0;
    const bool shown = contextGetDeviceId(element, bankStart, dawStripCount(), deviceIndex);
    if (shown) {
        MidiMessageList list;
        // With no valid DAW device the list stays empty, and sendMessageToServerID returns at once
        // for an empty list.
        if (QivHUIDevice* device = validDevice(_DawDevices, deviceIndex)) {
            contextProcessClientMessage(element, list, bankStart, dawStripCount(), deviceIndex, &device->client);
        }
        sendMessageToServerID(list, deviceIndex);
    }
    if (type == ZORV_MSG_PARAMETERS_STATE || shown) contextProcessSolo(element);
}

// --- Surface events ----------------------------------------------------------------

void QivHUIEngine::dispatchHUIElement(QivHUIQueueElement& element) {
    // Mediated messages are raw MIDI that already names its target, so they pass through without
    // touching strip state. If the target isn't valid the message is dropped.
    if (element.isMediation()) {
        const bool toDaw = element.isMediationToDAW();
        HUI_LOG(DEBUG_LEVEL, (toDaw ? "Message mediated to DAW" : "Message mediated to HUI Controller"));
        if (QivHUIDevice* target = validDevice(toDaw ? _DawDevices : _ControllerDevices,
                                               element.getMediationDevID())) {
            addMessageToMidiOutQueue(target, element.getMediationMsgs());
        }
        return;
    }
    const bool clientMode = _Mode == HUI_MODE_CLIENT;
    const unsigned bankStart = _BankStart;
    const unsigned index = element.getIndexHUI();
    // Strip and v keep the low byte only: an index of 0x0105 gives strip 5. Fader positions need
    // more than one byte, so the fader cases read element.getValue() instead of v.
    const unsigned strip = index & 0xFF;
    const auto v = static_cast<uint8_t>(element.getValue() & 0xFF);
    // Turns a global strip into its controller. With bank start 8, strip 19 gives (19 - 8) / 8 =
    // 1; a strip below the bank start gives null before the subtraction can wrap.
    auto controllerOf = [&](unsigned global) -> QivHUIDevice* {
        if (global < bankStart) return nullptr;
        return validDevice(_ControllerDevices, (global - bankStart) / 8);
    };
    // A null factory tells the context that the device isn't a Mackie Control. The device itself
    // must not be null, so each case tests it first.
    auto mcFactory = [](QivHUIDevice* device) -> ICExtMessageFactory* {
        return device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL ? device->getMessageFactory() : nullptr;
    };
    const IHUI::HUI_MSG_TYPE operation = element.getOperation();
    switch (operation) {
        case IHUI::FADER_TOUCH: {
            QivHUIDevice* device = controllerOf(strip);
            if (device == nullptr) break;
            MidiMessageList list;
            contextPushFaderTouch(strip, bankStart, true, list, mcFactory(device));
            if (!clientMode && !list.empty()) sendMessagesToDev(device, list);
            break;
        }
        case IHUI::FADER_RELEASE: {
            QivHUIDevice* device = controllerOf(strip);
            if (device == nullptr) break;
            MidiMessageList list;
            contextPushFaderTouch(index, bankStart, false, list, mcFactory(device));
            // A value of 0xFFFF still records the release in the context but sends nothing back to
            // the surface.
            if (element.getValue() != 0xFFFF && !clientMode) sendMessagesToDev(device, list);
            break;
        }
        case IHUI::FADER_MOVE: {
            // The value goes to the context before contextGetFaderValue reads it back for the
            // monitoring message, and it goes there even when no valid controller shows the strip.
            contextPushParam(index, element.getValue(), IHUI::FADER_MOVE, clientMode);
            if (clientMode) break;
            QivHUIDevice* device = controllerOf(strip);
            if (device == nullptr || device->getProtocol() != ICExt::PROTO_MACKIE_CONTROL) break;
            MidiMessageList list;
            // The place on the device: strip 19 with bank start 8 gives 11 % 8 = 3. The
            // subtraction can't wrap here, because controllerOf has already refused strips below
            // the bank start.
            device->getMessageFactory()->createFaderMonitoring(static_cast<uint8_t>((strip - bankStart) % 8), list,
                                                               contextGetFaderValue(strip));
            sendMessagesToDev(device, list);
            break;
        }
        case IHUI::SOLO_LED:
        case IHUI::MUTE_LED:
        case IHUI::RECORD_LED:
            if (clientMode) {
                // In client mode the DAW sends the wanted state, so v is passed on as it is, and
                // record is ignored.
                if (operation != IHUI::RECORD_LED) contextPushParam(strip, v, operation, true);
            } else {
                // A surface key reports only a press, so the new value is worked out from the
                // strip's stored LED state and not from the message.
                contextPushParam(strip, getNextLEDValue(strip, operation), operation, false);
            }
            break;
        case IHUI::ENCODER_PUSH:
        case IHUI::ENCODER_MOVE: {
            uint16_t newValue = 0;
            // The ring's stored state goes along with v, so the context gets both the movement and
            // the position it starts from.
            contextPushEncoderEvent(operation, IHUI::ENCODER_LED, strip, v, getState(IHUI::ENCODER_LED, strip),
                                    newValue);
            break;
        }
        case IHUI::ENCODER_LED_2:
            contextPushParam(strip, getNextLEDValue(strip, IHUI::ENCODER_LED_2), IHUI::ENCODER_LED_2, clientMode);
            break;
        case IHUI::SELECT_LED:
            // In client mode a select key changes nothing here.
            if (!clientMode) contextPushChannelSelect(strip, false);
            break;
        case IHUI::TOGGLE_DAW_BUTTON:
        case IHUI::TOGGLE_DAW_BUTTON_PREV:
        case IHUI::TOGGLE_TRIM_BUTTON:
        case IHUI::TOGGLE_TRIM_BUTTON_PREV: {
            if (clientMode) break;
            // The key numbers are atomics loaded once, so all controllers in the loop get the same
            // key even if the configuration changes meanwhile. The previous keys are there so that
            // a key no longer assigned can be updated too.
            const uint16_t key = operation == IHUI::TOGGLE_DAW_BUTTON        ? _MediatorToggle.key.load()
                                 : operation == IHUI::TOGGLE_DAW_BUTTON_PREV ? _MediatorToggle.previousKey.load()
                                 : operation == IHUI::TOGGLE_TRIM_BUTTON     ? _FunctionToggle.key.load()
                                                                             : _FunctionToggle.previousKey.load();
            ScopeLogger forward(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Function button forward.",
                                ILoggerLevel::INFO_LEVEL);
            for (const auto& entry : _ControllerDevices) {
                if (entry.second == nullptr) continue;
                MidiMessageList list;
                entry.second->getMessageFactory()->createFunctionKeyState(list, key, v);
                addMessagesToMidiOutQueue(entry.second, list);
            }
            break;
        }
        case IHUI::SYSEX_HOST_CONNECTION_REPLY: {
            // Here the index leads to a port pair without the bank start: 17 / 8 = 2 is pair 2,
            // wherever the bank stands.
            const unsigned pair = index / 8;
            QivHUIDevice* daw = validDevice(_DawDevices, pair);
            const auto it = _ControllerDevices.find(pair);
            QivHUIDevice* controller = it == _ControllerDevices.end() ? nullptr : it->second;
            // The confirmation is built from the controller's type and serial but sent to the DAW,
            // so both halves of the pair are needed. The controller need not pass isValid, as
            // nothing is sent to it.
            if (daw == nullptr || controller == nullptr || controller->markedForRemoval) break;
            MidiMessage confirm;
            MCMessageFactory::createHostConnectionConfirm(confirm, controller->getMCType(), controller->getMCSerial());
            addMessageToMidiOutQueue(daw, confirm);
            break;
        }
        default: break;
    }
}

// --- Timers and requests -------------------------------------------------------------

void QivHUIEngine::configurationRun() {
    // Read once, so all steps of this pass agree on the mode.
    const HUI_MODE mode = _Mode;
    const bool serverModes = mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR;

    if (_InitialTopologyPending && passed(_InitTime, INITIAL_TOPOLOGY_DELAY)) {
        _InitialTopologyPending = false;
        _TopologyRefreshRequested = true;
    }
    // The request flag is cleared before the work, so a request that comes during it is kept for
    // the next pass.
    if (_MediatorActivationRequested) {
        _MediatorToDawActive = true;
        _MediatorActivationRequested = false;
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        activateMediatorModeToDAW();
    }
    if (_DelayedDeviceInfoPending && passed(_DelayedDeviceInfoTime, DELAYED_DEVICE_INFO)) {
        QIV_LOG_INFO("Triggering delayed device info send.");
        _DeviceInfoRequested = true;
        _DelayedDeviceInfoPending = false;
    }
    if (_LazyTopologyRequested && passed(_LazyTopologyTime, LAZY_TOPOLOGY_DELAY)) {
        HUI_LOG(INFO_LEVEL, "Lazy topology update triggered.");
        _TopologyRefreshRequested = true;
        _LazyTopologyRequested = false;
    }
    // The exchange reads and clears the flag in one step; with a separate read and write, a
    // request made between them would be lost.
    if (_TopologyRefreshRequested.exchange(false)) {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        const bool changed = contextRefreshTopology(_SelectToZorv);
        // The refresh may leave fewer units than before, so the bank start is validated again
        // before anything is drawn from it.
        _BankStart = contextValidateIndex(_BankStart);
        if (changed) _DeviceInfoRequested = true;
    }
    if (_ClearButtonsRequested.exchange(false)) {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        for (const auto& entry : _ControllerDevices) {
            QivHUIDevice* device = entry.second;
            // The request flag is shared, while clearButtonsPending names the devices that need
            // it. Both are cleared by exchange, so each request clears a device's buttons once.
            if (device == nullptr || !device->clearButtonsPending.exchange(false)) continue;
            addMessagesToMidiOutQueue(device, QivCExtExecutor::clearButtonSection(device));
        }
    }
    if (_MediatorToggle.toggleRequested.exchange(false)) {
        // The request has been used up by now, so a key press with the DAW off or in another mode
        // is forgotten instead of taking effect later.
        if (_DawActive && mode == HUI_MODE_MEDIATOR) {
            std::lock_guard<std::mutex> lock(_ConfigMutex);
            toggleMediatorMode();
        }
    }
    if (_FunctionToggle.toggleRequested.exchange(false)) {
        // The flip reaches the units' converters, which the other threads
        // read under the configuration lock.
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        const bool before = contextGetFaderSpecialMode();
        contextSetFaderSpecialMode(!before);
        // The mode is read back because the setter may leave it unchanged; only a real change is
        // worth a redraw of every surface.
        if (contextGetFaderSpecialMode() != before) {
            if (serverModes) {
                for (const auto& entry : _ControllerDevices) sendDeviceInfo(entry.second, true);
            }
            // Starts from a lit LED in both directions. If the special mode is now on, the blink
            // step below takes over; if it's off, the LED stays lit.
            pushHUIMsg(0, static_cast<unsigned short>(1),
                       static_cast<IHUI::HUI_MSG_TYPE>(_FunctionToggle.ledType.load()), false);
        }
    }
    {
        const bool mediatorBlinks = isMediator() && _MediatorToggle.ledType != IHUI::UNKNOWN_OPERATION;
        const bool functionBlinks =
            _FunctionToggle.ledType != IHUI::UNKNOWN_OPERATION && contextGetFaderSpecialMode();
        // due comes last in the condition, so the shared blink timer is asked only while something
        // blinks.
        if ((mediatorBlinks || functionBlinks) && due(_MediatorToggle.lastBlink, BLINK_PERIOD)) {
            const auto functionLed = static_cast<IHUI::HUI_MSG_TYPE>(_FunctionToggle.ledType.load());
            if (mediatorBlinks) {
                const bool on = !_MediatorToggle.ledOn;
                _MediatorToggle.ledOn = on;
                pushHUIMsg(0, static_cast<unsigned short>(on),
                           static_cast<IHUI::HUI_MSG_TYPE>(_MediatorToggle.ledType.load()), false);
                // While mediation blinks, the function LED gets the same value from the same
                // timer, so the two keys change together.
                if (functionLed != IHUI::UNKNOWN_OPERATION) {
                    pushHUIMsg(0, static_cast<unsigned short>(on), functionLed, false);
                }
            } else {
                const bool on = !_FunctionToggle.ledOn;
                _FunctionToggle.ledOn = on;
                pushHUIMsg(0, static_cast<unsigned short>(on), functionLed, false);
            }
        }
    }
    if (_HeartbeatRequested.exchange(false)) contextSendHeartbeat(false);
    // Mackie Control surfaces get a regular heartbeat on top of the requested ones, as long as at
    // least one is configured.
    if (_McConfigured && due(_LastHeartbeat, HEARTBEAT_PERIOD)) contextSendHeartbeat(false);
    if (_ClientHeartbeatRequested.exchange(false)) contextSendHeartbeat(true);
    if (_ChannelInfoChanged.exchange(false)) {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        if (contextUpdateChannelInfo()) _DeviceInfoRequested = true;
    }
    if (due(_LastClientState, CLIENT_STATE_PERIOD)) {
        HUI_LOG(INFO_LEVEL, "Main configuration thread PING.");
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        // Reported every second in all modes; the value is true only in client mode with the DAW
        // active.
        contextSendClientStateToMediators(mode == HUI_MODE_CLIENT && _DawActive);
    }
    if (mode == HUI_MODE_MEDIATOR && due(_LastMcQuery, MC_QUERY_PERIOD)) {
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        for (const auto& entry : _DawDevices) {
            QivHUIDevice* daw = entry.second;
            // A serial marks a port whose connection data is already set, so it isn't queried
            // again each second.
            if (daw == nullptr || !daw->getMCSerial().empty()) continue;
            const auto it = _ControllerDevices.find(entry.first);
            QivHUIDevice* controller = it == _ControllerDevices.end() ? nullptr : it->second;
            if (controller == nullptr || controller->markedForRemoval) continue;
            // The DAW port takes on the serial and challenge of the controller of the same pair,
            // so both sides of the exchange work with the identity that the query carries.
            daw->setMCConnectionData(controller->getMCSerial(), controller->getMCChallenge());
            HUI_LOG(INFO_LEVEL, "Triggering MC Procedure QUERY for port index: " << entry.first);
            MidiMessage query;
            MCMessageFactory::createHostConnectionQuery(query, controller->getMCType(), controller->getMCSerial(),
                                                        controller->getMCChallenge());
            addMessageToMidiOutQueue(daw, query);
        }
    }
    if (_DawChannelInfoPending && passed(_DawChannelInfoTime, DAW_CHANNEL_INFO_DELAY)) {
        _DawChannelInfoPending = false;
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        if (contextUpdateChannelInfo()) {
            for (const auto& [pair, daw] : _DawDevices) {
                // _DawActive is read for each device, so output stops if the DAW is switched off
                // during the loop.
                if (daw == nullptr || !_DawActive) continue;
                MidiMessageList list;
                // Strips for the DAW start at 8 times the pair number without the bank start: pair
                // 2 begins at strip 16. The DAW does its own banking, so the surface's bank
                // doesn't matter here.
                contextGetZorvUnitStateToDaw(8 * pair, list, &daw->client);
                addMessagesToMidiOutQueue(daw, list);
            }
        }
    }
    // Taken before the sends: a request made while they run stays for the next pass.
    const bool deviceInfoRequested = _DeviceInfoRequested.exchange(false);
    if (deviceInfoRequested || _BankChanged) {
        // Remembered before the sends so that a move during them can be noticed: if the bank goes
        // from 8 to 16 meanwhile, _BankChanged stays set.
        const unsigned bank = _BankStart;
        {
            std::lock_guard<std::mutex> lock(_ConfigMutex);
            for (const auto& entry : _ControllerDevices) sendDeviceInfo(entry.second, true);
        }
        // Moved again meanwhile: the next pass sends the new bank.
        if (_BankStart == bank) _BankChanged = false;
    }
    // Nothing to look at while no device waits: no pass, no log lines.
    if (getCountDevicesToDelete() != 0 && due(_LastLazyDelete, LAZY_DELETE_PERIOD)) deletePendingDevices();
    // Last, so that a message queued in this pass can leave at once if the pace allows. One
    // message goes out per pass; nextWait then shortens the sleep to the pace until the queue is
    // empty.
    sendMidiOut();
}

void QivHUIEngine::scheduleDelayedDeviceInfoSend() {
    HUI_LOG(INFO_LEVEL, "Scheduling delayed device info send");
    // The stamp comes before the flag, because the processing thread tests the flag first and then
    // trusts the time. A second call restarts the two seconds. The wake makes a sleeping thread
    // work out its wait again with the new deadline.
    stamp(_DelayedDeviceInfoTime);
    _DelayedDeviceInfoPending = true;
    wake();
}

void QivHUIEngine::refreshChannelDescription() {
    QIV_LOG_INFO("Refresh channels notification received!");
    // In mediation the DAW supplies the names, so a change of unit names has nothing to update.
    if (isMediator()) return;
    if (_Mode == HUI_MODE_CLIENT) {
        // Each notification restarts the 200 ms, so a burst of them leads to one update of the DAW
        // once it goes quiet.
        stamp(_DawChannelInfoTime);
        _DawChannelInfoPending = true;
    } else {
        _ChannelInfoChanged = true;
    }
    wake();
}

// --- MIDI output ------------------------------------------------------------------------

bool QivHUIEngine::enqueueMidiOut(QivHUIDevice* device, const MidiMessage& bytes) {
    // The upper half of the status byte is the message kind: 0xD3 & 0xF0 = 0xD0 qualifies, a
    // note-on 0x90 doesn't. Meter levels come in these two kinds, and only the latest level is
    // worth sending.
    if (!bytes.empty() && ((bytes[0] & 0xF0) == 0xA0 || (bytes[0] & 0xF0) == 0xD0)) {
        for (auto& waiting : _MidiOutQueue) {
            if (waiting.first == device && sameMeter(waiting.second, bytes)) {
                // The newer level takes the older one's place in the queue, so a fast meter
                // neither grows the queue nor falls back behind other messages. This works even
                // when the queue is full.
                waiting.second = bytes;
                return true;
            }
        }
    }
    const bool realTime = isRealTimeMidi(bytes);
    // Real-time messages have a lower share of their own, so a flood of them can't use up the room
    // for the rest. _MidiOutRealTime must match the queue's content, which is why sendMidiOut
    // lowers it when it removes one.
    if (_MidiOutQueue.size() >= MIDI_OUT_LIMIT || (realTime && _MidiOutRealTime >= REAL_TIME_LIMIT)) return false;
    _MidiOutQueue.emplace_back(device, bytes);
    if (realTime) ++_MidiOutRealTime;
    return true;
}

void QivHUIEngine::addMessageToMidiOutQueue(QivHUIDevice* device, const MidiMessage& bytes) {
    if (device == nullptr) return;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(_MidiOutMutex);
        queued = enqueueMidiOut(device, bytes);
    }
    // Logged after the lock is released, so a slow log doesn't hold up other senders.
    if (!queued) logDropped("output to " + device->portOutName);
    wake();
}

void QivHUIEngine::addMessagesToMidiOutQueue(QivHUIDevice* device, const MidiMessageList& list) {
    if (device == nullptr || list.empty()) return;
    std::size_t refused = 0;
    {
        std::lock_guard<std::mutex> lock(_MidiOutMutex);
        // One lock covers the whole list, so messages of other threads can't get in between. A
        // refused message doesn't stop the rest, which means that part of a list may go out.
        for (const auto& bytes : list) {
            if (!enqueueMidiOut(device, bytes)) ++refused;
        }
    }
    for (std::size_t i = 0; i < refused; ++i) logDropped("output to " + device->portOutName);
    // One wake for the whole list is enough, as the thread goes on by itself while the queue holds
    // messages.
    wake();
}

// Reserves the right to send now. The queue's thread and callers of sendPaced share _LastMidiOut,
// so their messages together keep the pace.
bool QivHUIEngine::claimMidiOutSlot() {
    const int64_t t = toNanos(Clock::now());
    int64_t last = _LastMidiOut;
    while (fromNanos(last) + MIDI_OUT_PACE < fromNanos(t)) {
        // The exchange succeeds only if nobody else changed the time since it was read. On failure
        // "last" holds the current value and the loop tests the pace again, so two threads can't
        // both take one slot.
        if (_LastMidiOut.compare_exchange_weak(last, t)) return true;
    }
    return false;
}

void QivHUIEngine::midiOutDone() {
    // The pace counts from the end of a send, so that the gap between two
    // messages is never shorter than the pace, however long a send takes.
    const int64_t t = toNanos(Clock::now());
    int64_t last = _LastMidiOut;
    // Moves the time forward only; a later stamp by another thread is kept, since going back would
    // shorten the gap.
    while (last < t && !_LastMidiOut.compare_exchange_weak(last, t)) {
    }
}

void QivHUIEngine::sendMidiOut() {
    // The slot is claimed last, so an empty queue doesn't use one up.
    if (midiOutEmpty() || !claimMidiOutSlot()) return;
    std::pair<QivHUIDevice*, MidiMessage> next;
    {
        std::lock_guard<std::mutex> lock(_MidiOutMutex);
        if (_MidiOutQueue.empty()) return;
        next = std::move(_MidiOutQueue.front());
        _MidiOutQueue.pop_front();
        if (isRealTimeMidi(next.second) && _MidiOutRealTime > 0) --_MidiOutRealTime;
        // Counts as queued for the lazy delete until it has left.
        _SendingDevice = next.first;
    }
    // Sent without the lock, so other threads can go on queueing while the port writes.
    // _SendingDevice keeps the device from being deleted in the meantime.
    if (next.first != nullptr) next.first->sendMessage(&next.second);
    midiOutDone();
    std::lock_guard<std::mutex> lock(_MidiOutMutex);
    _SendingDevice = nullptr;
}

// Sends on the caller's own thread and blocks until a slot is free. It doesn't look at the queue,
// so its message can overtake queued ones. The device must not be null and has to stay alive
// throughout.
bool QivHUIEngine::sendPaced(QivHUIDevice* device, const MidiMessage& bytes) {
    while (!claimMidiOutSlot()) {
        // Waking at the right time doesn't grant the slot, since another thread may have taken it
        // during the sleep; the loop then sleeps until the new time.
        std::this_thread::sleep_until(fromNanos(_LastMidiOut) + MIDI_OUT_PACE);
    }
    // sendMessage takes a pointer to a message it may change, so it gets a copy and the caller's
    // bytes stay as they are.
    MidiMessage copy = bytes;
    const bool sent = device->sendMessage(&copy);
    midiOutDone();
    return sent;
}

}  // namespace Qiv
