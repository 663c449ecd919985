// Unit to surface: a unit's parameter changes, events and meters become the
// MIDI messages of the strip that shows the unit's channel.
#include <algorithm>
#include <vector>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/IHUIStateKeeper.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IMultiEdgeDebouncer.h"
#include "midi/IQivHUIDelegate.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "midi/ZorvHUIContextConversion.h"
#include "midi/ZorvHUIUnitFrames.h"
#include "midi/converters/IHUIParamConverter.h"
#include "proxy/messages/ZorvTypes.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// A bank offset splits by this number into device and strip: offset 13 is device 1 (13 / 8), strip
// 5 (13 % 8). Both halves must use the same constant or messages land on the wrong strip.
constexpr uint32_t STRIPS_PER_DEVICE = 8;

// What a unit-side parameter event shows on the strip.
struct EventMapping {
    IHUI::HUI_MSG_TYPE type;
    uint16_t value;
    // Goes into huiEditStates for the fader parameter, where it decides whether later fader moves
    // need their own touch and release.
    bool editInProgress;
    // Handed to the debouncer. In each row of mapEvent it is the opposite of editInProgress.
    bool debouncerEditState;
};

// Events 0 and 2 touch the fader, 6 and 7 switch the select LED on and off. Any other number
// counts as a release, so an event unknown here ends an edit and does not leave the fader held.
EventMapping mapEvent(uint16_t event) {
    switch (event) {
        case 0:
        case 2: return {IHUI::FADER_TOUCH, 1, true, false};
        case 6: return {IHUI::SELECT_LED, 1, false, true};
        case 7: return {IHUI::SELECT_LED, 0, false, true};
        default: return {IHUI::FADER_RELEASE, 0, false, true};
    }
}

// Must list the same types as UnitFrames::readParameters. A type added only here is refused by
// that reader, and one added only there is dropped by processMessageInternal before it gets read.
bool isParameterChange(uint8_t type) {
    switch (type) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE:
        case ZORV_MSG_PARAMETER_BULK:
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH: return true;
        default: return false;
    }
}

// Low byte first. Going through unsigned char keeps bytes from 0x80 up from being sign-extended:
// the bytes 0x80 0x01 give 0x0180, which is 384.
uint16_t readU16(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

}  // namespace

namespace ContextConversion {

// Finds out whether a unit's change has to reach the surface as an event instead of a plain value.
// It takes the LED value the keeper holds, converts it back to the unit's scale and compares it
// with the new value. Callers use huiValue and huiType only after BUILT; the other results mean no
// event is to be sent.
EventAttempt tryEvent(IHUIParamConverter& converter, uint8_t paramId, uint16_t value, uint32_t offset,
                      IHUIStateKeeper* keeper, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& huiType) {
    IHUI::HUI_MSG_TYPE buttonType = IHUI::UNKNOWN_OPERATION;
    IHUI::HUI_MSG_TYPE ledType = IHUI::UNKNOWN_OPERATION;
    // This overload only names the button and LED types that belong to the parameter. The longer
    // one further down builds the value and type to send.
    if (keeper == nullptr || !converter.ZorvParamToHUIEvent(paramId, buttonType, ledType)) return EventAttempt::NONE;
    const uint16_t current = keeper->getValue(ledType, offset);
    uint8_t mappedId = 0;
    uint16_t unitValue = 0;
    bool isHigh = false;
    // The comparison needs both sides on the unit's scale, so an LED value that has no unit
    // counterpart ends as NONE.
    if (!converter.HUIParamToZorv(ledType, current, mappedId, unitValue, isHigh)) return EventAttempt::NONE;
    if (unitValue == value) return EventAttempt::SAME_VALUE;
    if (converter.ZorvParamToHUIEvent(paramId, value, current, huiValue, huiType)) return EventAttempt::BUILT;
    return EventAttempt::NOT_BUILT;
}

}  // namespace ContextConversion

// --- Strip position ------------------------------------------------------------------

bool ZorvHUIContext::getDeviceId(QivHUIZorvQueueElement& element, uint32_t bankStart, uint32_t stripCount,
                                 uint32_t& deviceIndex, uint32_t& offset) {
    return getDeviceId(element.getReceiver(), element.getVirtualId(), bankStart, stripCount, deviceIndex, offset);
}

