/*
 * Builds the bytes of one surface protocol: short channel messages for faders, LEDs, rings and
 * meters are pushed onto a list, while sysex for display text, the connection handshake and resets
 * is appended to a buffer between the header and F7. The per-strip builders come down to a few
 * shared ones: createLEDMsg for lamps, createLCDText for text and createVUMCState for meters.
 * Builders with a model parameter use that byte, the others the one given to the constructor. The
 * overload flags outlive a call, so what createVUState appends depends on the strip's previous
 * level.
 */
#include "midi/MCMessageFactory.h"

#include <algorithm>

#include "core/LoggerFactoryQiv.h"

namespace Qiv {

namespace {

constexpr unsigned char SYSEX_END = 0xF7;
constexpr uint8_t LCD_STRIP_WIDTH = 7;
// The upper line holds 8 strips of 7 cells, so the lower one starts at cell 8 * 7 = 56.
constexpr uint8_t LCD_LOWER_LINE = 56;
constexpr std::size_t LCD_TEXT = 6;  // the seventh cell stays empty as a gap
constexpr uint8_t METER_OVERLOAD_ON = 0x0E;
constexpr uint8_t METER_OVERLOAD_OFF = 0x0F;
constexpr uint8_t MASTER_FADER = 8;

// Appends after whatever buf already holds: five header bytes, the body and the end byte, so a
// one-byte body adds 7 bytes.
void appendSimple(MidiMessage& buf, uint8_t model, std::initializer_list<unsigned char> body) {
    MCMessageFactory::createHDR(buf, model);
    buf.insert(buf.end(), body);
    buf.push_back(SYSEX_END);
}

}  // namespace

MCMessageFactory::MCMessageFactory(uint8_t model_) : model(model_) {}

void MCMessageFactory::createHDR(MidiMessage& buf, uint8_t model) {
    buf.insert(buf.end(), {0xF0, 0x00, 0x00, 0x66, model});
}

void MCMessageFactory::createDeviceQuery(MidiMessage& buf, uint8_t model) {
    appendSimple(buf, model, {CMD_DEVICE_QUERY});
}

void MCMessageFactory::createHostConnectionQuery(MidiMessage& buf, uint8_t model, const MidiMessage& serial,
                                                 const MidiMessage& challenge) {
    createHDR(buf, model);
    buf.push_back(CMD_HOST_CONNECTION_QUERY);
    buf.insert(buf.end(), serial.begin(), serial.end());
    buf.insert(buf.end(), challenge.begin(), challenge.end());
    buf.push_back(SYSEX_END);
}

void MCMessageFactory::createHostConnectionReply(MidiMessage& buf, uint8_t model, const MidiMessage& serial,
                                                 const MidiMessage& challenge) {
    // A challenge that is not four bytes long gives an empty response, and the message then ends
    // right after the serial.
    const MidiMessage response = calculateChallenge(challenge);
    createHDR(buf, model);
    buf.push_back(CMD_HOST_CONNECTION_REPLY);
    buf.insert(buf.end(), serial.begin(), serial.end());
    buf.insert(buf.end(), response.begin(), response.end());
    buf.push_back(SYSEX_END);
}

void MCMessageFactory::createHostConnectionConfirm(MidiMessage& buf, uint8_t model, const MidiMessage& serial) {
    createHDR(buf, model);
    buf.push_back(CMD_HOST_CONNECTION_CONFIRM);
    buf.insert(buf.end(), serial.begin(), serial.end());
    buf.push_back(SYSEX_END);
}

void MCMessageFactory::createVersionRequest(MidiMessage& buf, uint8_t model) {
    appendSimple(buf, model, {CMD_VERSION_REQUEST, 0x00});
}

void MCMessageFactory::createGoOffline(MidiMessage& buf, uint8_t model) {
    appendSimple(buf, model, {CMD_GO_OFFLINE, 0x7F});
}

void MCMessageFactory::createResetFaders(MidiMessage& buf, uint8_t model) {
    appendSimple(buf, model, {CMD_RESET_FADERS});
}

void MCMessageFactory::createResetLEDs(MidiMessage& buf, uint8_t model) { appendSimple(buf, model, {CMD_RESET_LEDS}); }

void MCMessageFactory::createReset(MidiMessage& buf, uint8_t model) { appendSimple(buf, model, {CMD_RESET}); }

// The strip takes the high nibble and the value the low one: strip 3 with value 12 gives 0x3C.
// Strip 8 would set the top bit and turn the data byte into a status byte.
void MCMessageFactory::createVUMCState(uint8_t strip, uint8_t value, MidiMessageList& out) {
    // Strip and value share one data byte: strips 0-7 only.
    if (strip > 7) return;
    out.push_back({0xD0, static_cast<unsigned char>(strip << 4 | (value & 0x0F))});
}

// The response the controller accepts is published in the "Logic Control —
// MIDI Implementation" appendix, section "Host Connection and Initialization",
// of the Logic Pro 7.2 user manual (page 240), e.g.
// https://www.manualsdir.com/manuals/547970/apple-logic-pro-72.html?page=240
// with l1..l4 the challenge bytes and r1..r4 the response bytes:
//   r1 = 0x7F & (l1 + (l2 ^ 0xa) - l4);
//   r2 = 0x7F & ((l3 >> 4) ^ (l1 + l4));
//   r3 = 0x7F & (l4 - (l3 << 2) ^ (l1 | l2));
//   r4 = 0x7F & (l2 - l3 + (0xF0 ^ (l4 << 4)));
// computed in int, as C promotes the bytes.
MidiMessage MCMessageFactory::calculateChallenge(const MidiMessage& challenge) {
    // The formulas read exactly four bytes; any other length gives an empty result.
    if (challenge.size() != 4) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "Challenge code doesn't contain 4 characters!");
        return {};
    }
    const int l1 = challenge[0];
    const int l2 = challenge[1];
    const int l3 = challenge[2];
    const int l4 = challenge[3];
    // Intermediate results may be negative or above 127, and the 0x7F mask brings each into the
    // range of a data byte. The challenge 1, 2, 3, 4 gives 5, 5, 123, 47; the third is -5 before
    // the mask.
    return {
        static_cast<unsigned char>(0x7F & (l1 + (l2 ^ 0xA) - l4)),
        static_cast<unsigned char>(0x7F & ((l3 >> 4) ^ (l1 + l4))),
        static_cast<unsigned char>(0x7F & ((l4 - (l3 << 2)) ^ (l1 | l2))),
        static_cast<unsigned char>(0x7F & (l2 - l3 + (0xF0 ^ (l4 << 4)))),
    };
}

