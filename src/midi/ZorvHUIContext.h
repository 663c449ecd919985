#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IQiv/IUpdateListener.h"
#include "midi/HUIMessageFactory.h"
#include "midi/ICExt.h"
#include "midi/IHUI.h"
#include "midi/MidiClock.h"
#include "midi/QivCExtSource.h"
#include "proxy/IReplyListener.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

class ConnectionEntry;
class ICExtChannelDescListener;
class ICExtMessageFactory;
class IConnectionExecutor;
class IConnectionManager;
class IConnectionProxy;
class IHUIParamConverter;
class IHUIStateKeeper;
class IHUIStateUpdater;
class IMultiEdgeDebouncer;
class IMessage;
class IQivHUIDelegate;
class IQivHUIDevice;
class QivHUIZorvQueueElement;
class ZorvHUIContextProbe;

// Which unit and virtual channel a surface strip shows.
struct UnitChannel {
    uint32_t elementId{0};
    uint8_t vid{0};

    bool operator==(const UnitChannel& other) const { return elementId == other.elementId && vid == other.vid; }
};

// An encoder edit that still owes the unit its edit-stop event.
struct StopEventData {
    uint32_t elementId{ZORV_ID_DEFAULT_CONTROLLER};
    uint8_t vid{0};
    uint8_t paramId{0};
    // Last change of the edit.
    std::chrono::steady_clock::time_point time{};
};

// How a unit describes one of its channels.
struct ZorvChannelInfo {
    // The channel has a strip on the surface.
    bool cextStatus{true};
    // Zero-terminated when shorter than the buffer: read at most 30 characters.
    char name[30]{};
};

// One mapped unit: what both directions of the mapping keep of it. Copies
// share the converter, executor and debouncer.
class ZorvUnit {
public:
    ZorvUnit() = default;
    virtual ~ZorvUnit() = default;
    ZorvUnit(const ZorvUnit&) = default;
    ZorvUnit& operator=(const ZorvUnit&) = default;
    ZorvUnit(ZorvUnit&&) = default;
    ZorvUnit& operator=(ZorvUnit&&) = default;

    // Every channel shown, named by its number.
    void initialize();
    // Records a meter value and answers what the strip shows; a hidden odd
    // channel moves vid to its even partner, which shows the louder one.
    uint8_t getMeterValue(uint8_t& vid, uint8_t value);

    uint32_t elementId{ZORV_ID_DEFAULT_CONTROLLER};
    uint16_t hwType{0};
    uint8_t virtualChannelsNo{0};
    std::string label;
    std::shared_ptr<IHUIParamConverter> converter;
    std::shared_ptr<IConnectionExecutor> executor;
    std::shared_ptr<IMultiEdgeDebouncer> debouncer;
    std::map<uint8_t, ZorvChannelInfo> channelInfos;
    std::map<uint8_t, bool> pairOngoing;
    std::map<uint32_t, uint8_t> meterValues;
    std::map<uint32_t, bool> hiddenChannels;
    std::map<uint32_t, bool> soloStates;
    std::map<uint32_t, uint16_t> faderValues;
    bool refreshRequested{false};
};

// Lays the channels of the mapped units (hardware types 11 and 20) side by
// side as one row of surface strips numbered by a global strip index, and
// converts between strip events and unit messages both ways.
//
// Threads: the engine calls in from its processing thread (and at its start)
// with its configuration mutex held; the MIDI input callbacks read the two
// indexes only; the units' receiver threads call reply; the stop-event
// worker reads units while holding stopEventMutex, so units is replaced only
// with that mutex held.
class ZorvHUIContext : public IUpdateListener, public IReplyListener {
    friend class ZorvHUIContextProbe;

public:
    using Units = std::vector<ZorvUnit>;
    using LookUpTable = std::map<uint32_t, UnitChannel>;
    // Eight strips of a device in bank order: entry i is strip i.
    using RelatedUnits = std::vector<UnitChannel>;
    // Global strip index -> (surface operation -> value).
    using StripStates = std::map<uint32_t, std::map<uint32_t, uint16_t>>;

    static constexpr std::chrono::milliseconds WORKER_TICK{100};
    // An encoder edit ends this long after its last change.
    static constexpr std::chrono::seconds STOP_EVENT_DELAY{1};

