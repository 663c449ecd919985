// Units and topology: the unit list, the strip numbering, channel names,
// the trigger listener and the stop-event worker.
#include "midi/ZorvHUIContext.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/DefaultMultiEdgeDebouncer.h"
#include "midi/ICExtChannelDescListener.h"
#include "midi/converters/HUIParamConverterFactory.h"
#include "midi/converters/IHUIParamConverter.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/ZorvContext.h"
#include "proxy/messages/SendMessages.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// Turns the units listed by the connection manager into one row of surface strips and answers
// lookups on it. refreshTopology builds a fresh unit list, swaps it in when something differs,
// then rebuilds the strip table, updates the trigger registrations and re-reads the channel
// descriptions. The strip table, the counts and the channel names are separate walks over the same
// units in the same order, so they agree as long as they skip the same hidden channels.
// validateIndex and getChannelName check against values cached by refreshIndexes, which has to run
// after units or visibility change. Alongside, a worker thread sends overdue stop events, sharing
// the unit list under stopEventMutex.
constexpr uint16_t HW_TYPE_AUTOMATION = 11;
constexpr uint16_t HW_TYPE_SUMMING = 20;
constexpr uint16_t VENDOR = 1;
constexpr uint16_t ANY_HW_TYPE = 255;
constexpr uint16_t ANY_HW_VERSION = 0xFFFF;

// A channel with no description counts as shown. The strip table, the count and the name lookup
// all rely on this one test; a different test in one of them would shift its strip numbers against
// the others.
bool shown(const ZorvUnit& unit, uint8_t channel) {
    const auto found = unit.channelInfos.find(channel);
    return found == unit.channelInfos.end() || found->second.cextStatus;
}

// Compares what fixes a unit's place and width in the strip row. Converter, executor and channel
// descriptions are left out: refreshTopology checks the executor separately, and a matching unit
// keeps its old record.
bool sameUnit(const ZorvUnit& a, const ZorvUnit& b) {
    return a.elementId == b.elementId && a.virtualChannelsNo == b.virtualChannelsNo && a.hwType == b.hwType &&
           a.label == b.label;
}

}  // namespace

// --- ZorvUnit --------------------------------------------------------------------------

void ZorvUnit::initialize() {
    for (unsigned channel = 0; channel < virtualChannelsNo; ++channel) {
        ZorvChannelInfo info;
        info.cextStatus = true;
        const std::string name = std::to_string(channel);
        // Copies at most 29 characters into the zeroed buffer, so a terminator remains: channel 12
        // writes '1' and '2', and the byte after them is still zero.
        std::memcpy(info.name, name.c_str(), std::min(name.size(), sizeof(info.name) - 1));
        channelInfos[static_cast<uint8_t>(channel)] = info;
    }
}

// --- Construction --------------------------------------------------------------------

ZorvHUIContext::ZorvHUIContext(IHUIStateUpdater* updater, MidiClock clock)
    : stateUpdater(updater), clock(std::move(clock)) {
    // An exception from the manager lookup leaves connectionManager null and no worker running;
    // refreshTopology then builds an empty list. The thread starts in the body because worker()
    // uses members that must be initialised first.
    try {
        connectionManager = ZorvContext::getConnectionManager();
        stopEventWorker = std::thread([this] { worker(); });
    } catch (const std::exception& e) {
        HUI_LOG(ERROR_LEVEL, "Couldn't get Connection Manager - this application won't work correctly: " << e.what());
    }
}

// Stops the worker before the members it reads are destroyed. Stop events still queued at that
// point are dropped, not sent. A notification that arrives before the worker waits is lost, but
// the wait times out after WORKER_TICK and running is checked again.
ZorvHUIContext::~ZorvHUIContext() {
    {
        std::lock_guard<std::mutex> lock(stopEventMutex);
        running = false;
        stopEventCondition.notify_all();
    }
    // Not joinable when the constructor failed before starting the thread.
    if (stopEventWorker.joinable()) stopEventWorker.join();
    // A connection that outlives the context must not call into it.
    unregisterListeners();
}