// Turns a unit's channel into its place in the shown bank. With bankStart 8 and stripCount 16,
// index 21 gives offset 13 and device 1. For ZORV_VID_ALL it returns true but leaves offset unset,
// so callers must handle that id themselves before using offset. False means the channel has no
// index or lies outside the bank.
bool ZorvHUIContext::getDeviceId(uint32_t elementId, uint8_t vid, uint32_t bankStart, uint32_t stripCount,
                                 uint32_t& deviceIndex, uint32_t& offset) {
    if (vid == ZORV_VID_ALL) {
        deviceIndex = ContextConversion::NO_DEVICE;
        return true;
    }
    uint32_t index = 0;
    if (!getUnitsIndex(elementId, vid, index)) return false;
    // The first test has to come first: these are unsigned numbers, and index - bankStart would
    // wrap for a channel below the bank. Comparing the difference also avoids an overflow in
    // bankStart + stripCount.
    if (index < bankStart || index - bankStart >= stripCount) return false;
    offset = index - bankStart;
    deviceIndex = offset / STRIPS_PER_DEVICE;
    return true;
}

// --- Unit messages -----------------------------------------------------------------

void ZorvHUIContext::processMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, uint32_t bankStart,
                                    uint32_t stripCount, uint32_t& deviceIndex, ICExtMessageFactory* factory) {
    // With client mode off and no keeper, neither the debouncer nor tryEvent takes part, and
    // events do not change huiEditStates.
    processMessageInternal(element, list, bankStart, stripCount, deviceIndex, false, nullptr, factory);
}

