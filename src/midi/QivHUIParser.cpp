/*
 * Sorts incoming messages into operation types and splits their data bytes into strip, port and
 * value. Three-byte messages are told apart by status byte, and control changes further by
 * controller and value; any other length is tried as sysex. Switch and LED messages don't name
 * their zone, so their meaning depends on the device's currentZone, which is read here but not
 * set: a zone message must have been applied before the switch or LED message that follows it. The
 * parse functions work on the bytes alone and rely on the caller to have picked the right one for
 * the type.
 */
#include "midi/QivHUIParser.h"

#include "IQiv/midi/MidiHelper.h"
#include "core/LoggerFactoryQiv.h"
#include "midi/HUIMessageFactory.h"
#include "midi/IQivHUIDevice.h"

namespace Qiv {

namespace {

constexpr uint32_t LAST_STRIP_ZONE = 7;

bool isFaderController(uint8_t controller) {
    // 0x00-0x07 carry the high half, 0x20-0x27 the low half.
    return (controller & 0x08) == 0 && (controller < 0x10 || (controller & 0xF0) == 0x20);
}

}  // namespace

IHUI::HUI_MSG_TYPE QivHUIParser::getMsgType(const MidiMessage* msg, IQivHUIDevice* device, bool) {
    if (msg == nullptr || device == nullptr) return IHUI::UNKNOWN_OPERATION;
    const MidiMessage& m = *msg;
    if (m.size() != 3) return classifySysex(m);
    // The whole status byte is compared, channel nibble included, so 0xB1 is unknown.
    switch (m[0]) {
        case 0xB0: return classifyControlChange(m[1], m[2], device->currentZone);
        case 0xA0: return IHUI::VU_METER;
        case 0x90:
            if (m[1] != 0x00) return IHUI::UNKNOWN_OPERATION;
            if (m[2] == 0x00) return IHUI::PING_SERVER;
            if (m[2] == 0x7F) return IHUI::PING_CLIENT;
            return IHUI::UNKNOWN_OPERATION;
        default: return IHUI::UNKNOWN_OPERATION;
    }
}

IHUI::HUI_MSG_TYPE QivHUIParser::classifyControlChange(uint8_t controller, uint8_t value, uint32_t zone) {
    // The tests don't overlap: the single controllers 0x0C, 0x0F, 0x2C and 0x2F have bit 3 set,
    // which isFaderController rejects, and the other ranges differ in the upper nibble. Their
    // order therefore doesn't affect the result.
    if (controller == 0x0C || controller == 0x0F) return IHUI::HUI_ZONE;
    if (controller == 0x2F) return classifySwitch(value, zone);
    if (isFaderController(controller)) return IHUI::FADER_MOVE;
    if ((controller & 0xF0) == 0x40) return IHUI::ENCODER_MOVE;
    if (controller == 0x2C) return classifyLED(value, zone);
    if ((controller & 0xF0) == 0x10) return IHUI::ENCODER_LED;
    return IHUI::UNKNOWN_OPERATION;
}

IHUI::HUI_MSG_TYPE QivHUIParser::classifySwitch(uint8_t value, uint32_t zone) {
    // The low nibble is the port and an upper nibble of 4 means pressed: 0x41 is port 1 pressed,
    // 0x01 is port 1 released.
    const uint8_t port = value & 0x0F;
    const bool pressed = (value & 0xF0) == 0x40;
    if (zone <= LAST_STRIP_ZONE) {
        if (port == HUIMessageFactory::PORT_FADER_TOUCH) return pressed ? IHUI::FADER_TOUCH : IHUI::FADER_RELEASE;
        // Select acts on release.
        if (port == HUIMessageFactory::PORT_SELECT) return pressed ? IHUI::UNKNOWN_OPERATION : IHUI::SELECT_BUTTON;
        // The remaining strip buttons act on the press alone, so their releases end here.
        if (!pressed) return IHUI::UNKNOWN_OPERATION;
        switch (port) {
            case HUIMessageFactory::PORT_MUTE: return IHUI::MUTE_BUTTON;
            case HUIMessageFactory::PORT_SOLO: return IHUI::SOLO_BUTTON;
            case HUIMessageFactory::PORT_VPOT_SWITCH: return IHUI::ENCODER_PUSH;
            case HUIMessageFactory::PORT_SECOND_BUTTON: return IHUI::ENCODER_PUSH_2;
            case HUIMessageFactory::PORT_RECORD: return IHUI::RECORD_BUTTON;
            default: return IHUI::UNKNOWN_OPERATION;
        }
    }
    if (zone == HUIMessageFactory::NAVIGATION_ZONE) {
        // Press and release alike.
        switch (port) {
            case 0: return IHUI::CHANNEL_PREV;
            case 1: return IHUI::BANK_PREV;
            case 2: return IHUI::CHANNEL_NEXT;
            case 3: return IHUI::BANK_NEXT;
            default: return IHUI::UNKNOWN_OPERATION;
        }
    }
    if (!pressed) return IHUI::BUTTON_UNKNOWN;
    // Zone and port share one code, the zone in the high byte: zone 0x1B with port 5 gives 0x1B05.
    // The helper's key text splits the code the same way.
    return classifyKeyPress(static_cast<uint16_t>(zone << 8 | port));
}

IHUI::HUI_MSG_TYPE QivHUIParser::classifyLED(uint8_t value, uint32_t zone) {
    const uint8_t port = value & 0x0F;
    // Past this block the zone is 0-7 and the port 0-7, so the switch below deals with strip LEDs
    // only. In the function-key zone, port 3 becomes BUTTON_LED_1 + 3, which needs those
    // enumerators to be consecutive.
    if ((value & 0x08) != 0 || zone > LAST_STRIP_ZONE) {
        // Only ports 0-7 of the function-key zone are LEDs we know; the port
        // nibble goes up to 15, and 33 + 8.. would land on other types.
        if (zone == HUIMessageFactory::FUNCTION_KEY_LED_ZONE && port <= 7) {
            return static_cast<IHUI::HUI_MSG_TYPE>(IHUI::BUTTON_LED_1 + port);
        }
        return IHUI::BUTTON_LED_UNKNOWN;
    }
    switch (port) {
        case HUIMessageFactory::PORT_SELECT: return IHUI::SELECT_LED;
        case HUIMessageFactory::PORT_MUTE: return IHUI::MUTE_LED;
        case HUIMessageFactory::PORT_SOLO: return IHUI::SOLO_LED;
        case HUIMessageFactory::PORT_VPOT_SWITCH: return IHUI::ENCODER_PUSH_LED;
        case HUIMessageFactory::PORT_SECOND_BUTTON: return IHUI::ENCODER_LED_2;
        case HUIMessageFactory::PORT_INSERT: return IHUI::INSERT_LED;
        case HUIMessageFactory::PORT_RECORD: return IHUI::RECORD_LED;
        default: return IHUI::UNKNOWN_OPERATION;
    }
}

IHUI::HUI_MSG_TYPE QivHUIParser::classifySysex(const MidiMessage& m) {
    // The length is tested first, as the later conditions and the switch read up to m[6]. The
    // first six bytes must match exactly; the seventh then selects the kind.
    if (m.size() < 8 || m[0] != 0xF0 || m[1] != 0x00 || m[2] != 0x00 || m[3] != 0x66 || m[4] != 0x05 ||
        m[5] != 0x00) {
        return IHUI::UNKNOWN_OPERATION;
    }
    switch (m[6]) {
        case 0x10:
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
                       MidiHelper::getMidiMessage(m, "Sysex channel information", "SYSEX_CHANNEL_INFO"));
            return IHUI::SYSEX_CHANNEL_INFO;
        case 0x11: return IHUI::SYSEX_TIME_CODE;
        case 0x12: return IHUI::SYSEX_LARGE_DISPLAY;
        default: return IHUI::SYSEX_UNKNOWN;
    }
}