void ZorvHUIContext::worker() {
    while (running) {
        std::unique_lock<std::mutex> lock(stopEventMutex);
        // The wait has no predicate: an early or spurious wake-up just makes an extra pass, since
        // the age of an entry decides whether it is sent.
        stopEventCondition.wait_for(lock, WORKER_TICK);
        if (!running) break;
        // One time for the whole pass. The comparison is strict: with a delay of 1 s, an entry
        // stamped at 5.0 s goes out on the first pass after 6.0 s, not at 6.0 s itself.
        const auto t = now();
        // Oldest first: an entry that is not due yet holds back the ones behind it.
        while (!stopEvents.empty() && stopEvents.front().time + STOP_EVENT_DELAY < t) {
            const StopEventData due = stopEvents.front();
            stopEvents.pop_front();
            if (due.elementId == ZORV_ID_DEFAULT_CONTROLLER) continue;
            const auto unit = std::find_if(units.begin(), units.end(),
                                           [&](const ZorvUnit& u) { return u.elementId == due.elementId; });
            // A unit that has left the list since the edit gets no event. The mutex stays held
            // while sending, so refreshTopology cannot swap the list away under this iterator.
            if (unit != units.end()) sendParameterEvent(*unit, due.vid, due.paramId, 1);
        }
        ++workerPasses;
    }
}

// Without an executor or a proxy the event is dropped silently; the caller gets no sign of it. The
// local shared_ptr keeps the proxy alive during the push.
void ZorvHUIContext::sendParameterEvent(const ZorvUnit& unit, uint8_t vid, uint8_t paramId, uint16_t event) {
    if (!unit.executor) return;
    const std::shared_ptr<IConnectionProxy> proxy = unit.executor->getConnectionProxy();
    if (!proxy) return;
    ParameterEventMsg message(ZORV_ID_HUI, unit.elementId, vid, paramId, event);
    message.updatMsgType(ZORV_MSG_HUI_PARAMETER_EVENT);
    proxy->pushMessage(message);
}

// --- Virtual operations --------------------------------------------------------------

void ZorvHUIContext::notifyUpdate() {}

// One slot, not owned: a later registration replaces the earlier one, and null leaves reply with
// nothing but a warning to log. The pointer is atomic because reply runs on the units' receiver
// threads.
void ZorvHUIContext::registerChannelDescListener(ICExtChannelDescListener* listener) {
    HUI_LOG(INFO_LEVEL, "Registering channel description listener.");
    channelDescListener = listener;
}

uint32_t ZorvHUIContext::getLastAvailableHUIIndex() { return lastAvailableHUIIndex; }

void ZorvHUIContext::reply(std::shared_ptr<IReplyMessage> message) {
    // A null record only says that the connection is gone; the topology
    // refresh takes care of that.
    if (!message) return;
    HUI_LOG(INFO_LEVEL, "Channel description notification from: " << message->getSender());
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // registers a listener in between.
    if (ICExtChannelDescListener* listener = channelDescListener.load()) {
        listener->refreshChannelDescription();
    } else {
        HUI_LOG(WARNING_LEVEL, "Channel information received, but no listener registered!");
    }
}

// --- Topology --------------------------------------------------------------------------

std::shared_ptr<ConnectionEntry> ZorvHUIContext::listElements(uint16_t& count) const {
    // Zeroed first, so a null result without a manager comes with a count of 0.
    count = 0;
    if (connectionManager == nullptr) return nullptr;
    return connectionManager->getElements(VENDOR, ANY_HW_TYPE, ANY_HW_VERSION, &count);
}

// Another type admitted here would get the "SUM" label in refreshTopology and be listed only if
// the factory makes a converter for it.
bool ZorvHUIContext::isMappedModel(uint16_t hwType) {
    return hwType == HW_TYPE_AUTOMATION || hwType == HW_TYPE_SUMMING;
}