// Shared path of processMessage and processClientMessage. It finds the unit, filters the type and
// resolves the strip, then shows either one event or a list of parameter records. deviceIndex is
// set as soon as the strip is known, even if no message follows; an unknown unit, another type or
// a channel outside the bank leaves it as the caller set it.
void ZorvHUIContext::processMessageInternal(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                            uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                                            bool clientMode, IHUIStateKeeper* keeper, ICExtMessageFactory* factory) {
    const auto found = getUnitObject(element.getReceiver());
    if (found == units.end()) {
        HUI_LOG(ERROR_LEVEL, "There is no element of ID: " << element.getReceiver());
        return;
    }
    ZorvUnit& unit = *found;
    // Null outside client mode, so the debouncer checks below are skipped there without testing
    // the mode again.
    const std::shared_ptr<IMultiEdgeDebouncer> debouncer = clientMode ? unit.debouncer : nullptr;
    const uint8_t type = element.getMsgType();
    const uint8_t vid = element.getVirtualId();
    const bool isEvent = type == ZORV_MSG_PARAMETER_EVENT || type == ZORV_MSG_HUI_PARAMETER_EVENT;
    if (!isParameterChange(type) && !isEvent) return;

    // A message for every channel names no strip: it reaches no device.
    if (vid == ZORV_VID_ALL) {
        deviceIndex = ContextConversion::NO_DEVICE;
        return;
    }
    uint32_t offset = 0;
    uint32_t device = 0;
    // A channel outside the bank stops here, before its solo and fader values are stored.
    // processSolo records solo states without such a bank check.
    if (!getDeviceId(unit.elementId, vid, bankStart, stripCount, device, offset)) return;
    deviceIndex = device;
    const uint32_t strip = offset % STRIPS_PER_DEVICE;

    if (isEvent) {
        uint8_t paramId = 0;
        uint16_t event = 0;
        if (!UnitFrames::readEvent(element, paramId, event)) return;
        const EventMapping shown = mapEvent(event);
        if (clientMode && unit.converter && paramId == unit.converter->getZorvFaderParam()) {
            HUI_LOG(DEBUG_LEVEL, "ZORV EDIT for fader param state: " << (shown.editInProgress ? 1 : 0)
                                                                     << ", element: " << unit.elementId
                                                                     << ", vid: " << unsigned(vid));
            // Read again by the FADER_MOVE branch below: while the flag is set, moves go out
            // without a touch and release of their own.
            huiEditStates[offset] = shown.editInProgress;
        }
        // Told about events of all parameters, not just the fader, because
        // executeEditParamController is later asked per parameter and channel.
        if (debouncer) debouncer->setZorvEditState(paramId, vid, shown.debouncerEditState);
        createHUIMessageValue(strip, shown.value, list, shown.type, factory, false);
        return;
    }

    // Events are finished by now and work without a converter; the records below cannot be
    // interpreted without one.
    if (!unit.converter) return;
    std::vector<ZorvGenericParam> records;
    // A refused frame changes nothing: the count is checked against the payload before the first
    // record is taken.
    if (!UnitFrames::readParameters(element, records)) return;
    IHUIParamConverter& converter = *unit.converter;
    // Position counted from the first unit channel, as the state updater gets it, while offset
    // counts from the start of the bank. With bankStart 8 and offset 5 it is 13.
    const uint32_t index = bankStart + offset;
    const unsigned source = element.getSource();
    // Remembers a solo record so that refreshSolo runs once after the loop, when all solo states
    // of the frame are stored.
    bool soloSeen = false;
    for (const ZorvGenericParam& record : records) {
        // The unit's stored solo and fader values and the refresh flag are updated before the
        // debouncer gets to reject the record. They follow the unit even when the surface is shown
        // nothing.
        if (converter.isSolo(record.id)) {
            QIV_LOG_INFO("SOLO!");
            unit.soloStates[vid] = converter.getSoloValue(record.value);
            soloSeen = true;
        }
        if (converter.isTrackMode(record.id)) channelInfoRefreshPending = true;
        if (record.id == converter.getZorvFaderParam()) unit.faderValues[vid] = record.value;

        if (clientMode) {
            HUI_LOG(TRACE_LEVEL, "trying to create CLIENT HUI message for paramId: "
                                     << unsigned(record.id) << ", channel: " << unsigned(vid)
                                     << ", valueZorv: " << record.value << ", source : " << source);
            // A rejected record is skipped as a whole: neither an event nor a plain value is
            // built, and the state updater does not hear of it.
            if (debouncer && !debouncer->executeEditParamController(record.id, vid, element.getSource())) continue;
            uint16_t huiValue = 0;
            IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
            // Only BUILT ends the record here. The other three results break out of the switch and
            // go on to the plain conversion below, so an unchanged value is still sent as an LED
            // or fader state.
            switch (ContextConversion::tryEvent(converter, record.id, record.value, offset, keeper, huiValue,
                                                huiType)) {
                case ContextConversion::EventAttempt::SAME_VALUE:
                    HUI_LOG(DEBUG_LEVEL, "Param value is the same HUI event won't be performed, paramID: "
                                             << unsigned(record.id) << ", paramValue: " << record.value);
                    break;
                case ContextConversion::EventAttempt::BUILT:
                    HUI_LOG(TRACE_LEVEL, "Param value of HUI will be performed, paramID: "
                                             << unsigned(record.id) << ", paramValue: " << record.value);
                    createHUIMessageValue(strip, huiValue, list, huiType, factory, false);
                    // Continues the record loop, not the switch. Without it the same change would
                    // be sent twice, once as an event and once as a plain value.
                    continue;
                case ContextConversion::EventAttempt::NOT_BUILT:
                    HUI_LOG(TRACE_LEVEL, "Param value of HUI WON'T be performed, paramID: "
                                             << unsigned(record.id) << ", paramValue: " << record.value);
                    break;
                case ContextConversion::EventAttempt::NONE: break;
            }
        }

        // Separate from the pair in the client block, so nothing tryEvent wrote there can reach
        // the plain conversion.
        uint16_t huiValue = 0;
        IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
        if (!converter.ZorvParamToHUI(record.id, record.value, huiValue, huiType)) continue;
        // Happens before the message is created, so the state is recorded even if
        // createHUIMessageValue then drops the message for want of a factory.
        if (stateUpdater != nullptr) stateUpdater->updateState(huiType, index, huiValue);
        HUI_LOG(DEBUG_LEVEL, "Creating HUI message for paramId: " << unsigned(record.id) << ", channel: "
                                                                  << unsigned(vid) << ", valueHUI: " << huiValue
                                                                  << ", valueZorv: " << record.value
                                                                  << ", source : " << source);
        if (huiType == IHUI::FADER_MOVE) {
            // A fader the unit moves by itself is wrapped in touch and release,
            // unless an edit announced by the unit holds it already.
            const bool edited = huiEditStates[offset];
            if (!edited) {
                HUI_LOG(TRACE_LEVEL,
                        "Fader move is passed to HUI as self generated, not HUI edit detected on channel: "
                            << offset);
            }
            createHUIMessageValue(strip, huiValue, list, IHUI::FADER_MOVE, factory, !edited);
        } else {
            createHUIMessageValue(strip, huiValue, list, huiType, factory, false);
        }
    }
    if (soloSeen) refreshSolo();
}