    // The clock stamps and ages the stop events (the steady clock when empty).
    explicit ZorvHUIContext(IHUIStateUpdater* updater, MidiClock clock = nullptr);
    ~ZorvHUIContext() override;
    ZorvHUIContext(const ZorvHUIContext&) = delete;
    ZorvHUIContext& operator=(const ZorvHUIContext&) = delete;

    // --- Virtual operations, in this order --------------------------------
    // The engine refreshes the topology itself.
    void notifyUpdate() override;
    // Re-reads the channel descriptions; true when any changed.
    virtual bool updateChannelInfo();
    virtual void registerChannelDescListener(ICExtChannelDescListener* listener);
    // Tells the local clients, through the units' mediators, whether the
    // service acts as a surface for a live DAW.
    virtual void sendClinetStateToMediators(bool active);
    virtual uint32_t getLastAvailableHUIIndex();
    // Channel descriptions changed on a unit (type 66).
    void reply(std::shared_ptr<IReplyMessage> message) override;
    // The fader value of a strip as display text.
    virtual std::string getFaderValue(uint32_t index);

    // --- Units and topology -----------------------------------------------
    // The manager of the runtime the engine initialised with: the engine
    // (and this context with it) may outlive a runtime.
    void setConnectionManager(IConnectionManager* manager) { connectionManager = manager; }
    // Rebuilds the unit list; true when the surface must be refreshed.
    bool refreshTopology(bool selectToUnit);
    void updateLookUpTable();
    uint32_t getLastIndex();
    uint32_t getMaxGlobalIndex();
    void refreshIndexes();
    // The bank start clamped to the last bank.
    uint32_t validateIndex(uint32_t bankStart);
    UnitChannel getUnit(uint32_t index);
    bool getUnitsIndex(uint32_t elementId, uint8_t vid, uint32_t& index);
    std::string getChannelName(uint32_t index, uint8_t maxLength);
    // units.end() when the unit is not listed.
    Units::iterator getUnitObject(uint32_t elementId);
    std::shared_ptr<IHUIParamConverter> getConverter(uint32_t elementId);
    std::shared_ptr<IConnectionExecutor> getExecutor(uint32_t elementId);
    // False (both empty) when the unit is not listed.
    bool getConverterAndExecutor(uint32_t elementId, std::shared_ptr<IHUIParamConverter>& converter,
                                 std::shared_ptr<IConnectionExecutor>& executor);
    std::shared_ptr<IMultiEdgeDebouncer> getDebouncer(uint32_t elementId);
    // Leaves the trigger listeners of every connection.
    void unregisterListeners();

    // --- Surface to unit ----------------------------------------------------
    bool pushParam(uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type, bool clientMode);
    bool pushFaderTouch(uint32_t index, uint32_t bankStart, bool touched, MidiMessageList& messages,
                        ICExtMessageFactory* factory);
    bool pushChannelSelect(uint32_t index, bool selected);
    bool pushEncoderEvent(IHUI::HUI_MSG_TYPE eventType, IHUI::HUI_MSG_TYPE ledType, uint32_t index,
                          uint16_t eventValue, uint16_t currentValue, uint16_t& newValue);
    // True when no edit of that parameter is pending.
    bool checkStartEvent(uint32_t elementId, uint8_t vid, uint8_t paramId);
    void addStopEvent(uint32_t elementId, uint8_t vid, uint8_t paramId);
    void refreshSolo();
    bool isPairOngoing(uint32_t elementId, uint8_t vid);
    void setPairOngoingState(uint32_t elementId, uint8_t vid, bool state);
    void processUnitMode(QivHUIZorvQueueElement& element, bool& refresh);
    void setFaderSpecialMode(bool mode, bool& changed);
    bool getFaderSpecialMode();
    void setSelected(uint32_t elementId, uint8_t vid, bool selected);

