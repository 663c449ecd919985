// Surface to unit: strip gestures become parameter changes and events on the
// unit behind the strip; external solo, fader special mode, pairing hold and
// selected channels.
#include <algorithm>

#include "core/LoggerFactoryQiv.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/IMultiEdgeDebouncer.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "midi/converters/IHUIParamConverter.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/SendMessages.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

std::shared_ptr<IConnectionProxy> proxyOf(const ZorvUnit& unit) {
    return unit.executor ? unit.executor->getConnectionProxy() : nullptr;
}

constexpr uint16_t EVENT_EDIT_START = 0;
constexpr uint16_t EVENT_EDIT_END = 1;
constexpr uint16_t EVENT_SELECTED = 6;
constexpr uint16_t EVENT_DESELECTED = 7;
// processUnitMode ignores shorter frames, which keeps its read of the byte behind the header
// inside the frame.
constexpr unsigned UNIT_MODE_MIN_FRAME = 15;
// Channels 0 to 15 can be selected. The snapshot code has the same limit as an inclusive maximum,
// so both must change together.
constexpr unsigned SELECTABLE_CHANNELS = 16;

}  // namespace

// Turns a strip value into a parameter change for the unit. False means the change was refused:
// the channel is held for pairing, the unit is unknown, or the debouncer rejected a client's edit.
// True does not prove that a message went out, since a strip without a unit, a value without a
// conversion and a missing connection also give true.
bool ZorvHUIContext::pushParam(uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type, bool clientMode) {
    HUI_LOG(DEBUG_LEVEL, "HUI/MIDI PARAM change - index: " << index << ", value: " << value);
    const UnitChannel strip = getUnit(index);
    // Held back while a client pairs with the channel.
    if (isPairOngoing(strip.elementId, strip.vid)) return false;
    if (strip.elementId == ZORV_ID_DEFAULT_CONTROLLER) return true;
    const auto unit = getUnitObject(strip.elementId);
    if (unit == units.end()) {
        HUI_LOG(ERROR_LEVEL, "Object doesn't exist: " << strip.elementId);
        return false;
    }
    uint8_t paramId = 0;
    uint16_t unitValue = 0;
    bool isHigh = false;
    if (!unit->converter || !unit->converter->HUIParamToZorv(type, value, paramId, unitValue, isHigh)) return true;
    // Only client edits are put to the debouncer. A refusal leaves before the fader and solo
    // caches are written, so they do not take over a rejected value.
    if (clientMode && unit->debouncer && !unit->debouncer->executeEditParamZorv(paramId, strip.vid, true)) {
        return false;
    }
    // Checked ahead of the cache updates, so a change that cannot be sent does not alter the
    // remembered fader and solo states.
    const std::shared_ptr<IConnectionProxy> proxy = proxyOf(*unit);
    if (!proxy) return true;
    HUI_LOG(DEBUG_LEVEL, "Creating Zorv message for paramId: " << unsigned(paramId) << ", channel: "
                                                               << unsigned(strip.vid) << ", value: " << unitValue
                                                               << ", clientMode : " << (clientMode ? 1 : 0));
    // Kept in the unit's own scale, not the surface's, because getFaderValue hands it to
    // ZorvValueToHumanValue.
    if (paramId == unit->converter->getZorvFaderParam()) unit->faderValues[strip.vid] = unitValue;
    bool soloChanged = false;
    if (unit->converter->isSolo(paramId)) {
        unit->soloStates[strip.vid] = unit->converter->getSoloValue(value);
        soloChanged = true;
    }
    if (isHigh) {
        ParamChangeMsg message(ZORV_ID_HUI, unit->elementId, strip.vid, paramId, unitValue);
        message.updateMsgType(ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH);
        proxy->pushMessage(message);
    } else {
        // This form carries 8 bits: 200 arrives unchanged, while 300 would become 44. The
        // converter therefore has to report wider values through isHigh, which picks the branch
        // above.
        ParamChangeMsg message(ZORV_ID_HUI, unit->elementId, strip.vid, paramId, static_cast<uint8_t>(unitValue));
        message.updateMsgType(ZORV_MSG_HUI_PARAMETER_CHANGE);
        proxy->pushMessage(message);
    }
    // Runs after the push, so the unit is handed its own solo change before any external solo
    // notification that follows from it.
    if (soloChanged) refreshSolo();
    return true;
}

