/*
 * Builds the bytes of the HUI control-surface protocol, appending to the caller's list or buffer
 * without clearing it. An LED or switch takes two messages: the first selects a zone, the second
 * carries a port and an on flag. The pair must stay together and in that order, because the second
 * does not name its zone. createLEDMsg and createButtonMsg build these pairs for the strip methods
 * and differ in the controller numbers, one set for each direction.
 */
#include "midi/HUIMessageFactory.h"

#include <algorithm>

namespace Qiv {

namespace {

constexpr unsigned char CC = 0xB0;
constexpr unsigned char ZONE_SELECT_OUT = 0x0C;  // host to surface, before an LED
constexpr unsigned char LED = 0x2C;
constexpr unsigned char ZONE_SELECT_IN = 0x0F;  // surface to host, before a switch
constexpr unsigned char SWITCH = 0x2F;
constexpr std::size_t NAME_WIDTH = 4;

}  // namespace

// Splits the value into two 7-bit halves: 10000 is 78 * 128 + 16, so high is 78 and low is 16.
void HUIMessageFactory::createFaderStateFromValue(uint8_t strip, uint16_t value, MidiMessageList& out) {
    createFaderState(strip, value & 0x7F, (value >> 7) & 0xFF, out);
}

// The high half goes first, on the strip's own controller number, and the low half follows on that
// number plus 0x20. Strip 2 uses controllers 0x02 and 0x22.
void HUIMessageFactory::createFaderState(uint8_t strip, uint8_t low, uint8_t high, MidiMessageList& out) {
    const unsigned char channel = strip & 0x0F;
    out.push_back({CC, channel, static_cast<unsigned char>(high & 0x7F)});
    out.push_back({CC, static_cast<unsigned char>(channel | 0x20), static_cast<unsigned char>(low & 0x7F)});
}

void HUIMessageFactory::createFaderTouchState(uint8_t strip, bool touched, MidiMessageList& out) {
    if (strip > 7) return;
    out.push_back({CC, ZONE_SELECT_IN, strip});
    // The fader touch port is 0, so the byte holds nothing but the on flag.
    out.push_back({CC, SWITCH, static_cast<unsigned char>(touched ? 0x40 : 0x00)});
}

// Maps levels 26 to 46 onto meter steps 0 to 12, clamping outside that range. Level 36 gives 10 /
// 20 * 12 = 6, and level 27 gives 0.6, rounded to 1.
void HUIMessageFactory::createVUState(uint8_t strip, uint8_t level, MidiMessageList& out) {
    int clamped = level < 27 ? 26 : level;
    if (clamped > 46) clamped = 46;
    const int meter = roundHalfAway((clamped - 26) / 20.0 * 12.0);
    out.push_back({0xA0, static_cast<unsigned char>(strip & 0x0F), static_cast<unsigned char>(meter)});
}

// The strip number serves as the zone: strip 3 switched on sends B0 0C 03, then B0 2C 42.
void HUIMessageFactory::createMuteState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, strip, PORT_MUTE, out);
}

void HUIMessageFactory::createMuteButton(uint8_t strip, bool pressed, MidiMessageList& out) {
    // Zones above 7 are not strips (0x0A is navigation, for one), so a larger number must not go
    // out as a strip's button.
    if (strip > 7) return;
    createButtonMsg(pressed, strip, PORT_MUTE, out);
}

void HUIMessageFactory::createSoloState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, strip, PORT_SOLO, out);
}

void HUIMessageFactory::createSoloButton(uint8_t strip, bool pressed, MidiMessageList& out) {
    if (strip > 7) return;
    createButtonMsg(pressed, strip, PORT_SOLO, out);
}

void HUIMessageFactory::createRecordState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, strip, PORT_RECORD, out);
}

void HUIMessageFactory::createSelectState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, strip, PORT_SELECT, out);
}

void HUIMessageFactory::createVPOTLedState(uint8_t strip, uint8_t value, MidiMessageList& out) {
    if (strip > 7) return;
    // The ring of strip 3 is controller 0x13; ringValue has already scaled the value.
    out.push_back({CC, static_cast<unsigned char>(0x10 | strip), ringValue(value)});
}