    // --- Unit to surface ------------------------------------------------------
    void processMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, uint32_t bankStart,
                        uint32_t stripCount, uint32_t& deviceIndex, ICExtMessageFactory* factory);
    void processMessageInternal(QivHUIZorvQueueElement& element, MidiMessageList& list, uint32_t bankStart,
                                uint32_t stripCount, uint32_t& deviceIndex, bool clientMode,
                                IHUIStateKeeper* keeper, ICExtMessageFactory* factory);
    void processClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, uint32_t bankStart,
                              uint32_t stripCount, uint32_t& deviceIndex, IHUIStateKeeper* keeper);
    void processPairClientMessage(QivHUIZorvQueueElement& element);
    void convertZorvMsgToHUI(uint32_t elementId, uint8_t vid, QivCExtSource source, ZorvGenericParam param,
                             uint32_t bankStart, uint32_t offset, MidiMessageList& list, bool clientMode,
                             IHUIStateKeeper* keeper, std::shared_ptr<IHUIParamConverter> converter,
                             std::shared_ptr<IMultiEdgeDebouncer> debouncer, bool flag,
                             ICExtMessageFactory* factory);
    void createHUIMessageValue(uint32_t strip, uint16_t value, MidiMessageList& list, IHUI::HUI_MSG_TYPE type,
                               ICExtMessageFactory* factory, bool selfGenerated);
    void processSolo(QivHUIZorvQueueElement& element);
    void processMultiVIDMeters(QivHUIZorvQueueElement& element, std::map<uint32_t, MidiMessageList>& lists,
                               uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                               IQivHUIDelegate* delegate);
    bool getDeviceId(QivHUIZorvQueueElement& element, uint32_t bankStart, uint32_t stripCount,
                     uint32_t& deviceIndex, uint32_t& offset);
    bool getDeviceId(uint32_t elementId, uint8_t vid, uint32_t bankStart, uint32_t stripCount,
                     uint32_t& deviceIndex, uint32_t& offset);

    // --- Snapshots --------------------------------------------------------------
    RelatedUnits getRelatedUnits(uint32_t bankStart);
    bool getHUIUnitState(uint32_t bankStart, IQivHUIDevice* device, MidiMessageList& list, StripStates& states);
    void getZorvUnitStateToDaw(uint32_t bankStart, MidiMessageList& list, IHUIStateKeeper* keeper);
    void processParamStateClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                        uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                                        IHUIStateKeeper* keeper);

    // --- Channel info, heartbeats -----------------------------------------------
    void sendHearbeat(bool daw);

private:
    void worker();
    std::chrono::steady_clock::time_point now() const { return readClock(clock); }
    // Sends the unit's proxy a parameter event (type 58) from the surface.
    static void sendParameterEvent(const ZorvUnit& unit, uint8_t vid, uint8_t paramId, uint16_t event);
    // Shown channels of all units (a channel without a description counts).
    uint32_t countShownChannels();
    // Registers the type-66 trigger listener once on each connection of a
    // listed unit and leaves the connections no listed unit uses any more.
    void syncTriggerListeners();
    // The records of every unit of ours the manager lists (count set), or null.
    std::shared_ptr<ConnectionEntry> listElements(uint16_t& count) const;
    // The two models whose channels become strips.
    static bool isMappedModel(uint16_t hwType);

    std::mutex stopEventMutex;
    std::condition_variable stopEventCondition;
    std::thread stopEventWorker;
    std::deque<StopEventData> stopEvents;
    std::atomic<bool> running{true};
    // Passes of the stop-event worker completed so far (read by tests).
    std::atomic<uint64_t> workerPasses{0};
    std::atomic<bool> faderSpecialMode{false};
    std::atomic<uint32_t> lastAvailableHUIIndex{0};
    std::atomic<uint32_t> maxGlobalIndex{0};
    Units units;
    LookUpTable lookUpTable;
    IConnectionManager* connectionManager{nullptr};
    IHUIStateUpdater* stateUpdater{nullptr};
    std::atomic<ICExtChannelDescListener*> channelDescListener{nullptr};
    bool selectToUnit{false};
    bool externalSolo{false};
    bool soloRefreshPending{false};
    bool channelInfoRefreshPending{false};
    std::map<uint32_t, bool> huiEditStates;
    HUIMessageFactory huiMessageFactory;
    std::map<uint32_t, std::array<bool, 16>> selectedChannels;

    MidiClock clock;
    // Connections the type-66 trigger listener is registered on, once each.
    // Weak: a connection that is gone must not be kept alive, and an address
    // reused by a new connection must not pass for the old one.
    std::map<IConnectionProxy*, std::weak_ptr<IConnectionProxy>> triggerProxies;
};

}  // namespace Qiv