// The fresh list replaces the old one when the number of units, a unit's identity or an executor's
// validity differs, or when a unit asked for a refresh. Otherwise it is thrown away, and the
// existing records keep their debouncers and stored meter, solo and fader values. A swap replaces
// the whole list, so unchanged units also start again with empty state.
bool ZorvHUIContext::refreshTopology(bool selectToUnit_) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "refreshTopology", ILoggerLevel::INFO_LEVEL);
    selectToUnit = selectToUnit_;

    Units fresh;
    if (connectionManager != nullptr) {
        uint16_t count = 0;
        const std::shared_ptr<ConnectionEntry> elements = listElements(count);
        for (uint16_t i = 0; elements && i < count; ++i) {
            ConnectionEntry& record = elements.get()[i];
            ZorvUnit unit;
            unit.virtualChannelsNo = record.getVirtualChannelsNo();
            unit.elementId = record.getId();
            unit.hwType = record.getHWType();
            // Tested before the converter and executor are requested, so other models cost
            // neither.
            if (!isMappedModel(unit.hwType)) continue;
            unit.label = unit.hwType == HW_TYPE_AUTOMATION ? "UX" : "SUM";
            std::shared_ptr<IHUIParamConverter> converter = HUIParamConverterFactory::create(unit.hwType, selectToUnit);
            std::shared_ptr<IConnectionExecutor> executor = connectionManager->getConnectionExecutor(unit.elementId);
            // A unit skipped here takes no strip numbers, so the strips of the units after it move
            // down.
            if (!converter || !executor) {
                HUI_LOG(ERROR_LEVEL, "There is no converter or executor available for ID: " << unit.elementId);
                continue;
            }
            // The mode belongs to the context and outlives the records, so a new converter has to
            // be given the current one.
            converter->setFaderSpecialMode(faderSpecialMode);
            unit.converter = converter;
            unit.executor = executor;
            unit.debouncer = std::make_shared<DefaultMultiEdgeDebouncer>(clock);
            // Needs virtualChannelsNo set above, as it creates one description per channel.
            unit.initialize();
            HUI_LOG(INFO_LEVEL, "Adding unit to possible refresh ID: " << unit.elementId << ", channels: "
                                                                        << unsigned(unit.virtualChannelsNo)
                                                                        << ", HWType: " << unit.hwType);
            fresh.push_back(std::move(unit));
        }
    }

    bool changed = false;
    // Equal sizes are also what lets the loop below index both lists with the same i.
    if (fresh.size() != units.size()) {
        HUI_LOG(INFO_LEVEL, "Units number has changed, let's update...");
        changed = true;
    } else if (!fresh.empty()) {
        try {
            for (std::size_t i = 0; i < units.size(); ++i) {
                ZorvUnit& old = units.at(i);
                const ZorvUnit& candidate = fresh.at(i);
                if (!sameUnit(old, candidate)) {
                    HUI_LOG(INFO_LEVEL, "Element: " << old.elementId << ", and: " << candidate.elementId
                                                    << " ARE NOT EQUAL! ZorvHUIContext will be re-established.");
                    changed = true;
                    continue;
                }
                if (old.executor && old.executor->isValid()) {
                    if (old.refreshRequested) {
                        old.refreshRequested = false;
                        HUI_LOG(INFO_LEVEL, "Unit was marked to refresh - let's send device info!");
                        changed = true;
                    }
                } else {
                    // The unit looks the same but its connection object is no longer usable; the
                    // swap brings in the executor just fetched.
                    HUI_LOG(INFO_LEVEL, "Executor is INVALID, let's update!");
                    changed = true;
                }
            }
        } catch (const std::exception& e) {
            HUI_LOG(ERROR_LEVEL, "Something went wrong during vector compare: " << e.what());
            changed = true;
        }
        if (changed) HUI_LOG(INFO_LEVEL, "Updating cache of UNITS");
    }
    if (changed) {
        {
            // The stop-event worker walks the list with this mutex held.
            std::lock_guard<std::mutex> lock(stopEventMutex);
            units.swap(fresh);
        }
        // Has to follow the swap, because the table is built from units.
        updateLookUpTable();
    }
    // Runs while fresh still holds the replaced records, so their executors are not released
    // before the listener has left their connections.
    syncTriggerListeners();
    // The old records go here, outside the worker's mutex.
    fresh.clear();

    // Called on its own line: inside the return expression, a true changed would short-circuit and
    // skip it.
    const bool descriptionsChanged = updateChannelInfo();
    soloRefreshPending = true;
    refreshSolo();
    return changed || descriptionsChanged;
}