// Entry for frames handled on behalf of clients. Parameter states and pair requests have their own
// handlers; the rest goes through processMessageInternal in client mode, with this context's own
// message factory.
void ZorvHUIContext::processClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                          uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                                          IHUIStateKeeper* keeper) {
    // While a client pairs with the channel, the unit's frames stay away from the DAW.
    if (element.getSource() == SOURCE_SOUTH && isPairOngoing(element.getReceiver(), element.getVirtualId())) return;
    switch (element.getMsgType()) {
        case ZORV_MSG_PARAMETERS_STATE:
            processParamStateClientMessage(element, list, bankStart, stripCount, deviceIndex, keeper);
            return;
        // Builds no surface message. It marks the pairing, and from then on the test at the top
        // drops SOURCE_SOUTH frames for as long as isPairOngoing reports true.
        case ZORV_MSG_PAIR: processPairClientMessage(element); return;
        default:
            processMessageInternal(element, list, bankStart, stripCount, deviceIndex, true, keeper,
                                   &huiMessageFactory);
            return;
    }
}

// Marks the channel named in a pair frame as pairing, or passes ZORV_VID_NONE when the frame names
// none. That is the case for a missing frame, one shorter than the header, 1 to 3 announced bytes,
// or 4 announced bytes that are not all there.
void ZorvHUIContext::processPairClientMessage(QivHUIZorvQueueElement& element) {
    if (element.getMsgType() != ZORV_MSG_PAIR) return;
    uint8_t vid = ZORV_VID_NONE;
    const char* frame = element.getMsg();
    const uint32_t size = element.getMsgSize();
    if (frame != nullptr && size >= ZORV_HEADER_SIZE) {
        const uint16_t declared = readU16(frame + 2);
        // An announced length of zero leaves the pairing state as it was, unlike a short payload,
        // which still sets it.
        if (declared == 0) return;
        if (declared >= 4) {
            // The announced length does not prove that the bytes are there, so the real size is
            // tested too. With the 13-byte header the channel is byte 16, which needs a frame of
            // at least 17 bytes.
            if (size >= ZORV_HEADER_SIZE + 4) {
                vid = static_cast<uint8_t>(frame[ZORV_HEADER_SIZE + 3]);
            } else {
                HUI_LOG(WARNING_LEVEL, "Pair frame to ID: " << element.getReceiver() << " announces " << declared
                                                            << " payload bytes but holds " << size
                                                            << " bytes, taken for the whole unit.");
            }
        }
    }
    setPairOngoingState(element.getReceiver(), vid, true);
}

// Converts a single parameter along the lines of the record loop in processMessageInternal, but
// stores no solo or fader value and does not look at huiEditStates. The caller supplies offset and
// must have checked it against the bank, as no check is made here.
void ZorvHUIContext::convertZorvMsgToHUI(uint32_t elementId, uint8_t vid, QivCExtSource source,
                                         ZorvGenericParam param, uint32_t bankStart, uint32_t offset,
                                         MidiMessageList& list, bool clientMode, IHUIStateKeeper* keeper,
                                         std::shared_ptr<IHUIParamConverter> converter,
                                         std::shared_ptr<IMultiEdgeDebouncer> debouncer, bool flag,
                                         ICExtMessageFactory* factory) {
    (void)elementId;
    (void)flag;
    if (!converter) return;
    const uint32_t strip = offset % STRIPS_PER_DEVICE;
    if (clientMode) {
        if (debouncer && !debouncer->executeEditParamController(param.id, vid, source)) return;
        uint16_t huiValue = 0;
        IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
        const auto attempt =
            ContextConversion::tryEvent(*converter, param.id, param.value, offset, keeper, huiValue, huiType);
        if (attempt == ContextConversion::EventAttempt::SAME_VALUE) {
            HUI_LOG(DEBUG_LEVEL, "Param value is the same HUI event won't be performed, paramID: "
                                     << unsigned(param.id) << ", paramValue: " << param.value);
        }
        // As in the record loop, only a built event ends the work; the other results continue with
        // the plain conversion.
        if (attempt == ContextConversion::EventAttempt::BUILT) {
            createHUIMessageValue(strip, huiValue, list, huiType, factory, false);
            return;
        }
    }
    uint16_t huiValue = 0;
    IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
    if (!converter->ZorvParamToHUI(param.id, param.value, huiValue, huiType)) return;
    if (stateUpdater != nullptr) stateUpdater->updateState(huiType, bankStart + offset, huiValue);
    HUI_LOG(DEBUG_LEVEL, "Creating HUI message for paramId: " << unsigned(param.id) << ", channel: " << unsigned(vid)
                                                              << ", valueHUI: " << huiValue
                                                              << ", valueZorv: " << param.value
                                                              << ", source : " << unsigned(source));
    // The last argument matters for FADER_MOVE alone: each move from here is wrapped in its own
    // touch and release.
    createHUIMessageValue(strip, huiValue, list, huiType, factory, true);
}

