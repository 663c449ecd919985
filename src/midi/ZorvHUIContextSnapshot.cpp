// Snapshots: the whole state of the eight strips of one device, read from the
// units' parameter states, for a controller that is (re)drawn and for a DAW.
#include <set>

#include "core/LoggerFactoryQiv.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IMultiEdgeDebouncer.h"
#include "midi/IQivHUIDevice.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "midi/ZorvHUIContextConversion.h"
#include "midi/ZorvHUIUnitFrames.h"
#include "midi/converters/IHUIParamConverter.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IParametersState.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

constexpr uint32_t STRIPS_PER_DEVICE = 8;
constexpr uint8_t MAX_SELECTABLE_CHANNEL = 15;

bool isPlaceholder(const UnitChannel& entry) { return entry.elementId == ZORV_ID_DEFAULT_CONTROLLER; }

}  // namespace

ZorvHUIContext::RelatedUnits ZorvHUIContext::getRelatedUnits(uint32_t bankStart) {
    // In bank order: entry i is strip i of the device.
    RelatedUnits strips;
    strips.reserve(STRIPS_PER_DEVICE);
    for (uint32_t i = 0; i < STRIPS_PER_DEVICE; ++i) {
        const uint32_t index = bankStart + i;
        // lastAvailableHUIIndex is inclusive. With bankStart 8 and a last index of 9, strips 0 and
        // 1 come from the table and strips 2 to 7 become placeholders. The test for empty units is
        // needed because a last index of 0 would still let index 0 through to the table.
        if (units.empty() || index > lastAvailableHUIIndex) {
            strips.push_back({ZORV_ID_DEFAULT_CONTROLLER, ZORV_VID_NONE});
        } else {
            strips.push_back(lookUpTable[index]);
        }
    }
    return strips;
}

// Collects the state of one device in two forms: messages in list, and values by index and type in
// states. A missing manager or device gives true with nothing added. On false both outputs keep
// what was gathered up to the strip that failed, so they are incomplete.
bool ZorvHUIContext::getHUIUnitState(uint32_t bankStart, IQivHUIDevice* device, MidiMessageList& list,
                                     StripStates& states) {
    if (connectionManager == nullptr || device == nullptr) return true;
    ICExtMessageFactory* factory = device->getMessageFactory();
    const RelatedUnits strips = getRelatedUnits(bankStart);
    // Units that already failed to deliver one channel. The first failure is tolerated, the second
    // one of the same unit ends the snapshot. If channels 0 and 1 of a unit both give no state,
    // channel 0 puts the unit here and channel 1 returns false.
    std::set<uint32_t> noReply;
    for (uint32_t strip = 0; strip < strips.size(); ++strip) {
        const UnitChannel& entry = strips[strip];
        const uint32_t index = bankStart + strip;
        // A strip without a unit is set to zero explicitly, otherwise the controller could go on
        // showing what the strip had before. Nothing is recorded in states for it.
        if (isPlaceholder(entry)) {
            if (factory == nullptr) continue;
            const auto s = static_cast<uint8_t>(strip);
            factory->createFaderStateFromValue(s, 0, list);
            factory->createMuteState(s, 0, list);
            factory->createSoloState(s, 0, list);
            factory->createSelectState(s, 0, list);
            factory->createRecordState(s, 0, list);
            factory->createVPOTLedState(s, 0, list);
            continue;
        }
        const auto found = getUnitObject(entry.elementId);
        if (found != units.end() && found->executor) {
            ZorvUnit& unit = *found;
            const std::shared_ptr<IParametersState> state = unit.executor->getParametersState(entry.vid);
            if (state) {
                UnitFrames::forEachActiveParameter(*state, [&](const ZorvGenericParam& param) {
                    if (!unit.converter) {
                        HUI_LOG(ERROR_LEVEL, "There is converter available for ID: " << entry.elementId);
                        // Leaves only the lambda, so the walk goes on with the next parameter.
                        return;
                    }
                    uint16_t huiValue = 0;
                    IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
                    if (!unit.converter->ZorvParamToHUI(param.id, param.value, huiValue, huiType)) return;
                    // states is keyed by the index across the surface, while the message takes the
                    // strip on the device. With bankStart 8, strip 2 is stored under index 10 but
                    // addressed as 2.
                    states[index][huiType] = huiValue;
                    // Remembers the unit's value and not huiValue, because getFaderValue formats
                    // it in the unit's scale.
                    if (huiType == IHUI::FADER_MOVE) unit.faderValues[entry.vid] = param.value;
                    createHUIMessageValue(strip, huiValue, list, huiType, factory, false);
                });
            } else if (noReply.count(entry.elementId) != 0) {
                HUI_LOG(ERROR_LEVEL, "Unit already on blacklist: " << entry.elementId
                                                                   << " - let's quit with error: "
                                                                   << unsigned(entry.vid));
                // Marks the unit before giving up, so the failure is remembered beyond this call.
                unit.refreshRequested = true;
                return false;
            } else {
                HUI_LOG(ERROR_LEVEL, "Unit didn't reply for parameter info: " << entry.elementId
                                                                              << " - adding to blacklist, channel: "
                                                                              << unsigned(entry.vid));
                noReply.insert(entry.elementId);
            }
        }
        // Bounds the access to the stored selection; a higher channel number gets no SELECT_LED
        // entry. This part also runs for a unit that delivered no state, and it fills only states,
        // not list.
        if (entry.vid <= MAX_SELECTABLE_CHANNEL) {
            const auto selected = selectedChannels.find(entry.elementId);
            states[index][IHUI::SELECT_LED] =
                selected != selectedChannels.end() && selected->second[entry.vid] ? 1 : 0;
        }
    }
    return true;
}

