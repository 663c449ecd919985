// Surface MIDI input: what the engine does with one message from a
// controller's port or from a DAW's port. Runs on the MIDI input threads:
// nothing here sends MIDI or waits for the processing thread; replies and
// forwarded messages are queued, and the processing thread sends them.
#include <cstdint>

#include "IQiv/midi/MidiHelper.h"
#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/ICExtParser.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "midi/QivHUIHelper.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

constexpr uint32_t STRIP_ZONES = 8;
constexpr uint32_t NAVIGATION_ZONE = 10;
// Byte 2 of a HUI zone select; no zone when the message is too short.
constexpr uint32_t NO_ZONE = 255;

uint32_t zoneByte(const MidiMessage& message) { return message.size() > 2 ? message[2] : NO_ZONE; }

void logNotConfigured(QivHUIDevice* device) {
    HUI_LOG(ERROR_LEVEL, "Ports are not configured, message won't be handled! devIn: "
                             << (device != nullptr ? device->portInName : std::string())
                             << ", devOut: " << (device != nullptr ? device->portOutName : std::string()));
}

// The new bank start of a navigation press, before the context clamps it.
uint32_t navigate(IHUI::HUI_MSG_TYPE type, uint32_t start) {
    switch (type) {
        case IHUI::CHANNEL_PREV: return start == 0 ? 0 : start - 1;
        case IHUI::CHANNEL_NEXT: return start + 1;
        case IHUI::BANK_PREV: return start < 8 ? 0 : start - 8;
        case IHUI::BANK_NEXT: return start + 8;
        default: return start;
    }
}

}  // namespace

bool QivHUIEngine::isToggleLed(IHUI::HUI_MSG_TYPE type) const {
    for (const ToggleKeyState* toggle : {&_MediatorToggle, &_FunctionToggle}) {
        const uint32_t led = toggle->ledType;
        if (led != IHUI::UNKNOWN_OPERATION && led == static_cast<uint32_t>(type)) return true;
    }
    return false;
}

bool QivHUIEngine::isToggleButton(IHUI::HUI_MSG_TYPE type) const {
    for (const ToggleKeyState* toggle : {&_MediatorToggle, &_FunctionToggle}) {
        const uint32_t button = toggle->buttonType;
        if (button != IHUI::UNKNOWN_OPERATION && button == static_cast<uint32_t>(type)) return true;
    }
    return false;
}

void QivHUIEngine::moveBank(IHUI::HUI_MSG_TYPE type) {
    // One step against other controllers' input threads: a move computed
    // from a start that changed meanwhile is computed again.
    uint32_t start = _BankStart;
    for (;;) {
        const uint32_t next = contextValidateIndex(navigate(type, start));
        if (_BankStart.compare_exchange_weak(start, next)) break;
    }
}