// Reports the start or end of a fader edit to the unit. With a factory it also appends the
// matching display message to messages; a null factory leaves the list alone.
bool ZorvHUIContext::pushFaderTouch(uint32_t index, uint32_t bankStart, bool touched, MidiMessageList& messages,
                                    ICExtMessageFactory* factory) {
    HUI_LOG(INFO_LEVEL, "HUI/MIDI fader touch: " << index << ", value: " << (touched ? 1 : 0));
    const UnitChannel strip = getUnit(index);
    if (strip.elementId == ZORV_ID_DEFAULT_CONTROLLER) return true;
    const auto unit = getUnitObject(strip.elementId);
    if (unit == units.end() || !unit->executor || !unit->converter) return true;
    sendParameterEvent(*unit, strip.vid, unit->converter->getZorvFaderParam(),
                       touched ? EVENT_EDIT_START : EVENT_EDIT_END);
    if (factory != nullptr) {
        // The index counts across the whole surface, the factory wants a strip from 0 to 7. With
        // bankStart 8 and index 19 the difference is 11, and 11 & 7 gives strip 3.
        const auto stripOnDevice = static_cast<uint8_t>((index - bankStart) & 7);
        if (touched) {
            // The display shows the fader value while the finger is on the fader.
            factory->createFaderMonitoring(stripOnDevice, messages, getFaderValue(index));
        } else {
            // Zero bytes are passed with an explicit size, since their length could not be found
            // from the content: read as a C string they would be empty.
            const char blank[6] = {0, 0, 0, 0, 0, 0};
            MidiMessage lower;
            factory->createLowerChannelInfo(lower, stripOnDevice, blank, sizeof(blank));
            messages.push_back(lower);
        }
    }
    return true;
}

// Only tells the unit about the selection, using the fader parameter as the carrier of the event.
// The selection that the snapshots show is stored separately by setSelected.
bool ZorvHUIContext::pushChannelSelect(uint32_t index, bool selected) {
    const UnitChannel strip = getUnit(index);
    if (strip.elementId == ZORV_ID_DEFAULT_CONTROLLER) return true;
    const auto unit = getUnitObject(strip.elementId);
    if (unit == units.end() || !unit->executor || !unit->converter) return true;
    sendParameterEvent(*unit, strip.vid, unit->converter->getZorvFaderParam(),
                       selected ? EVENT_SELECTED : EVENT_DESELECTED);
    return true;
}

// Converts in two steps: the encoder event and the current value give newValue, which is then read
// as a value of ledType to find the unit's parameter. newValue is passed out before the later
// checks, so the caller may receive one although nothing was sent.
bool ZorvHUIContext::pushEncoderEvent(IHUI::HUI_MSG_TYPE eventType, IHUI::HUI_MSG_TYPE ledType, uint32_t index,
                                      uint16_t eventValue, uint16_t currentValue, uint16_t& newValue) {
    HUI_LOG(DEBUG_LEVEL, "HUI/MIDI encoder event - index: " << index << ", HUIEventValue: " << eventValue);
    const UnitChannel strip = getUnit(index);
    if (strip.elementId == ZORV_ID_DEFAULT_CONTROLLER) return true;
    const auto unit = getUnitObject(strip.elementId);
    if (unit == units.end() || !unit->converter) return true;
    uint8_t paramId = 0;
    uint16_t unitValue = 0;
    bool isHigh = false;
    if (!unit->converter->HUIEventToHUIParam(eventType, eventValue, currentValue, newValue)) return true;
    if (!unit->converter->HUIParamToZorv(ledType, newValue, paramId, unitValue, isHigh)) return true;
    const std::shared_ptr<IConnectionProxy> proxy = proxyOf(*unit);
    if (!proxy) return true;
    {
        // The start event is sent only if no stop event is queued for the same unit, channel and
        // parameter. Three quick turns thus give one start and three parameter changes while the
        // entry stays queued. The lock must end with this block, because addStopEvent below takes
        // the same non-recursive mutex. For the same reason sendParameterEvent must not take it.
        std::lock_guard<std::mutex> lock(stopEventMutex);
        const bool pending = std::any_of(stopEvents.begin(), stopEvents.end(), [&](const StopEventData& e) {
            return e.elementId == strip.elementId && e.vid == strip.vid && e.paramId == paramId;
        });
        if (!pending) sendParameterEvent(*unit, strip.vid, paramId, EVENT_EDIT_START);
    }
    ParamChangeMsg message(ZORV_ID_HUI, unit->elementId, strip.vid, paramId, static_cast<uint8_t>(unitValue));
    message.updateMsgType(ZORV_MSG_HUI_PARAMETER_CHANGE);
    proxy->pushMessage(message);
    addStopEvent(strip.elementId, strip.vid, paramId);
    return true;
}

