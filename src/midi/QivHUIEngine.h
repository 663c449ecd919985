#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IQiv/AbstractRunner.h"
#include "IQiv/IUpdateListener.h"
#include "IQiv/SingletonQiv.h"
#include "midi/ICExt.h"
#include "midi/ICExtChannelDescListener.h"
#include "midi/IHUI.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IHUIUpdater.h"
#include "midi/IMidiBackend.h"
#include "midi/IQivHUIDelegate.h"
#include "midi/MidiClock.h"
#include "midi/QivHUIMsgProcessor.h"
#include "midi/QivHUIQueueElement.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/QivMidiPortsManager.h"
#include "midi/ZorvHUIContext.h"
#include "utilities/VariableConfigManager.h"

namespace Qiv {

class ICExtMessageFactory;
class IConnectionManager;
class IHUIStateKeeper;
class IMessage;
class IQivHUIDevice;
class QivHUIDevice;
class QivHUIEngineProbe;

// The control-surface engine of the service: MIDI port pairs of hardware
// controllers and of a DAW on one side, the units behind the connection layer
// on the other. Unit traffic comes in through the delegate, surface events
// through the updater; a processing thread works both queues off and paces
// the MIDI output, and the runner (every 100 ms) reads the configuration,
// pings the surfaces and takes broken port pairs down.
//
// Locks, in the order they may be taken: _ConfigMutex, then _QueueMutex or
// _DeleteMutex; _MidiOutMutex is taken last and only around one queue access.
class QivHUIEngine : public SingletonQiv<QivHUIEngine>,
                     public AbstractRunner,
                     public IUpdateListener,
                     public IQivHUIDelegate,
                     public IHUIStateUpdater,
                     public IHUIUpdater,
                     public ICExtChannelDescListener {
    friend class SingletonQiv<QivHUIEngine>;
    friend class QivHUIEngineProbe;

public:
    enum HUI_MODE : int32_t {
        HUI_MODE_SERVER = 0,    // host of hardware controllers
        HUI_MODE_MEDIATOR = 1,  // controllers and a DAW, traffic relayed between them on request
        HUI_MODE_CLIENT = 2,    // a HUI surface for a DAW
        HUI_MODE_NONE = 3,      // nothing configured
    };

    using DeviceMap = std::map<uint32_t, QivHUIDevice*>;
    using PortNames = std::map<uint32_t, std::string>;
    using Protocols = std::map<uint32_t, ICExt::ICExtProtocol>;
    // Input callback of a port pair; userData is the pair's device.
    using ReceiveCallback = void (*)(double timeStamp, MidiMessage* message, void* userData);
    using Rows = std::vector<std::vector<std::string>>;
    // Global strip index to (operation to value).
    using StripStateMap = std::map<uint32_t, std::map<uint32_t, uint16_t>>;

    // One configurable toggle key of the surface.
    struct ToggleKeyState {
        std::atomic<uint32_t> ledType{IHUI::UNKNOWN_OPERATION};
        std::atomic<uint32_t> buttonType{IHUI::UNKNOWN_OPERATION};
        std::atomic<bool> ledOn{false};
        std::atomic<bool> toggleRequested{false};
        // Steady-clock nanoseconds; only the mediator key's is used, for both.
        std::atomic<int64_t> lastBlink{0};
        std::atomic<uint16_t> key{0};
        std::atomic<uint16_t> previousKey{0};
    };

    // Timers read this clock (the steady clock when empty); MIDI output is
    // paced on the steady clock whatever it is.
    explicit QivHUIEngine(MidiClock clock = nullptr);
    ~QivHUIEngine() override;
    QivHUIEngine(const QivHUIEngine&) = delete;
    QivHUIEngine& operator=(const QivHUIEngine&) = delete;

    // --- Lifecycle -------------------------------------------------------
    // Starts the runner; a runner that is already going is left alone.
    void start() override;
    // Ends the runner and the processing thread. Not from either of them.
    void stop() override;
    // Binds the port-pair file, takes the connection manager and starts the
    // processing thread; false when already initialised.
    virtual bool initHUIEngine();
    // Blanks and releases every port pair and leaves the topology listeners.
    virtual void destroy();
    // stop, destroy, initHUIEngine, start, as one step; true when carried
    // out. Refused (false, with a line in the MIDI log) while the runner is
    // not going (the service is starting or stopping), once a call into the
    // MIDI system never returned, and for now while a thread of the engine is
    // in a slow call (a JACK server that is stopping or stalled): the engine
    // then goes on as it is. `taken` runs once the restart is certain, before
    // it is carried out. A restart never leaves a thread behind by itself: it
    // waits for a call in progress until the call counts as stuck (it stops
    // waiting sooner only for the service's own stop).
    bool restart(const std::function<void()>& taken = nullptr);
    // How long a stop waits for a thread of the engine that is inside one
    // call into the MIDI system before it leaves it there.
    static constexpr std::chrono::milliseconds STOP_WAIT_ON_MIDI{2000};
    // A call into the MIDI system that has lasted this long is slow; a
    // restart asked for meanwhile waits as long again for it to return
    // before it is refused for now.
    static constexpr std::chrono::milliseconds SLOW_MIDI_CALL{1000};
    bool isInitialized() const { return _Initialized; }

    // --- Configuration (runner thread) ------------------------------------
    // The pass takes _ConfigMutex only to change a device map; it reads,
    // lists, opens, blanks and closes without it, so that surface traffic
    // never waits for it.
    virtual void readConfig();
    bool readMidiPortsFromConfig(PortNames& ctrlIn, PortNames& ctrlOut, PortNames& dawIn, PortNames& dawOut,
                                 Protocols& protocols, HUI_MODE& mode, bool& changed);
    void updateToggleButtons(HUI_MODE mode, bool contentChanged);
    void setCachedMode(bool cached);
    // Brings one side in line with its configured pairs, pair by pair: a pair
    // that still matches and works is left alone.
    virtual void reloadConfig(DeviceMap* devices, PortNames ins, PortNames outs, Protocols protocols,
                              bool controllerSide, ReceiveCallback callback, bool checkTraffic);
    // Port-pair file rows as written with LF line ends: a CR before the LF
    // is dropped, and a line of a lone CR is an empty line.
    static Rows withoutCarriageReturns(const Rows& rows);

    // --- Port pairs (runner thread) -----------------------------------------
    // Controller n of the port-pair file (and DAW pair n) shows the strips
    // from the bank start + 8 n, whether or not the pairs before it are open.
    bool initMidiPorts(DeviceMap& devices, PortNames ins, PortNames outs, Protocols protocols, bool checkTraffic);
    bool initPortConnections(DeviceMap& devices, ReceiveCallback callback);
    // Lists the system's ports once for the pass; the pass looks at nothing else.
    void listPorts();
    // listPorts once per configuration pass.
    void listPortsOnce();
    static void rtMidiErrorCallback(MidiError::Type type, const std::string& text, void* userData);
    static void receiveCallback(double timeStamp, MidiMessage* message, void* userData);
    static void receiveCallbackDAW(double timeStamp, MidiMessage* message, void* userData);

    // --- Devices -----------------------------------------------------------
    // Empties the map and hands its devices to lazy deletion; blank sends
    // each surface its clear sets first. Takes _ConfigMutex for the map only.
    void clearConfig(DeviceMap& devices, bool blank);
    void clearDevice(DeviceMap& devices, QivHUIDevice* device);
    // Takes the devices marked for removal out of the map (under
    // _ConfigMutex, which the caller must not hold) and releases them.
    void checkDevicesToDelete(DeviceMap& devices);
    // Once the MIDI system's server has gone, closes every pair (not
    // blanked); the reload opens each again once its ports are listed anew.
    void closePairsOfLostServer();
    void deletePendingDevices();
    virtual unsigned getCountDevicesToDelete();
    virtual void initializeParameters(QivHUIDevice* device);

    // --- Flags ---------------------------------------------------------------
    void setDAWActive(bool active);
    bool isMediator() const { return _DawActive && _MediatorMode; }
    HUI_MODE getMode() const { return _Mode; }

    // --- Queues --------------------------------------------------------------
    IQivHUIDelegate* getDelegate() { return this; }
    bool pushZorvMsg(IMessage& message) override;
    bool pushSouthZorvMsg(char* frame, unsigned size) override;
    ICExtMessageFactory* getMsgFactory(unsigned pairIndex, bool daw) override;
    bool shouldProcessZorvMsg(uint8_t type) const;
    bool shouldProcessSouthZorvMsg(uint8_t type) const;
    void pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation, bool forwardDirectly) override;
    void pushHUIDirectMsg(MidiMessage& bytes, unsigned short pairIndex, bool toDAW) override;
    virtual void pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                            unsigned short previousValue);
    virtual void pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation);
    virtual void pushHUIMsg(unsigned index, IHUI::HUI_MSG_TYPE operation);

    // --- Strip states (_ConfigMutex held) -----------------------------------
    void updateState(unsigned operation, unsigned index, unsigned short value) override;
    uint16_t getState(unsigned operation, unsigned index);
    uint16_t getNextLEDValue(unsigned index, unsigned operation);
    unsigned getGlobalIndex() override { return _BankStart; }

    // --- Processing thread -------------------------------------------------
    virtual void processMsgs();
    virtual void configurationRun();
    bool shouldConfigurationRun() const;
    // Passes of the processing thread completed so far (read-only): a pass
    // that starts after a request was made has acted on it when it ends.
    uint64_t processingPasses() const { return _ProcessingPasses; }
    void addMessageToMidiOutQueue(QivHUIDevice* device, const MidiMessage& bytes);
    void addMessagesToMidiOutQueue(QivHUIDevice* device, const MidiMessageList& list);
    void scheduleDelayedDeviceInfoSend();
    // Messages to forward or send that the bounded queues refused.
    uint64_t droppedMidiMessages() const { return _DroppedMidiMessages; }
    void refreshChannelDescription() override;
    void notifyUpdate() override;

    // --- Surface input and output ------------------------------------------
    virtual void receiveMsg(MidiMessage* message, QivHUIDevice* device);
    virtual void receiveMsgDAW(MidiMessage* message, QivHUIDevice* device);
    virtual void sendDeviceInfo(QivHUIDevice* device, bool selectLeds);
    virtual void sendMessagesToDev(QivHUIDevice* device, const MidiMessageList& list);
    virtual void sendMessageToDevID(const MidiMessageList& list, unsigned deviceIndex);
    virtual void sendMessageToServerID(const MidiMessageList& list, unsigned deviceIndex);
    virtual void activateMediatorModeToDAW();
    virtual void toggleMediatorMode();
    void sendMessageToDevIndex(const MidiMessageList& list, unsigned stripIndex);
    void refreshHUIFunctionKeys();
    // Marks the device; the runner takes its port pair down.
    void removeHUIDevice(QivHUIDevice* device);
    void setFunctionMode(bool on);
    bool functionKeyStrToHUIType(IHUI::HUI_MSG_TYPE& type, const std::string& key);

    // --- Device lookups (_ConfigMutex held) ---------------------------------
    QivHUIDevice* getPortControllerFromID(unsigned pairIndex);
    QivHUIDevice* getPortDAW(unsigned pairIndex);
    unsigned getDeviceIdBasedOnCExtIndex(unsigned stripIndex);
    QivHUIDevice* getPortControllerFromIndex(unsigned stripIndex);
    // The other side of the pair, unless it is missing or marked for removal.
    QivHUIDevice* getPortHUIMapping(QivHUIDevice* dawDevice);
    QivHUIDevice* getPortDAWMapping(QivHUIDevice* controllerDevice);
    unsigned getNumberOfActiveDevices();
    unsigned getNumberOfActiveDAWPorts();
    bool isMediatorConfigured() const;

    static constexpr std::chrono::milliseconds TICK{100};
    static constexpr std::chrono::microseconds MIDI_OUT_PACE{500};
    static constexpr std::chrono::milliseconds IDLE_WAIT{200};
    // Queue bounds. Real-time bytes are refused first: past a few of them
    // they only delay what matters (a fader, an LED). A meter replaces the
    // one of the same meter still waiting for the output.
    static constexpr std::size_t REAL_TIME_LIMIT = 32;
    // Blocks to forward waiting for the processing thread.
    static constexpr std::size_t DIRECT_LIMIT = 1024;
    // Messages waiting for the paced output; far above what drawing every
    // controller at once queues.
    static constexpr std::size_t MIDI_OUT_LIMIT = 8192;
    // Real-time bytes: F8-FF.
    static bool isRealTimeMidi(const MidiMessage& bytes);
    // A level message of one meter (HUI A0 with strip and side, Mackie
    // Control D0 with strip); overload changes are no plain level.
    static bool sameMeter(const MidiMessage& a, const MidiMessage& b);