// Builds the same eight strips for the DAW, using the context's own message factory. Unlike
// getHUIUnitState it has no failure result: a strip whose unit, executor or state is missing is
// passed over and the rest still go out.
void ZorvHUIContext::getZorvUnitStateToDaw(uint32_t bankStart, MidiMessageList& list, IHUIStateKeeper* keeper) {
    if (connectionManager == nullptr) return;
    const RelatedUnits strips = getRelatedUnits(bankStart);
    // Holds back refreshSolo until all strips are read. If strip 0 reports its solo off and strip
    // 1 reports one on, a refresh after each strip could send the units an off that the next strip
    // takes back.
    bool soloSeen = false;
    for (uint32_t strip = 0; strip < strips.size(); ++strip) {
        const UnitChannel& entry = strips[strip];
        if (isPlaceholder(entry)) {
            const auto s = static_cast<uint8_t>(strip);
            huiMessageFactory.createFaderStateFromValue(s, 0, list);
            huiMessageFactory.createMuteState(s, 0, list);
            huiMessageFactory.createSoloState(s, 0, list);
            huiMessageFactory.createVPOTLedState(s, 0, list);
            continue;
        }
        // A channel held for pairing is left out entirely: it adds no messages, and its remembered
        // fader and solo values stay as they are.
        if (isPairOngoing(entry.elementId, entry.vid)) continue;
        const auto found = getUnitObject(entry.elementId);
        if (found == units.end() || !found->executor) continue;
        ZorvUnit& unit = *found;
        const std::shared_ptr<IParametersState> state = unit.executor->getParametersState(entry.vid);
        if (!state) continue;
        UnitFrames::forEachActiveParameter(*state, [&](const ZorvGenericParam& param) {
            if (!unit.converter) {
                HUI_LOG(ERROR_LEVEL, "There is converter available for ID: " << entry.elementId);
                return;
            }
            convertZorvMsgToHUI(entry.elementId, entry.vid, SOURCE_NORTH, param, bankStart, strip, list, true, keeper,
                                unit.converter, unit.debouncer, false, &huiMessageFactory);
            // The remembered values are updated whatever the conversion above made of the
            // parameter, since its result is not looked at.
            if (param.id == unit.converter->getZorvFaderParam()) unit.faderValues[entry.vid] = param.value;
            if (unit.converter->isSolo(param.id)) {
                unit.soloStates[entry.vid] = unit.converter->getSoloValue(param.value);
                soloSeen = true;
            }
        });
    }
    if (soloSeen) refreshSolo();
}