void ZorvHUIContext::syncTriggerListeners() {
    std::map<IConnectionProxy*, std::shared_ptr<IConnectionProxy>> current;
    for (const ZorvUnit& unit : units) {
        if (!unit.executor) continue;
        if (std::shared_ptr<IConnectionProxy> proxy = unit.executor->getConnectionProxy()) {
            // Keyed by address, so two units sharing a proxy give one entry and one registration.
            // The shared_ptr keeps the proxy alive until the function ends, so its address cannot
            // be reused meanwhile.
            current.emplace(proxy.get(), proxy);
        }
    }
    IReplyListener* self = this;
    // Connections no listed unit uses any more leave first, so that an
    // address taken over by a new connection is registered afresh.
    for (auto it = triggerProxies.begin(); it != triggerProxies.end();) {
        std::shared_ptr<IConnectionProxy> known = it->second.lock();
        const auto used = current.find(it->first);
        if (known && used != current.end() && used->second == known) {
            ++it;
            continue;
        }
        // An expired connection has nothing to unregister from; its entry is just erased.
        if (known) known->unregisterMsgTriggerListener(self);
        it = triggerProxies.erase(it);
    }
    for (const auto& entry : current) {
        if (triggerProxies.count(entry.first) != 0) continue;
        entry.second->registerMsgTriggerListener(self, ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF);
        triggerProxies.emplace(entry.first, entry.second);
    }
}

// Emptying the map makes a second call harmless and lets the next syncTriggerListeners register
// afresh.
void ZorvHUIContext::unregisterListeners() {
    IReplyListener* self = this;
    for (auto& entry : triggerProxies) {
        if (std::shared_ptr<IConnectionProxy> proxy = entry.second.lock()) proxy->unregisterMsgTriggerListener(self);
    }
    triggerProxies.clear();
}

// Numbers run from 0 without gaps across units. With 4 channels in the first unit, channel 1
// hidden, and 2 in the second, strips 0 to 2 are channels 0, 2 and 3 of the first, and strips 3
// and 4 are the second's.
void ZorvHUIContext::updateLookUpTable() {
    lookUpTable.clear();
    uint32_t index = 0;
    for (const ZorvUnit& unit : units) {
        for (unsigned channel = 0; channel < unit.virtualChannelsNo; ++channel) {
            if (!shown(unit, static_cast<uint8_t>(channel))) continue;
            lookUpTable[index] = UnitChannel{unit.elementId, static_cast<uint8_t>(channel)};
            ++index;
        }
    }
}

uint32_t ZorvHUIContext::countShownChannels() {
    uint32_t count = 0;
    for (const ZorvUnit& unit : units) {
        for (unsigned channel = 0; channel < unit.virtualChannelsNo; ++channel) {
            if (shown(unit, static_cast<uint8_t>(channel))) ++count;
        }
    }
    return count;
}

// 0 stands for both one shown channel and none.
uint32_t ZorvHUIContext::getLastIndex() {
    const uint32_t count = countShownChannels();
    return count == 0 ? 0 : count - 1;
}

// Start of the last bank of eight that holds a channel. Subtracting 1 avoids an empty bank: 16
// channels give 15 / 8 * 8 = 8, while 17 give 16.
uint32_t ZorvHUIContext::getMaxGlobalIndex() {
    const uint32_t count = countShownChannels();
    return count <= 8 ? 0 : (count - 1) / 8 * 8;
}