// True means that no stop event is queued for this parameter, so an edit would need a new start
// event. The answer holds only for the moment of the call, as the lock is released on return.
bool ZorvHUIContext::checkStartEvent(uint32_t elementId, uint8_t vid, uint8_t paramId) {
    std::lock_guard<std::mutex> lock(stopEventMutex);
    return std::none_of(stopEvents.begin(), stopEvents.end(), [&](const StopEventData& e) {
        return e.elementId == elementId && e.vid == vid && e.paramId == paramId;
    });
}

// Keeps at most one entry for each unit, channel and parameter: a repeated call renews the time
// instead of adding another. The queue is therefore not sorted by time. If A is added at 0, B at
// 10 and A again at 20, the order is A with 20, then B with 10.
void ZorvHUIContext::addStopEvent(uint32_t elementId, uint8_t vid, uint8_t paramId) {
    std::lock_guard<std::mutex> lock(stopEventMutex);
    const auto t = now();
    for (StopEventData& e : stopEvents) {
        if (e.elementId == elementId && e.vid == vid && e.paramId == paramId) {
            // Keeps its place in the queue.
            e.time = t;
            return;
        }
    }
    stopEvents.push_back(StopEventData{elementId, vid, paramId, t});
}

// Reduces the solo states of all units to one flag and, when it changes, sends it to every
// connected unit, including the one that holds the solo. It relies on soloStates and
// hiddenChannels being up to date, so callers write those first.
void ZorvHUIContext::refreshSolo() {
    bool anySolo = false;
    for (const ZorvUnit& unit : units) {
        for (const auto& [channel, soloed] : unit.soloStates) {
            if (!soloed) continue;
            // A channel without an entry counts as visible. A hidden channel 3 with solo is left
            // out, while a hidden channel 2 with solo still counts.
            const auto hidden = unit.hiddenChannels.find(channel);
            // An odd channel hidden from the surface follows its even partner.
            if (channel % 2 == 0 || hidden == unit.hiddenChannels.end() || !hidden->second) anySolo = true;
        }
    }
    // Without the pending flag an unchanged result sends nothing, which keeps repeated calls
    // cheap. The flag forces one notification even if the value is the same.
    if (anySolo == externalSolo && !soloRefreshPending) return;
    soloRefreshPending = false;
    externalSolo = anySolo;
    for (const ZorvUnit& unit : units) {
        const std::shared_ptr<IConnectionProxy> proxy = proxyOf(unit);
        if (!proxy) continue;
        QIV_LOG_INFO("Sending EXTERNAL SOLO notification to: " << unit.elementId);
        GenericNotificationMsg message(ZORV_ID_HUI, unit.elementId, ZORV_MSG_EXTERNAL_SOLO, anySolo);
        proxy->pushMessage(message);
    }
}