// Splits a 14-bit value into two 7-bit halves: 10000 becomes low 16 and high 78, as 78 * 128 + 16
// = 10000. Higher bits are lost in the mask of createFaderState, so 16384 comes out as 0.
void MCMessageFactory::createFaderStateFromValue(uint8_t strip, uint16_t value, MidiMessageList& out) {
    createFaderState(strip, value & 0x7F, (value >> 7) & 0xFF, out);
}

void MCMessageFactory::createFaderState(uint8_t strip, uint8_t low, uint8_t high, MidiMessageList& out) {
    // Strip 8 is the master fader; past it the status would name other channels or system messages.
    if (strip > MASTER_FADER) return;
    out.push_back({static_cast<unsigned char>(0xE0 + strip), static_cast<unsigned char>(low & 0x7F),
                   static_cast<unsigned char>(high & 0x7F)});
}

void MCMessageFactory::createFaderTouchState(uint8_t, bool, MidiMessageList&) {}

// Appends up to two messages for a strip, an overload change first and then the level. The
// overload flag remembers that the lamp was lit, so the off message goes out once, on the first
// level outside 45 and 46, while the on message is repeated for each level of 45 or 46.
void MCMessageFactory::createVUState(uint8_t strip, uint8_t level, MidiMessageList& out) {
    if (strip >= overload.size()) return;
    if (level == 45 || level == 46) {
        overload[strip] = true;
        createVUMCState(strip, METER_OVERLOAD_ON, out);
    } else if (overload[strip]) {
        overload[strip] = false;
        createVUMCState(strip, METER_OVERLOAD_OFF, out);
    }
    // Limits the level to 26..44 and maps it onto meter steps 0..12: 26 gives 0, 35 gives 9 / 18 *
    // 12 = 6, and 44 gives 12. Levels 45 and 46 also give 12, since the overload message has
    // already told them apart.
    int clamped = level < 27 ? 26 : level;
    if (clamped > 44) clamped = 44;
    createVUMCState(strip, static_cast<uint8_t>(roundHalfAway((clamped - 26) / 18.0 * 12.0)), out);
}

void MCMessageFactory::createMuteState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, NOTE_MUTE, strip, out);
}

void MCMessageFactory::createMuteButton(uint8_t, bool, MidiMessageList&) {}

void MCMessageFactory::createSoloState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, NOTE_SOLO, strip, out);
}

void MCMessageFactory::createSoloButton(uint8_t, bool, MidiMessageList&) {}

void MCMessageFactory::createRecordState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, NOTE_RECORD, strip, out);
}

void MCMessageFactory::createSelectState(uint8_t strip, uint8_t state, MidiMessageList& out) {
    createLEDMsg(state, NOTE_SELECT, strip, out);
}