// Turns one surface value into factory calls that append to list. strip counts within one device,
// so callers reduce the bank offset first. Types without a case, such as UNKNOWN_OPERATION, append
// nothing.
void ZorvHUIContext::createHUIMessageValue(uint32_t strip, uint16_t value, MidiMessageList& list,
                                           IHUI::HUI_MSG_TYPE type, ICExtMessageFactory* factory,
                                           bool selfGenerated) {
    // Can happen in normal use: processMultiVIDMeters passes null when it has no delegate.
    if (factory == nullptr) {
        QIV_LOG_ERROR("Trying to pass factory which is NULL! indexHUI: " << strip);
        return;
    }
    const auto s = static_cast<uint8_t>(strip);
    // LED and meter calls take a single byte, so 0x0105 would arrive as 5. FADER_MOVE passes the
    // full 16-bit value.
    const auto byte = static_cast<uint8_t>(value);
    switch (type) {
        case IHUI::FADER_TOUCH:
        // The value decides, not the type: nonzero is a touch, zero a release. mapEvent therefore
        // has to pair FADER_TOUCH with 1 and FADER_RELEASE with 0.
        case IHUI::FADER_RELEASE: factory->createFaderTouchState(s, value != 0, list); break;
        case IHUI::FADER_MOVE:
            // The order counts: the touch must come before the position and the release after it,
            // so that the move lies inside the hold.
            if (selfGenerated) factory->createFaderTouchState(s, true, list);
            factory->createFaderStateFromValue(s, value, list);
            if (selfGenerated) factory->createFaderTouchState(s, false, list);
            break;
        case IHUI::SOLO_LED: factory->createSoloState(s, byte, list); break;
        // A button is sent as press and release together, and the value is ignored. Leaving out
        // the second call would keep the button pressed.
        case IHUI::SOLO_BUTTON:
            factory->createSoloButton(s, true, list);
            factory->createSoloButton(s, false, list);
            break;
        case IHUI::MUTE_LED: factory->createMuteState(s, byte, list); break;
        case IHUI::MUTE_BUTTON:
            factory->createMuteButton(s, true, list);
            factory->createMuteButton(s, false, list);
            break;
        case IHUI::ENCODER_LED: factory->createVPOTLedState(s, byte, list); break;
        case IHUI::ENCODER_LED_2: factory->createVPOTLed2State(s, byte, list); break;
        case IHUI::RECORD_LED: factory->createRecordState(s, byte, list); break;
        case IHUI::SELECT_LED: factory->createSelectState(s, byte, list); break;
        case IHUI::VU_METER: factory->createVUState(s, byte, list); break;
        default: break;
    }
}

// --- Solo bookkeeping ------------------------------------------------------------------

void ZorvHUIContext::processSolo(QivHUIZorvQueueElement& element) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "processSolo", ILoggerLevel::TRACE_LEVEL);
    const auto found = getUnitObject(element.getReceiver());
    if (found == units.end() || !found->converter) return;
    ZorvUnit& unit = *found;
    IHUIParamConverter& converter = *unit.converter;
    const uint8_t vid = element.getVirtualId();
    bool soloSeen = false;
    // Used both for the records of a change and as the visitor of a decoded state. It stores under
    // the element's channel, not under the vid field of the parameter.
    const auto solo = [&](const ZorvGenericParam& param) {
        if (!converter.isSolo(param.id)) return;
        QIV_LOG_INFO("SOLO!");
        unit.soloStates[vid] = converter.getSoloValue(param.value);
        soloSeen = true;
    };
    switch (element.getMsgType()) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE: {
            std::vector<ZorvGenericParam> records;
            if (!UnitFrames::readParameters(element, records)) return;
            for (const ZorvGenericParam& record : records) {
                solo(record);
                if (converter.isTrackMode(record.id)) channelInfoRefreshPending = true;
            }
            break;
        }
        case ZORV_MSG_PARAMETERS_STATE: {
            // Raised before decoding, so a refresh stays pending even if the state frame turns out
            // to be unreadable.
            soloRefreshPending = true;
            const std::shared_ptr<IParametersState> state = UnitFrames::readParametersState(element);
            if (!state) return;
            UnitFrames::forEachActiveParameter(*state, solo);
            break;
        }
        default: return;
    }
    if (soloSeen) refreshSolo();
}

