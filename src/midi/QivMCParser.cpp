/*
 * Sorts Mackie Control messages into operations by status byte, then by note, controller or sysex
 * command. getMsgType comes first: besides naming the operation it stores the strip in the
 * device's currentZone, and for a connection query the handshake data too. The parse methods then
 * take values out of a message already classified, and they look only at its bytes, not at the
 * device. Notes mean different things by direction, which is why fromDaw is passed down to
 * classifyNote.
 */
#include "midi/QivMCParser.h"

#include "core/LoggerFactoryQiv.h"
#include "midi/IQivHUIDevice.h"
#include "midi/MCMessageFactory.h"

namespace Qiv {

namespace {

// The one velocity taken as a press; 0x01 or 0x40 is not.
constexpr uint8_t PRESSED = 0x7F;
constexpr std::size_t SERIAL_SIZE = 7;
constexpr std::size_t CHALLENGE_SIZE = 4;
// Header, command, serial, challenge, F7.
constexpr std::size_t HOST_CONNECTION_QUERY_SIZE = 6 + SERIAL_SIZE + CHALLENGE_SIZE + 1;

void logInfo(const std::string& text) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL, text);
}

}  // namespace

// Changes the device as well as returning a type, so classifying a second message overwrites the
// strip of the first. Whoever needs the strip has to read currentZone before the next call. A null
// or empty message gives UNKNOWN_OPERATION and leaves the device alone.
IHUI::HUI_MSG_TYPE QivMCParser::getMsgType(const MidiMessage* msg, IQivHUIDevice* device, bool fromDaw) {
    if (msg == nullptr || device == nullptr || msg->empty()) return IHUI::UNKNOWN_OPERATION;
    const MidiMessage& m = *msg;
    const uint8_t status = m[0];
    if (status == 0x90) return classifyNote(m, *device, fromDaw);
    if (status == 0xB0) {
        if (m.size() < 2) return IHUI::UNKNOWN_OPERATION;
        // The low half of the controller number is the strip and the high half the kind: B0 12 01
        // stores 2 and gives ENCODER_MOVE, B0 32 06 stores 2 and gives ENCODER_LED. The zone can
        // be as high as 15 here and is stored even when the kind turns out to be unknown.
        device->currentZone = m[1] & 0x0F;
        switch (m[1] & 0xF0) {
            case 0x30: return IHUI::ENCODER_LED;
            case 0x10: return IHUI::ENCODER_MOVE;
            default: return IHUI::UNKNOWN_OPERATION;
        }
    }
    // Leaves currentZone alone, so it still holds the strip of an earlier message.
    if (status == 0xD0) return IHUI::VU_METER;
    // Each strip's fader has its own MIDI channel: E3 is strip 3. E8 and above end up as
    // UNKNOWN_OPERATION.
    if (status >= 0xE0 && status <= 0xE7) {
        device->currentZone = status & 0x0F;
        return IHUI::FADER_MOVE;
    }
    if (status == 0xF0) return classifySysex(m, *device);
    return IHUI::UNKNOWN_OPERATION;
}

// Works through the note ranges in an order that matters: touch notes and the bank and channel
// keys are picked out first, then the four rows of strip buttons, then the encoder switches, and
// what is left is a general key or LED. Bank, channel and general keys belong to no strip and
// leave currentZone unchanged.
IHUI::HUI_MSG_TYPE QivMCParser::classifyNote(const MidiMessage& m, IQivHUIDevice& device, bool fromDaw) {
    if (m.size() < 3) return IHUI::UNKNOWN_OPERATION;
    const uint8_t note = m[1];
    const uint8_t velocity = m[2];
    if (note >= MCMessageFactory::NOTE_FADER_TOUCH && note <= MCMessageFactory::NOTE_FADER_TOUCH + 7) {
        device.currentZone = note - MCMessageFactory::NOTE_FADER_TOUCH;
        return velocity == 0 ? IHUI::FADER_RELEASE : IHUI::FADER_TOUCH;
    }
    // Velocity is not looked at, so press and release give the same operation; isButtonPressed
    // tells them apart.
    switch (note) {
        case MCMessageFactory::NOTE_BANK_PREV: return IHUI::BANK_PREV;
        case MCMessageFactory::NOTE_BANK_NEXT: return IHUI::BANK_NEXT;
        case MCMessageFactory::NOTE_CHANNEL_PREV: return IHUI::CHANNEL_PREV;
        case MCMessageFactory::NOTE_CHANNEL_NEXT: return IHUI::CHANNEL_NEXT;
        default: break;
    }
    if (note < MCMessageFactory::NOTE_VPOT_SWITCH) {
        // A controller sends a press as 7F; a DAW sends LED states.
        if (!fromDaw && velocity != PRESSED) return IHUI::UNKNOWN_OPERATION;
        // Rows of eight notes: the low three bits are the strip, the next two the row. Note 0x12
        // gives strip 2 in row 0x10.
        device.currentZone = note & 7;
        switch (note & 0x18) {
            case MCMessageFactory::NOTE_RECORD: return fromDaw ? IHUI::RECORD_LED : IHUI::RECORD_BUTTON;
            case MCMessageFactory::NOTE_SOLO: return fromDaw ? IHUI::SOLO_LED : IHUI::SOLO_BUTTON;
            case MCMessageFactory::NOTE_MUTE: return fromDaw ? IHUI::MUTE_LED : IHUI::MUTE_BUTTON;
            default: return fromDaw ? IHUI::SELECT_LED : IHUI::SELECT_BUTTON;
        }
    }
    // Lower notes have already returned, so the upper bound is enough.
    if (note <= MCMessageFactory::NOTE_VPOT_SWITCH + 7) {
        if (velocity != PRESSED) return IHUI::UNKNOWN_OPERATION;
        device.currentZone = note - MCMessageFactory::NOTE_VPOT_SWITCH;
        return IHUI::ENCODER_PUSH;
    }
    // A DAW's note is an LED state: only a controller's press is learned or taken as a key.
    if (fromDaw) return IHUI::BUTTON_LED_UNKNOWN;
    if (velocity == PRESSED) return classifyKeyPress(note);
    return IHUI::UNKNOWN_OPERATION;
}