void QivHUIEngine::receiveMsg(MidiMessage* message, QivHUIDevice* device) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "receiveMsg", ILoggerLevel::TRACE_LEVEL);
    if (message == nullptr || message->empty()) {
        HUI_LOG(DEBUG_LEVEL, "Received empty message. Returning...");
        return;
    }
    MidiMessage copy = *message;
    if (device == nullptr || !device->isValid(false)) {
        logNotConfigured(device);
        return;
    }
    const IHUI::HUI_MSG_TYPE type = device->getParser()->getMsgType(message, device, false);
    MidiHelper::logMidiMessage(copy, "HUI MSG", QivHUIHelper::getOperationName(type));
    if (_Mode > HUI_MODE_MEDIATOR) return;

    const auto pair = static_cast<unsigned short>(device->stripOffset / 8);
    auto toDaw = [&] { pushHUIDirectMsg(copy, pair, true); };
    auto sendBack = [&](MidiMessage& bytes) { pushHUIDirectMsg(bytes, pair, false); };

    bool handled = false;
    bool skip = false;
    switch (type) {
        case IHUI::HUI_ZONE:
            device->currentZone = zoneByte(*message);
            handled = device->currentZone < STRIP_ZONES;
            skip = true;
            break;
        case IHUI::TOGGLE_DAW_BUTTON:
        case IHUI::TOGGLE_TRIM_BUTTON: {
            bool requested = false;
            if (static_cast<uint32_t>(type) == _MediatorToggle.ledType) {
                _MediatorToggle.toggleRequested = true;
                requested = true;
            }
            if (static_cast<uint32_t>(type) == _FunctionToggle.ledType) {
                _FunctionToggle.toggleRequested = true;
                requested = true;
            }
            if (requested) wake();
            handled = requested;
            skip = true;
            break;
        }
        default: break;
    }

    if (device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL) {
        switch (type) {
            case IHUI::SYSEX_HOST_CONNECTION_QUERY: {
                HUI_LOG(INFO_LEVEL, "SYSEX_HOST_CONNECTION_QUERY received.");
                MidiMessage reply;
                MCMessageFactory::createHostConnectionReply(reply, device->getMCType(), device->getMCSerial(),
                                                            device->getMCChallenge());
                MidiHelper::logMidiMessage(reply, "HUI MSG", "SYSEX REPLY");
                sendBack(reply);
                _DelayedDeviceInfoPending = false;
                _DeviceInfoRequested = true;
                wake();
                if (!isMediator()) toDaw();
                handled = true;
                break;
            }
            case IHUI::SYSEX_HOST_CONNECTION_CONFIRM:
                _DeviceInfoRequested = true;
                wake();
                if (!isMediator()) toDaw();
                handled = true;
                break;
            case IHUI::SYSEX_HOST_CONNECTION_ERROR:
                QIV_LOG_ERROR("MC controller replied with an error, this port will terminate!");
                if (!isMediator()) toDaw();
                // The runner takes the pair down; the next configuration read opens it again.
                removeHUIDevice(device);
                handled = true;
                break;
            default: break;
        }
    }

    if (isMediator()) {
        // Everything reaches the DAW once, except the keys that switch what the service does.
        if (!isToggleLed(type)) toDaw();
        return;
    }

    if (!skip && copy.size() == 3) {
        if (!handled && _MsgProcessor.parseMsg(_BankStart, message, type, device, this)) return;
        const uint32_t zone = device->currentZone;
        const uint32_t stripIndex = zone + _BankStart + device->stripOffset;
        // Strip buttons act on the strip of the selected zone only.
        auto onStrip = [&](const char* text, auto&& push) {
            if (text != nullptr) HUI_LOG(DEBUG_LEVEL, text);
            if (zone < STRIP_ZONES) {
                push();
            } else {
                HUI_LOG(ERROR_LEVEL, "Currently set zone isn't correct: " << zone);
            }
        };
        switch (type) {
            case IHUI::PING_CLIENT:
                if (!device->active.exchange(true)) {
                    // The first answer of a HUI controller: draw it and blank its buttons.
                    // The device's mark first: a pass that sees the request finds it.
                    device->clearButtonsPending = true;
                    _DeviceInfoRequested = true;
                    _ClearButtonsRequested = true;
                } else {
                    _HeartbeatRequested = true;
                }
                wake();
                break;
            case IHUI::CHANNEL_PREV:
            case IHUI::CHANNEL_NEXT:
            case IHUI::BANK_PREV:
            case IHUI::BANK_NEXT: {
                const bool pressed = device->getParser()->isButtonPressed(message);
                if (pressed) {
                    moveBank(type);
                    _BankChanged = true;
                    wake();
                    handled = true;
                }
                MidiMessageList leds;
                device->getMessageFactory()->createChannelChange(leds, type, pressed ? 1 : 0);
                for (auto& led : leds) sendBack(led);
                break;
            }
            case IHUI::SOLO_BUTTON:
                onStrip("MIDI , SOLO button.", [&] { pushHUIMsg(stripIndex, IHUI::SOLO_LED); });
                return;
            case IHUI::MUTE_BUTTON:
                onStrip("MIDI , MUTE button.", [&] { pushHUIMsg(stripIndex, IHUI::MUTE_LED); });
                return;
            case IHUI::RECORD_BUTTON:
                onStrip("MIDI , RECORD button.", [&] { pushHUIMsg(stripIndex, IHUI::RECORD_LED); });
                return;
            case IHUI::SELECT_BUTTON:
                onStrip("MIDI , SELECT button.", [&] { pushHUIMsg(stripIndex, IHUI::SELECT_LED); });
                return;
            case IHUI::ENCODER_PUSH:
                onStrip("MIDI , Encoder button.", [&] {
                    pushHUIMsg(stripIndex, static_cast<unsigned short>(1), IHUI::ENCODER_PUSH);
                });
                return;
            case IHUI::ENCODER_MOVE: {
                HUI_LOG(DEBUG_LEVEL, "MIDI , Encoder MOVED.");
                uint8_t strip = 255;
                uint8_t delta = 0;
                if (device->getParser()->parseEncoderMove(message, strip, delta)) {
                    pushHUIMsg(strip + device->stripOffset + _BankStart, static_cast<unsigned short>(delta),
                               IHUI::ENCODER_MOVE);
                    return;
                }
                // A strip nibble of 8-15 names no strip of this surface (the parser
                // logs it): no unit is touched, and the DAW gets it as any other
                // message the engine does not take.
                if ((copy[1] & 0x0F) < STRIP_ZONES) {
                    HUI_LOG(ERROR_LEVEL, "Parse of encoder move failed!");
                    return;
                }
                break;
            }
            case IHUI::ENCODER_PUSH_2:
                onStrip(nullptr, [&] { pushHUIMsg(stripIndex, IHUI::ENCODER_LED_2); });
                return;
            default: break;
        }
    }

    if (!handled && _DawActive) toDaw();
}