void ZorvHUIContext::refreshIndexes() {
    lastAvailableHUIIndex = getLastIndex();
    maxGlobalIndex = getMaxGlobalIndex();
}

// Clamps without rounding to a bank: with 20 channels the limit is 16, so 24 becomes 16 but 5
// stays 5.
uint32_t ZorvHUIContext::validateIndex(uint32_t bankStart) { return std::min(bankStart, maxGlobalIndex.load()); }

// An index without a strip answers element id 0 and vid 0; find, unlike operator[], does not add
// an entry for it.
UnitChannel ZorvHUIContext::getUnit(uint32_t index) {
    const auto found = lookUpTable.find(index);
    return found == lookUpTable.end() ? UnitChannel{} : found->second;
}

// Searches the table backwards, from channel to strip. A hidden channel has no entry, so the
// result is false and index is left as it was.
bool ZorvHUIContext::getUnitsIndex(uint32_t elementId, uint8_t vid, uint32_t& index) {
    for (const auto& entry : lookUpTable) {
        if (entry.second.elementId == elementId && entry.second.vid == vid) {
            index = entry.first;
            return true;
        }
    }
    return false;
}

std::string ZorvHUIContext::getChannelName(uint32_t index, uint8_t maxLength) {
    if (index > lastAvailableHUIIndex || units.empty()) return std::string();
    uint32_t count = 0;
    for (const ZorvUnit& unit : units) {
        for (unsigned channel = 0; channel < unit.virtualChannelsNo; ++channel) {
            const auto c = static_cast<uint8_t>(channel);
            if (!shown(unit, c)) continue;
            if (count++ != index) continue;
            std::string name;
            const auto found = unit.channelInfos.find(c);
            if (found != unit.channelInfos.end()) {
                const char* text = found->second.name;
                // The length is bounded because a name may fill the whole buffer without a
                // terminator.
                name.assign(text, strnlen(text, sizeof(found->second.name)));
            }
            // Spaces go before letters do: with maxLength 4, "AB CD" becomes "ABCD", and "Kick In"
            // becomes "KickIn", then "Kick". A name that fits keeps its spaces.
            if (name.size() > maxLength) {
                name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                if (name.size() > maxLength) name.resize(maxLength);
            }
            return name;
        }
    }
    // Reached when the cached last index exceeds the channels now shown, or when every channel is
    // hidden: index 0 then gives "UX1".
    return "UX" + std::to_string(index + 1);
}

// Do not keep the iterator across refreshTopology, which may destroy the record it points to.
ZorvHUIContext::Units::iterator ZorvHUIContext::getUnitObject(uint32_t elementId) {
    return std::find_if(units.begin(), units.end(), [&](const ZorvUnit& u) { return u.elementId == elementId; });
}

std::shared_ptr<IHUIParamConverter> ZorvHUIContext::getConverter(uint32_t elementId) {
    const auto unit = getUnitObject(elementId);
    return unit == units.end() ? nullptr : unit->converter;
}

std::shared_ptr<IConnectionExecutor> ZorvHUIContext::getExecutor(uint32_t elementId) {
    const auto unit = getUnitObject(elementId);
    return unit == units.end() ? nullptr : unit->executor;
}

bool ZorvHUIContext::getConverterAndExecutor(uint32_t elementId, std::shared_ptr<IHUIParamConverter>& converter,
                                             std::shared_ptr<IConnectionExecutor>& executor) {
    const auto unit = getUnitObject(elementId);
    if (unit == units.end()) {
        // Cleared so that the caller cannot go on with pointers left from an earlier lookup.
        converter.reset();
        executor.reset();
        return false;
    }
    converter = unit->converter;
    executor = unit->executor;
    return true;
}

// A list swap gives the unit a new debouncer, so fetch it again after a refresh rather than
// holding on to it.
std::shared_ptr<IMultiEdgeDebouncer> ZorvHUIContext::getDebouncer(uint32_t elementId) {
    const auto unit = getUnitObject(elementId);
    return unit == units.end() ? nullptr : unit->debouncer;
}

}  // namespace Qiv