protected:
    void process() override;

    // Hand-over points to the unit-to-strip context (_Context); tests
    // override them to watch what the engine hands over.
    virtual void contextRegisterChannelListener();
    virtual bool contextRefreshTopology(bool selectToZorv);
    virtual unsigned contextValidateIndex(unsigned index);
    virtual void contextSetPairOngoingState(uint32_t unit, uint8_t virtualId, bool ongoing);
    virtual void contextProcessPairClientMessage(QivHUIZorvQueueElement& element);
    virtual bool contextGetDeviceId(QivHUIZorvQueueElement& element, unsigned bankStart, unsigned stripCount,
                                    unsigned& deviceIndex);
    virtual void contextProcessClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                             unsigned bankStart, unsigned stripCount, unsigned deviceIndex,
                                             IHUIStateKeeper* dawState);
    virtual void contextProcessSolo(QivHUIZorvQueueElement& element);
    virtual bool contextProcessUnitMode(QivHUIZorvQueueElement& element);
    virtual void contextProcessMultiVIDMeters(QivHUIZorvQueueElement& element,
                                              std::map<unsigned, MidiMessageList>& lists, unsigned bankStart,
                                              unsigned stripCount);
    virtual void contextProcessMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, unsigned bankStart,
                                       unsigned stripCount, unsigned deviceIndex, ICExtMessageFactory* factory);
    virtual void contextSetSelected(uint32_t unit, uint8_t virtualId, bool selected);
    virtual void contextPushFaderTouch(unsigned index, unsigned bankStart, bool touched, MidiMessageList& list,
                                       ICExtMessageFactory* factory);
    virtual void contextPushParam(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                                  bool clientMode);
    virtual std::string contextGetFaderValue(unsigned strip);
    virtual void contextPushEncoderEvent(IHUI::HUI_MSG_TYPE operation, IHUI::HUI_MSG_TYPE ledOperation,
                                         unsigned strip, uint8_t value, uint16_t state, uint16_t& newValue);
    virtual void contextPushChannelSelect(unsigned strip, bool selected);
    virtual bool contextGetFaderSpecialMode();
    virtual void contextSetFaderSpecialMode(bool on);
    virtual void contextSendHeartbeat(bool daw);
    virtual bool contextUpdateChannelInfo();
    virtual void contextSendClientStateToMediators(bool clientActive);
    virtual void contextGetZorvUnitStateToDaw(unsigned firstStrip, MidiMessageList& list, IHUIStateKeeper* dawState);
    // The eight strips of a controller device from firstStrip on: messages
    // to draw them and the states they show; false when a unit did not answer.
    virtual bool contextGetHUIUnitState(unsigned firstStrip, IQivHUIDevice* device, MidiMessageList& list,
                                        StripStateMap& states);
    virtual std::string contextGetChannelName(unsigned index, uint8_t maxLength);

    using Clock = std::chrono::steady_clock;
    Clock::time_point now() const { return readClock(_Clock); }