void QivHUIEngine::receiveMsgDAW(MidiMessage* message, QivHUIDevice* device) {
    if (message == nullptr) return;
    MidiMessage copy = *message;
    if (device == nullptr || !device->isValid(false)) {
        logNotConfigured(device);
        return;
    }
    const IHUI::HUI_MSG_TYPE type = device->getParser()->getMsgType(message, device, true);
    MidiHelper::logMidiMessage(copy, "DAW MSG", QivHUIHelper::getOperationName(type));
    const bool mackie = device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL;
    if (mackie) setDAWActive(true);
    device->trafficIncrement(copy.size());

    const HUI_MODE mode = _Mode;
    if (type == IHUI::PING_SERVER) {
        setDAWActive(true);
        stamp(_LastDawPing);
        if (mode == HUI_MODE_CLIENT) {
            _ClientHeartbeatRequested = true;
            _MediatorToDawActive = false;
            wake();
            return;
        }
    } else {
        device->client.parseMsg(_BankStart, message, type, device, this);
    }
    if (mode == HUI_MODE_CLIENT) {
        _MediatorToDawActive = false;
        return;
    }
    if (mode != HUI_MODE_SERVER && mode != HUI_MODE_MEDIATOR) return;

    const auto pair = static_cast<unsigned short>(device->stripOffset / 8);
    bool dropped = false;
    if (isMediator()) {
        // A DAW's ring past the surface's strips would be drawn on another
        // strip of the controller: it stays with the DAW (the parser logs it).
        uint8_t strip = 0;
        uint8_t value = 0;
        if (type == IHUI::ENCODER_LED && !device->getParser()->parseVPOTLedSate(message, strip, value)) return;
        dropped = isToggleButton(type);
        // The controllers are repainted from the DAW's state once per mediation.
        if (!dropped && !_MediatorToDawActive && !_MediatorActivationRequested.exchange(true)) wake();
    } else {
        _MediatorToDawActive = false;
        switch (type) {
            // The strips belong to the units.
            case IHUI::FADER_TOUCH:
            case IHUI::FADER_MOVE:
            case IHUI::SOLO_LED:
            case IHUI::MUTE_LED:
            case IHUI::ENCODER_MOVE:
            case IHUI::ENCODER_LED:
            case IHUI::ENCODER_LED_2:
            case IHUI::RECORD_LED:
            case IHUI::SELECT_LED:
            case IHUI::VU_METER:
            case IHUI::SYSEX_CHANNEL_INFO: return;
            case IHUI::PING_SERVER:
            case IHUI::SYSEX_LARGE_DISPLAY:
            case IHUI::SYSEX_TIME_CODE:
            case IHUI::SYSEX_UNKNOWN:
                pushHUIDirectMsg(copy, pair, false);
                return;
            case IHUI::HUI_ZONE:
                device->currentZone = zoneByte(*message);
                if (device->currentZone >= STRIP_ZONES) {
                    pushHUIDirectMsg(copy, pair, false);
                    return;
                }
                [[fallthrough]];
            default: {
                // HUI strip and navigation zones are the units' too.
                const uint32_t zone = device->currentZone;
                dropped = (!mackie && (zone < STRIP_ZONES || zone == NAVIGATION_ZONE)) || isToggleButton(type);
                break;
            }
        }
    }
    if (type == IHUI::SYSEX_HOST_CONNECTION_REPLY) {
        // The DAW answered our host connection query: confirm it from the processing thread.
        pushHUIMsg(device->stripOffset, IHUI::SYSEX_HOST_CONNECTION_REPLY);
        return;
    }
    if (dropped) return;
    pushHUIDirectMsg(copy, pair, false);
}

}  // namespace Qiv