void MCMessageFactory::createVPOTLedState(uint8_t strip, uint8_t value, MidiMessageList& out) {
    // Strips 0-7 give controller numbers 0x30-0x37; a higher strip would address a controller
    // outside that row.
    if (strip > 7) return;
    out.push_back({0xB0, static_cast<unsigned char>(0x30 | strip), ringValue(value)});
}

void MCMessageFactory::createVPOTLed2State(uint8_t, uint8_t, MidiMessageList&) {}

void MCMessageFactory::createServerPing(MidiMessage&) {}

void MCMessageFactory::createDevicePing(MidiMessage&) {}

// Reverses the split of createFaderStateFromValue: high 78 and low 16 give 10000. The low byte
// must be below 0x80, because the halves are joined with OR and its top bit would run into the
// high half.
uint16_t MCMessageFactory::getFaderValue(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 7 | low); }

// Here zone is the first note of a row and port the offset in it, so a strip's mute lamp is
// NOTE_MUTE + strip. Any state but 0 sends 0x7F. The sum is not checked: callers must keep it
// below 0x80 for it to be a data byte.
void MCMessageFactory::createLEDMsg(uint8_t state, uint8_t zone, uint8_t port, MidiMessageList& out) {
    out.push_back({0x90, static_cast<unsigned char>(zone + port), static_cast<unsigned char>(state != 0 ? 0x7F : 0x00)});
}

void MCMessageFactory::createButtonMsg(bool, uint8_t, uint8_t, MidiMessageList&) {}

// The strip number becomes a cell position: strip 3 starts at cell 21, and on the lower line at 21
// + 56 = 77.
void MCMessageFactory::createChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) {
    createLCDText(buf, static_cast<uint8_t>(LCD_STRIP_WIDTH * strip), text, length);
}

void MCMessageFactory::createSysexHDR(MidiMessage& buf) { createHDR(buf, model); }

void MCMessageFactory::createLowerChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) {
    createLCDText(buf, static_cast<uint8_t>(LCD_STRIP_WIDTH * strip + LCD_LOWER_LINE), text, length);
}

void MCMessageFactory::createLCDText(MidiMessage& buf, uint8_t position, const char* text, uint8_t length) {
    createHDR(buf, model);
    buf.push_back(CMD_LCD);
    buf.push_back(position);
    // Null text counts as empty. Otherwise up to six characters are read by length alone, with no
    // stop at a terminator, so text must hold at least min(length, 6) characters.
    const std::size_t used = text == nullptr ? 0 : std::min<std::size_t>(length, LCD_TEXT);
    // All seven cells are written whatever the length, so that a shorter text also replaces the
    // end of a longer one: three characters are followed by four zeros.
    for (std::size_t i = 0; i < LCD_STRIP_WIDTH; ++i) {
        buf.push_back(i < used ? displayChar(text[i]) : 0x00);
    }
    buf.push_back(SYSEX_END);
}

// Only the low byte of the key is used as the note: 0x0132 lights note 0x32.
void MCMessageFactory::createFunctionKeyState(MidiMessageList& out, uint16_t key, uint8_t state) {
    createLEDMsg(state, static_cast<uint8_t>(key & 0xFF), 0, out);
}

void MCMessageFactory::createChannelChange(MidiMessageList& out, IHUI::HUI_MSG_TYPE type, uint8_t state) {
    // Selects by the button types; the matching _LED types fall to the default and append nothing.
    switch (type) {
        case IHUI::CHANNEL_PREV: createLEDMsg(state, NOTE_CHANNEL_PREV, 0, out); break;
        case IHUI::CHANNEL_NEXT: createLEDMsg(state, NOTE_CHANNEL_NEXT, 0, out); break;
        case IHUI::BANK_PREV: createLEDMsg(state, NOTE_BANK_PREV, 0, out); break;
        case IHUI::BANK_NEXT: createLEDMsg(state, NOTE_BANK_NEXT, 0, out); break;
        default: break;
    }
}

void MCMessageFactory::createVUMode(uint8_t strip, MidiMessageList& out) {
    MidiMessage msg;
    appendSimple(msg, model, {CMD_METER_MODE, strip, 0x05});
    out.push_back(std::move(msg));
}

void MCMessageFactory::createFaderMonitoring(uint8_t strip, MidiMessageList& out, std::string text) {
    // Starts as zeros, so a short text leaves empty cells behind it and the fixed length passed
    // below stays within the array. Longer text is cut to six characters: "Monitoring" shows as
    // "Monito".
    char cells[LCD_TEXT] = {};
    std::copy_n(text.begin(), std::min(text.size(), LCD_TEXT), cells);
    MidiMessage msg;
    createLowerChannelInfo(msg, strip, cells, LCD_TEXT);
    out.push_back(std::move(msg));
}

}  // namespace Qiv