void HUIMessageFactory::createVPOTLed2State(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, strip, PORT_SECOND_BUTTON, out);
}

void HUIMessageFactory::createServerPing(MidiMessage& buf) { buf.insert(buf.end(), {0x90, 0x00, 0x00}); }

void HUIMessageFactory::createDevicePing(MidiMessage& buf) { buf.insert(buf.end(), {0x90, 0x00, 0x7F}); }

// Reverses the split in createFaderStateFromValue: 78 and 16 give 10000. low must stay below 128,
// or its top bit runs into high.
uint16_t HUIMessageFactory::getFaderValue(uint8_t high, uint8_t low) {
    return static_cast<uint16_t>(high << 7 | low);
}

void HUIMessageFactory::createLEDMsg(uint8_t state, uint8_t zone, uint8_t port, MidiMessageList& out) {
    if (port > 7) return;
    out.push_back({CC, ZONE_SELECT_OUT, zone});
    // Any non-zero state lights the LED; the port sits in the low three bits, clear of the 0x40
    // flag.
    out.push_back({CC, LED, static_cast<unsigned char>((state != 0 ? 0x40 : 0x00) | port)});
}

void HUIMessageFactory::createButtonMsg(bool pressed, uint8_t zone, uint8_t port, MidiMessageList& out) {
    if (port > 7) return;
    out.push_back({CC, ZONE_SELECT_IN, zone});
    out.push_back({CC, SWITCH, static_cast<unsigned char>((pressed ? 0x40 : 0x00) | port)});
}

// Strip 2 named "Bass" appends F0 00 00 66 05 00 10 02 42 61 73 73 F7. Shorter names are padded
// with spaces, longer ones cut to four characters, and a null text gives a blank name.
void HUIMessageFactory::createChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) {
    createSysexHDR(buf);
    buf.insert(buf.end(), {0x00, 0x10, strip});
    const std::size_t used = text == nullptr ? 0 : std::min<std::size_t>(length, NAME_WIDTH);
    for (std::size_t i = 0; i < NAME_WIDTH; ++i) {
        buf.push_back(i < used ? displayChar(text[i]) : 0x20);
    }
    buf.push_back(0xF7);
}

void HUIMessageFactory::createSysexHDR(MidiMessage& buf) { buf.insert(buf.end(), {0xF0, 0x00, 0x00, 0x66, 0x05}); }

void HUIMessageFactory::createLowerChannelInfo(MidiMessage&, uint8_t, const char*, uint8_t) {}

// The key packs the zone in its high byte and the port in its low four bits: 0x1B02 switched on
// sends B0 0C 1B, then B0 2C 42.
void HUIMessageFactory::createFunctionKeyState(MidiMessageList& out, uint16_t key, uint8_t state) {
    out.push_back({CC, ZONE_SELECT_OUT, static_cast<unsigned char>(key >> 8)});
    out.push_back({CC, LED, static_cast<unsigned char>((key & 0x0F) | (state != 0 ? 0x40 : 0x00))});
}

// The four navigation LEDs share one zone and differ by port, so BANK_NEXT switched on sends B0 0C
// 0A, then B0 2C 43. Other types add nothing.
void HUIMessageFactory::createChannelChange(MidiMessageList& out, IHUI::HUI_MSG_TYPE type, uint8_t state) {
    switch (type) {
        case IHUI::CHANNEL_PREV: createLEDMsg(state, NAVIGATION_ZONE, 0, out); break;
        case IHUI::BANK_PREV: createLEDMsg(state, NAVIGATION_ZONE, 1, out); break;
        case IHUI::CHANNEL_NEXT: createLEDMsg(state, NAVIGATION_ZONE, 2, out); break;
        case IHUI::BANK_NEXT: createLEDMsg(state, NAVIGATION_ZONE, 3, out); break;
        default: break;
    }
}

void HUIMessageFactory::createVUMode(uint8_t, MidiMessageList&) {}

void HUIMessageFactory::createFaderMonitoring(uint8_t, MidiMessageList&, std::string) {}

}  // namespace Qiv