// --- Meters ----------------------------------------------------------------------------

void ZorvHUIContext::processMultiVIDMeters(QivHUIZorvQueueElement& element,
                                           std::map<uint32_t, MidiMessageList>& lists, uint32_t bankStart,
                                           uint32_t stripCount, uint32_t& deviceIndex, IQivHUIDelegate* delegate) {
    if (element.getMsgType() != ZORV_MSG_MULTI_VID_METERS) return;
    const auto found = getUnitObject(element.getReceiver());
    if (found == units.end() || !found->converter) return;
    ZorvUnit& unit = *found;
    std::vector<UnitFrames::MeterItem> items;
    if (!UnitFrames::readMeters(element, items)) return;
    for (const UnitFrames::MeterItem& item : items) {
        // A copy, because getMeterValue may change it to the even partner. The position lookup
        // below must use the changed number.
        uint8_t vid = item.vid;
        // Runs before the bank check, so levels of channels that are not shown are stored too and
        // can count towards a partner's strip later.
        const uint8_t level = unit.getMeterValue(vid, item.value);
        if (vid == ZORV_VID_ALL) {
            deviceIndex = ContextConversion::NO_DEVICE;
            continue;
        }
        uint32_t offset = 0;
        uint32_t device = 0;
        if (!getDeviceId(unit.elementId, vid, bankStart, stripCount, device, offset)) continue;
        deviceIndex = device;
        uint16_t huiValue = 0;
        IHUI::HUI_MSG_TYPE huiType = IHUI::UNKNOWN_OPERATION;
        if (!unit.converter->ZorvParamToHUI(item.paramId, level, huiValue, huiType)) continue;
        HUI_LOG(TRACE_LEVEL, "Creating HUI message for paramId: "
                                 << unsigned(item.paramId) << ", channel: " << unsigned(element.getVirtualId())
                                 << ", valueHUI: " << huiValue << ", valueZorv: " << unsigned(level)
                                 << ", source : " << unsigned(element.getSource()));
        // Fetched for each item, since the device can differ from one to the next.
        ICExtMessageFactory* factory = delegate != nullptr ? delegate->getMsgFactory(device, false) : nullptr;
        createHUIMessageValue(offset % STRIPS_PER_DEVICE, huiValue, lists[device], huiType, factory, false);
    }
}

// Works on channel pairs such as 4 and 5. If 5 is hidden and reports 40 while 4 last reported 25,
// vid becomes 4 and the result is 40. If 4 then reports 10, the result is still 40. With no hidden
// odd channel, value and vid come back unchanged.
uint8_t ZorvUnit::getMeterValue(uint8_t& vid, uint8_t value) {
    if (vid >= virtualChannelsNo) return value;
    // The raw level is stored, not the louder of the two, so a falling level can bring the pair
    // down again. It must be stored before level() reads it below.
    meterValues[vid] = value;
    // Looks up with find so that asking adds no entry; a channel without an entry counts as
    // visible.
    const auto hidden = [this](uint32_t channel) {
        const auto it = hiddenChannels.find(channel);
        return it != hiddenChannels.end() && it->second;
    };
    // A partner that has not reported yet counts as 0 and so cannot win the comparison.
    const auto level = [this](uint32_t channel) -> uint8_t {
        const auto it = meterValues.find(channel);
        return it == meterValues.end() ? 0 : it->second;
    };
    if (vid % 2 == 1) {
        if (!hidden(vid)) return value;
        // The hidden channel shows on its even partner's strip, as the louder of the two.
        vid = static_cast<uint8_t>(vid - 1);
        // vid is already the even channel here, so vid + 1 is the hidden one that has just
        // reported.
        return std::max(level(vid + 1u), level(vid));
    }
    if (!hidden(vid + 1u)) return value;
    return std::max(level(vid), level(vid + 1u));
}

}  // namespace Qiv