IHUI::HUI_MSG_TYPE QivMCParser::classifySysex(const MidiMessage& m, IQivHUIDevice& device) {
    // Six bytes are F0, the 00 00 66 manufacturer id, the device type and the command, so m[5] can
    // be read below. A message for another device type is ignored.
    if (m.size() < 6 || m[1] != 0x00 || m[2] != 0x00 || m[3] != 0x66 || m[4] != device.getMCType()) {
        return IHUI::UNKNOWN_OPERATION;
    }
    const uint8_t command = m[5];
    switch (command) {
        case MCMessageFactory::CMD_DEVICE_QUERY:
            logInfo("FROM HOST - DEVICE QUERY / Not handled.");
            return IHUI::UNKNOWN_OPERATION;
        case MCMessageFactory::CMD_HOST_CONNECTION_QUERY: {
            // 18 bytes in all: the serial is bytes 6 to 12, the challenge 13 to 16. A shorter
            // query is dropped before anything is stored, since the iterators below would run past
            // its end.
            if (m.size() < HOST_CONNECTION_QUERY_SIZE) return IHUI::UNKNOWN_OPERATION;
            const auto serial = m.begin() + 6;
            const auto challenge = serial + SERIAL_SIZE;
            device.setMCConnectionData(MidiMessage(serial, challenge),
                                       MidiMessage(challenge, challenge + CHALLENGE_SIZE));
            return IHUI::SYSEX_HOST_CONNECTION_QUERY;
        }
        case MCMessageFactory::CMD_HOST_CONNECTION_REPLY: return IHUI::SYSEX_HOST_CONNECTION_REPLY;
        case MCMessageFactory::CMD_HOST_CONNECTION_CONFIRM: return IHUI::SYSEX_HOST_CONNECTION_CONFIRM;
        case MCMessageFactory::CMD_HOST_CONNECTION_ERROR: return IHUI::SYSEX_HOST_CONNECTION_ERROR;
        case MCMessageFactory::CMD_GO_OFFLINE:
            logInfo("FROM HOST - DEVICE GO OFFLINE");
            return IHUI::SYSEX_GO_OFFLINE;
        case MCMessageFactory::CMD_LCD:
            logInfo("LCD info received.");
            return IHUI::SYSEX_CHANNEL_INFO;
        case MCMessageFactory::CMD_RESET_FADERS:
            logInfo("Faders reset received.");
            return IHUI::UNKNOWN_OPERATION;
        case MCMessageFactory::CMD_RESET_LEDS:
            logInfo("LEDS reset received.");
            return IHUI::UNKNOWN_OPERATION;
        case MCMessageFactory::CMD_RESET:
            logInfo("Reset received.");
            return IHUI::UNKNOWN_OPERATION;
        default:
            // The command is logged in decimal: 0x20 appears as 32.
            logInfo("UNKNOWN MESSAGE: " + std::to_string(command));
            return IHUI::UNKNOWN_OPERATION;
    }
}

// Leaves all three outputs as the caller set them, so they must not be read after this returns
// true.
bool QivMCParser::parseFaderMove(const MidiMessage*, bool&, uint8_t&, uint8_t&) {
    // The strip is the device's current zone and the value the message bytes.
    return true;
}

bool QivMCParser::parseEncoderMove(const MidiMessage* msg, uint8_t& strip, uint8_t& value) {
    if (msg == nullptr || msg->size() < 3) return false;
    // The strip is checked before either output is written, so a refused message changes neither.
    if (!stripOfSurface((*msg)[1] & 0x0F, "Encoder move")) return false;
    strip = (*msg)[1] & 0x0F;
    // Bit 6 set turns left.
    value = ((*msg)[2] & 0x40) != 0 ? 0x00 : 0xFF;
    return true;
}

// Gives the column only: notes 0x02 and 0x0A both yield index 2. Which row of LEDs is meant comes
// from getMsgType. The state is the velocity as sent.
bool QivMCParser::parseLEDNotification(const MidiMessage* msg, uint8_t& index, uint8_t& state) {
    if (msg == nullptr || msg->size() < 3) return false;
    const uint8_t note = (*msg)[1];
    if (note >= MCMessageFactory::NOTE_VPOT_SWITCH) return false;
    state = (*msg)[2];
    index = note & 7;
    return true;
}

bool QivMCParser::parseVPOTLedSate(const MidiMessage* msg, uint8_t& strip, uint8_t& value) {
    if (msg == nullptr || msg->size() < 3) return false;
    if (!stripOfSurface((*msg)[1] & 0x0F, "Encoder ring")) return false;
    strip = (*msg)[1] & 0x0F;
    // Bit 6 is dropped: 0x46 gives 0x06.
    value = (*msg)[2] & 0x3F;
    return true;
}

bool QivMCParser::isButtonPressed(const MidiMessage* msg) {
    return msg != nullptr && msg->size() >= 3 && (*msg)[2] == PRESSED;
}

}  // namespace Qiv