private:
    // Steady-clock time stamps kept as nanoseconds (0: never), so that every
    // thread can read them without a lock.
    using Stamp = std::atomic<int64_t>;
    static int64_t toNanos(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    static Clock::time_point fromNanos(int64_t n) { return Clock::time_point(std::chrono::nanoseconds(n)); }
    void stamp(Stamp& s) { s = toNanos(now()); }
    // The stamp plus the period is earlier than now.
    bool passed(const Stamp& s, Clock::duration period) const { return fromNanos(s) + period < now(); }
    // The timer is due: stamped with now, and true.
    bool due(Stamp& s, Clock::duration period);

    void dispatchZorvElement(QivHUIZorvQueueElement& element);
    void dispatchZorvElementClient(QivHUIZorvQueueElement& element);
    void dispatchHUIElement(QivHUIQueueElement& element);
    QivHUIDevice* validDevice(const DeviceMap& devices, unsigned key);
    unsigned controllerStripCount();
    unsigned dawStripCount();
    // A request the processing thread acts on in its next pass.
    bool hasImmediateWork() const;
    // How long the processing thread may wait before something falls due.
    Clock::duration nextWait();
    bool midiOutEmpty();
    // Marks a new piece of work for the processing thread and wakes it.
    void wake();
    // Claims the next MIDI output slot if 0.5 ms have passed since the last.
    bool claimMidiOutSlot();
    // Stamps the end of a send as the last output.
    void midiOutDone();
    // Waits for the next output slot and sends; the device's answer.
    bool sendPaced(QivHUIDevice* device, const MidiMessage& bytes);
    void blankSurface(QivHUIDevice* device);
    // Devices already out of their map: blanked (when asked), detached and
    // handed to lazy deletion. Without _ConfigMutex.
    void releaseDevices(const std::vector<QivHUIDevice*>& devices, bool blank);
    // Opens the device's two ports against the pass's listing.
    void connectDevice(QivHUIDevice* device, ReceiveCallback callback);
    bool listedIn(const std::string& name) const;
    bool listedOut(const std::string& name) const;
    void sendMidiOut();
    // Appends under _MidiOutMutex within the bounds; false when refused.
    bool enqueueMidiOut(QivHUIDevice* device, const MidiMessage& bytes);
    void logDropped(const std::string& what);
    bool portTaken(const std::string& name, bool input, const QivHUIDevice* except);
    // A configured toggle key's LED or press type.
    bool isToggleLed(IHUI::HUI_MSG_TYPE type) const;
    bool isToggleButton(IHUI::HUI_MSG_TYPE type) const;
    // Moves _BankStart by a navigation press, clamped by the context.
    void moveBank(IHUI::HUI_MSG_TYPE type);
    static QivHUIDevice* partnerOf(const DeviceMap& of, const DeviceMap& in, QivHUIDevice* device);
    void runDawWatchdog();

    MidiClock _Clock;

    std::atomic<HUI_MODE> _Mode{HUI_MODE_NONE};
    std::atomic<bool> _DawActive{false};
    std::atomic<bool> _McConfigured{false};
    std::atomic<bool> _MediatorMode{false};
    std::atomic<bool> _MediatorToDawActive{false};
    std::atomic<bool> _MediatorActivationRequested{false};
    Stamp _LastDawPing{0};
    QivMidiPortsManager _PortsManager;
    std::atomic<bool> _Initialized{false};
    DeviceMap _ControllerDevices;
    DeviceMap _DawDevices;
    StripStateMap _StripStates;
    std::vector<QivHUIDevice*> _DevicesToDelete;
    Stamp _LastValidityCheck{0};
    Stamp _LastServerPing{0};
    Stamp _LastDevicePing{0};
    Stamp _LastLazyDelete{0};
    Stamp _LastClientState{0};
    Stamp _LastHeartbeat{0};
    Stamp _LastMcQuery{0};
    // On the steady clock: output pacing is about the ports, not the timers.
    Stamp _LastMidiOut{0};
    Stamp _DelayedDeviceInfoTime{0};
    Stamp _LazyTopologyTime{0};
    Stamp _DawChannelInfoTime{0};
    Stamp _InitTime{0};
    std::atomic<uint32_t> _BankStart{0};

    std::mutex _ConfigMutex;
    // Waits for a stopping thread to end (waitEnd: a wait of at most the
    // given time, true once it has); false when it was left, held by a call
    // into the MIDI system that did not return.
    // Devices of an engine that left a thread inside the MIDI system: their
    // input callbacks cancelled, nothing else touched; never deleted.
    void leaveDevices(const std::vector<QivHUIDevice*>& devices);
    // `threads`: the engine's threads, any of which may hold what it waits for.
    // `limit`: how long a thread may be in one call before it is left.
    bool awaitOrLeave(std::thread::id thread, const char* name, const std::vector<std::thread::id>& threads,
                      const std::function<bool(std::chrono::milliseconds)>& waitEnd, std::chrono::milliseconds limit);
    // Ends the runner and the processing thread, leaving one that has been in
    // a call into the MIDI system for `limit`.
    void stopThreads(std::chrono::milliseconds limit);
    // Whether a thread of the engine has been in a call into the MIDI system
    // for `age`; its name when so.
    const char* threadInCall(std::chrono::milliseconds age);
    std::mutex _DeleteMutex;
    std::mutex _QueueMutex;
    std::condition_variable _QueueCondition;
    std::mutex _MidiOutMutex;
    // Serialises start, stop, initHUIEngine, destroy and restart, which the
    // service's main thread and the inter-process server may call at once.
    std::recursive_mutex _LifecycleMutex;
    // Stops from outside waiting for _LifecycleMutex: a restart that waits for
    // a slow call gives way to them, so that the service's stop keeps its bound.
    std::atomic<int> _StopsWaiting{0};

    IConnectionManager* _ConnectionManager{nullptr};
    // Unit-to-strip context; the engine calls into it with _ConfigMutex held
    // (validateIndex excepted).
    ZorvHUIContext _Context;
    QivHUIMsgProcessor _MsgProcessor;
    VariableConfigManager _PortPairFile;
    std::thread _ProcessingThread;
    bool _Running{false};  // guarded by _QueueMutex
    bool _ProcessingEnded{true};  // guarded by _QueueMutex
    // A stop left a thread inside a call into the MIDI system that never
    // returned: what it may hold is not touched again.
    std::atomic<bool> _LeftThreads{false};
    // Guarded by _QueueMutex: counts every piece of work handed to the
    // processing thread, so that none is missed between its look and its wait.
    uint64_t _WorkCount{0};
    std::atomic<uint64_t> _ProcessingPasses{0};
    ToggleKeyState _MediatorToggle;
    ToggleKeyState _FunctionToggle;
    std::deque<QivHUIZorvQueueElement> _ZorvQueue;
    std::deque<QivHUIQueueElement> _HUIQueue;
    std::deque<std::pair<QivHUIDevice*, MidiMessage>> _MidiOutQueue;
    // The device of the message being sent; guarded by _MidiOutMutex.
    QivHUIDevice* _SendingDevice{nullptr};
    std::atomic<bool> _CachedMode{false};
    std::atomic<bool> _SelectToZorv{false};
    // The rows of the port-pair file as the previous pass read them.
    Rows _RememberedRows;
    // The ports the system listed at the start of the pass (runner thread).
    std::vector<std::string> _ListedIns;
    std::vector<std::string> _ListedOuts;
    bool _PortsListed{false};
    // The backend's count of server losses as last seen (runner thread).
    const void* _LossCountOf{nullptr};
    uint64_t _ServerLosses{0};

    std::atomic<bool> _TopologyRefreshRequested{false};
    std::atomic<bool> _LazyTopologyRequested{false};
    std::atomic<bool> _InitialTopologyPending{true};
    std::atomic<bool> _ChannelInfoChanged{false};
    std::atomic<bool> _DawChannelInfoPending{false};
    std::atomic<bool> _DeviceInfoRequested{false};
    std::atomic<bool> _DelayedDeviceInfoPending{false};
    std::atomic<bool> _BankChanged{false};
    std::atomic<bool> _HeartbeatRequested{false};
    std::atomic<bool> _ClearButtonsRequested{false};
    std::atomic<bool> _ClientHeartbeatRequested{false};
    std::atomic<bool> _ReconfigureRequested{false};
    std::atomic<uint64_t> _DroppedMidiMessages{0};
    // Guarded by _QueueMutex: forwarded blocks in _HUIQueue, and how many of them are real-time bytes.
    std::size_t _DirectQueued{0};
    std::size_t _DirectRealTimeQueued{0};
    // Guarded by _MidiOutMutex: real-time bytes in _MidiOutQueue.
    std::size_t _MidiOutRealTime{0};
};

}  // namespace Qiv