// Converts a state that a client sent to a unit into messages for the DAW. deviceIndex stays
// untouched for another message type or a channel that getDeviceId cannot place, so the caller
// must set it beforehand. Once the channel is placed it is set, even if a missing converter or an
// unreadable state then leaves list empty.
void ZorvHUIContext::processParamStateClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                                    uint32_t bankStart, uint32_t stripCount,
                                                    uint32_t& deviceIndex, IHUIStateKeeper* keeper) {
    if (element.getMsgType() != ZORV_MSG_PARAMETERS_STATE) return;
    const auto found = getUnitObject(element.getReceiver());
    // Taken from the receiver, because the message is addressed to the unit whose parameters it
    // holds. It may be null, and the parameters are then converted without the time stamps.
    const std::shared_ptr<IMultiEdgeDebouncer> debouncer = found != units.end() ? found->debouncer : nullptr;
    const uint8_t vid = element.getVirtualId();
    // A state of every channel names no strip: it reaches no device.
    if (vid == ZORV_VID_ALL) {
        deviceIndex = ContextConversion::NO_DEVICE;
        return;
    }
    uint32_t offset = 0;
    uint32_t device = 0;
    if (!getDeviceId(element.getReceiver(), vid, bankStart, stripCount, device, offset)) return;
    deviceIndex = device;
    if (found == units.end() || !found->converter) return;
    const std::shared_ptr<IParametersState> state = UnitFrames::readParametersState(element);
    if (!state) return;
    IHUIParamConverter& converter = *found->converter;
    // The offset counts from bankStart and may run over several devices. Offset 10 is strip 2 for
    // the message, while the index for the state updater is bankStart + 10.
    const uint32_t strip = offset % STRIPS_PER_DEVICE;
    const uint32_t index = bankStart + offset;
    UnitFrames::forEachActiveParameter(*state, [&](const ZorvGenericParam& param) {
        // Only for its time stamps: a whole state is not filtered.
        if (debouncer) debouncer->executeEditParamController(param.id, vid, element.getSource());
        uint16_t huiValue = 0;
        IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
        // Only BUILT finishes the parameter here. The other three outcomes go on to the plain
        // value conversion below, so a parameter that needs no button press, or has none, can
        // still reach the DAW as a value.
        switch (ContextConversion::tryEvent(converter, param.id, param.value, offset, keeper, huiValue, huiType)) {
            case ContextConversion::EventAttempt::SAME_VALUE:
                HUI_LOG(DEBUG_LEVEL, "Param value is the same - HUI event won't be performed, paramID: "
                                         << unsigned(param.id) << ", paramValue: " << param.value);
                break;
            case ContextConversion::EventAttempt::BUILT:
                HUI_LOG(TRACE_LEVEL, "Param value will updated at HUI Server (DAW), paramID: "
                                         << unsigned(param.id) << ", paramValue: " << param.value);
                createHUIMessageValue(strip, huiValue, list, huiType, &huiMessageFactory, false);
                HUI_LOG(TRACE_LEVEL, "Param value won't updated at HUI Server (DAW), paramID: "
                                         << unsigned(param.id) << ", paramValue: " << param.value);
                // The press makes the DAW toggle its own state. Going on would add a value message
                // for the same change.
                return;
            case ContextConversion::EventAttempt::NOT_BUILT:
                HUI_LOG(TRACE_LEVEL, "Param can't be converter to HUI event, paramID: "
                                         << unsigned(param.id) << ", paramValue: " << param.value);
                break;
            case ContextConversion::EventAttempt::NONE: break;
        }
        if (converter.ZorvParamToHUI(param.id, param.value, huiValue, huiType)) {
            HUI_LOG(TRACE_LEVEL, "Param value will updated at HUI Server (DAW), paramID: "
                                     << unsigned(param.id) << ", paramValue: " << param.value);
            // The updater is optional. It is told the index across the surface and only of values
            // sent as such, not of the button presses above.
            if (stateUpdater != nullptr) stateUpdater->updateState(huiType, index, huiValue);
            createHUIMessageValue(strip, huiValue, list, huiType, &huiMessageFactory, true);
        } else {
            HUI_LOG(TRACE_LEVEL, "Param value won't updated at HUI Server (DAW), paramID: "
                                     << unsigned(param.id) << ", paramValue: " << param.value);
        }
    });
}

}  // namespace Qiv