bool QivHUIParser::parseFaderMove(const MidiMessage* msg, bool& isHigh, uint8_t& strip, uint8_t& value) {
    if (msg == nullptr || msg->size() < 3) return false;
    const uint8_t controller = (*msg)[1];
    // Strip is written even when the call fails, while isHigh and value are set on success only.
    // Controller 0x03 is the high half of strip 3 and 0x23 its low half.
    strip = controller & 0x0F;
    if (strip < 8 && (controller < 0x10 || (controller & 0xF0) == 0x20)) {
        isHigh = controller < 0x10;
        value = (*msg)[2];
        return true;
    }
    // Two different failures: 0x43 has a valid strip but the wrong upper nibble, while 0x2A names
    // strip 10.
    if (strip < 8) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "Wrong byte for fader move (byteIndex: 1): " << static_cast<int>(controller));
    } else {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "Wrong fader index! Received index: " << static_cast<int>(strip));
    }
    return false;
}

bool QivHUIParser::parseEncoderMove(const MidiMessage* msg, uint8_t& strip, uint8_t& value) {
    if (msg == nullptr || msg->size() < 3) return false;
    // Checked before the outputs are written, so a rejected strip leaves both as they were.
    // Controller 0x42 means strip 2.
    if (!stripOfSurface((*msg)[1] & 0x0F, "Encoder move")) return false;
    strip = (*msg)[1] & 0x0F;
    value = (*msg)[2];
    return true;
}

bool QivHUIParser::parseLEDNotification(const MidiMessage* msg, uint8_t& index, uint8_t& state) {
    if (msg == nullptr || msg->size() < 3) return false;
    index = (*msg)[2] & 0x0F;
    // The state stays in the upper nibble, unshifted: 0x21 gives index 1 and state 0x20, so
    // compare it with values such as 0x20, not 2.
    state = (*msg)[2] & 0xF0;
    return true;
}

bool QivHUIParser::parseVPOTLedSate(const MidiMessage* msg, uint8_t& strip, uint8_t& value) {
    if (msg == nullptr || msg->size() < 3) return false;
    // Same layout as an encoder move, with the strip in the controller's low nibble: 0x13 is strip
    // 3.
    if (!stripOfSurface((*msg)[1] & 0x0F, "Encoder ring")) return false;
    strip = (*msg)[1] & 0x0F;
    value = (*msg)[2];
    return true;
}

bool QivHUIParser::isButtonPressed(const MidiMessage* msg) {
    // The same press test as in classifySwitch. It means something for switch messages only, since
    // other types use the third byte differently; null or short messages count as not pressed.
    return msg != nullptr && msg->size() > 2 && ((*msg)[2] & 0xF0) == 0x40;
}

}  // namespace Qiv