// For ZORV_VID_ALL every channel must be held: with three of four channels pairing the answer is
// false. A channel that was never set counts as not pairing, as does an unknown unit.
bool ZorvHUIContext::isPairOngoing(uint32_t elementId, uint8_t vid) {
    const auto unit = getUnitObject(elementId);
    if (unit == units.end()) return false;
    if (vid == ZORV_VID_ALL) {
        // Without this test the loop would not run for a unit without channels, and the unit would
        // be reported as pairing.
        if (unit->virtualChannelsNo == 0) return false;
        for (unsigned channel = 0; channel < unit->virtualChannelsNo; ++channel) {
            const auto found = unit->pairOngoing.find(static_cast<uint8_t>(channel));
            if (found == unit->pairOngoing.end() || !found->second) return false;
        }
        return true;
    }
    const auto found = unit->pairOngoing.find(vid);
    return found != unit->pairOngoing.end() && found->second;
}

// ZORV_VID_ALL is spread over the channels known at the time of the call, so channels that appear
// later do not inherit the state.
void ZorvHUIContext::setPairOngoingState(uint32_t elementId, uint8_t vid, bool state) {
    HUI_LOG(INFO_LEVEL, "Set PAIR ONGOING state for element: " << elementId << ", vid: " << unsigned(vid)
                                                               << ", state: " << (state ? 1 : 0));
    const auto unit = getUnitObject(elementId);
    if (unit == units.end()) return;
    if (vid == ZORV_VID_ALL) {
        for (unsigned channel = 0; channel < unit->virtualChannelsNo; ++channel) {
            unit->pairOngoing[static_cast<uint8_t>(channel)] = state;
        }
    } else {
        unit->pairOngoing[vid] = state;
    }
}

// refresh is written only for a valid unit mode frame. For anything else it keeps its former
// value, so the caller has to initialise it.
void ZorvHUIContext::processUnitMode(QivHUIZorvQueueElement& element, bool& refresh) {
    if (element.getMsgType() != ZORV_MSG_SET_UNIT_MODE || element.getMsgSize() < UNIT_MODE_MIN_FRAME ||
        element.getMsg() == nullptr) {
        return;
    }
    const bool mode = element.getMsg()[ZORV_HEADER_SIZE] != 0;
    bool changed = false;
    setFaderSpecialMode(mode, changed);
    refresh = changed;
}

// Does nothing but clear changed if the mode is already set, so a repeated request is not sent to
// the units again.
void ZorvHUIContext::setFaderSpecialMode(bool mode, bool& changed) {
    if (mode == faderSpecialMode) {
        changed = false;
        return;
    }
    changed = true;
    faderSpecialMode = mode;
    HUI_LOG(INFO_LEVEL, "Refreshing special function: " << (mode ? 1 : 0) << ".");
    // All converters are switched before the first message goes out, so no unit hears of the new
    // mode while another still converts in the old one. This includes units without a connection,
    // which the second loop passes over.
    for (ZorvUnit& unit : units) {
        if (unit.converter) unit.converter->setFaderSpecialMode(mode);
    }
    for (const ZorvUnit& unit : units) {
        const std::shared_ptr<IConnectionProxy> proxy = proxyOf(unit);
        if (!proxy) continue;
        UnitModeSetSend message(ZORV_ID_HUI, unit.elementId, mode ? 1 : 0, 0);
        proxy->pushMessage(message);
    }
}

bool ZorvHUIContext::getFaderSpecialMode() { return faderSpecialMode; }

// Formats the last fader value remembered by pushParam or a snapshot; the unit is not asked. An
// unknown unit or a missing converter gives an empty text, and a channel without a remembered
// value is shown as 0.
std::string ZorvHUIContext::getFaderValue(uint32_t index) {
    const UnitChannel strip = getUnit(index);
    const auto unit = getUnitObject(strip.elementId);
    if (unit == units.end() || !unit->converter) return std::string();
    const auto found = unit->faderValues.find(strip.vid);
    const uint16_t value = found == unit->faderValues.end() ? 0 : found->second;
    return unit->converter->ZorvValueToHumanValue(unit->converter->getZorvFaderParam(), value);
}

// The range check protects the indexing below. The first selection for a unit creates its entry,
// and getHUIUnitState treats a unit without one as not selected.
void ZorvHUIContext::setSelected(uint32_t elementId, uint8_t vid, bool selected) {
    if (vid >= SELECTABLE_CHANNELS) return;
    selectedChannels[elementId][vid] = selected;
}

}  // namespace Qiv
