/*
 * Converts between configuration text and the numbers a surface uses: key codes, the learn status
 * and their display form. The getters all go through getHUIFunctionKey, which fetches the text,
 * checks that it starts with a number and cuts it to 16 bits; the setters all go through writeKey,
 * which stores plain decimal. Configuration failures are logged here and not thrown on, so a
 * getter answers 0 and a setter returns as usual. The remaining functions are pure lookups on
 * their arguments.
 */
#include "midi/QivHUIHelper.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>

#include "core/LoggerFactoryQiv.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace Qiv {

namespace {

// The number at the start of the text, read as atoi would, or none when the
// text starts with no digits or the number leaves the 32-bit range.
std::optional<int32_t> leadingKeyNumber(const std::string& text) {
    // Only the shape is checked here: blanks, at most one sign, then a digit. " -12x" passes on to
    // leadingNumber, while "", "abc" and "+-5" give none. The casts to unsigned char are needed
    // because isspace and isdigit are undefined for negative char values.
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    return ConfigReader::leadingNumber(text);
}

}  // namespace

uint8_t QivHUIHelper::getChannelFromHUIIndex(uint32_t first, uint32_t index) {
    // An index below first is used as it is, since the unsigned subtraction would wrap. With first
    // 4, index 13 gives 9 & 7 = 1, and index 3 stays 3 where wrapping would have made it 7.
    return static_cast<uint8_t>((index >= first ? index - first : index) & 7);
}

std::string QivHUIHelper::getOperationName(IHUI::HUI_MSG_TYPE type) {
    switch (type) {
        case IHUI::PING_SERVER: return "PING_SERVER";
        case IHUI::PING_CLIENT: return "PING_CLIENT";
        case IHUI::HUI_ZONE: return "HUI_ZONE";
        case IHUI::FADER_TOUCH: return "FADER_TOUCH";
        case IHUI::FADER_RELEASE: return "FADER_RELEASE";
        case IHUI::FADER_MOVE: return "FADER_MOVE";
        case IHUI::CHANNEL_PREV: return "CHANNEL_PREV";
        case IHUI::CHANNEL_NEXT: return "CHANNEL_NEXT";
        case IHUI::BANK_PREV: return "BANK_PREV";
        case IHUI::BANK_NEXT: return "BANK_NEXT";
        case IHUI::SOLO_LED: return "SOLO_LED";
        case IHUI::SOLO_BUTTON: return "SOLO_BUTTON";
        case IHUI::MUTE_LED: return "MUTE_LED";
        case IHUI::MUTE_BUTTON: return "MUTE_BUTTON";
        case IHUI::ENCODER_PUSH: return "ENCODER_PUSH";
        case IHUI::ENCODER_MOVE: return "ENCODER_MOVE";
        case IHUI::ENCODER_LED: return "ENCODER_LED";
        case IHUI::ENCODER_PUSH_2: return "ENCODER_PUSH_2";
        case IHUI::ENCODER_LED_2: return "ENCODER_LED_2";
        case IHUI::RECORD_BUTTON: return "RECORD_BUTTON";
        case IHUI::RECORD_LED: return "RECORD_LED";
        case IHUI::SELECT_BUTTON: return "SELECT_BUTTON";
        case IHUI::SELECT_LED: return "SELECT_LED";
        case IHUI::VU_METER: return "VU_METER";
        case IHUI::SYSEX_CHANNEL_INFO: return "SYSEX_CHANNEL_INFO";
        case IHUI::BUTTON_UNKNOWN: return "BUTTON_UNKNOWN";
        case IHUI::BUTTON_LED_UNKNOWN: return "BUTTON_LED_UNKNOWN";
        case IHUI::SYSEX_HOST_CONNECTION_QUERY: return "SYSEX_HOST_CONNECTION_QUERY";
        case IHUI::SYSEX_HOST_CONNECTION_CONFIRM: return "SYSEX_HOST_CONNECTION_CONFIRM";
        case IHUI::SYSEX_HOST_CONNECTION_ERROR: return "SYSEX_HOST_CONNECTION_ERROR";
        default: break;
    }
    // Relies on BUTTON_1 to BUTTON_8 being consecutive in the enum: BUTTON_3 is 2 past the first,
    // so 2 + 1 puts the 3 back into the name.
    if (type >= IHUI::BUTTON_1 && type <= IHUI::BUTTON_8) {
        return "BUTTON_" + std::to_string(type - IHUI::BUTTON_1 + 1);
    }
    return "UNKNOWN HUI OPERATION";
}

bool QivHUIHelper::getHUIFunctionKey(uint16_t& code, const std::string& key) {
    // Cleared before anything can fail, because several callers ignore the result and use the code
    // alone.
    code = 0;
    std::string text;
    try {
        text = ConfigReader::GetInstance()->getStringValue(key, true, ConfigReader::USER_VAULT);
    } catch (const std::exception& e) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "Cannot read " << key << ": " << e.what());
        return false;
    }
    const std::optional<int32_t> number = leadingKeyNumber(text);
    if (!number) return false;
    // The cast keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
    code = static_cast<uint16_t>(*number);
    return true;
}

// A failed read and a stored 0 both come back as 0, so 0 means that no key is set.
uint16_t QivHUIHelper::getToggleDawKey() {
    uint16_t code = 0;
    getHUIFunctionKey(code, ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_MIDI);
    return code;
}

uint16_t QivHUIHelper::getToggleTrimKey() {
    uint16_t code = 0;
    getHUIFunctionKey(code, ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC);
    return code;
}

QivHUIHelper::MIDI_LEARN_STATUS QivHUIHelper::getMidiLearnStatus() {
    uint16_t code = 0;
    getHUIFunctionKey(code, ConfigReader::XML_PATHS::HUI_SERVER_MIDI_LEARN);
    // When no number can be read the code is still 0, which is LEARN_OFF.
    return static_cast<MIDI_LEARN_STATUS>(code);
}

void QivHUIHelper::setToggleDawKey(uint16_t code) { writeKey(ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_MIDI, code); }

void QivHUIHelper::setToggleTrimKey(uint16_t code) {
    writeKey(ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC, code);
}

void QivHUIHelper::setMidiLearnStatus(MIDI_LEARN_STATUS status) {
    writeKey(ConfigReader::XML_PATHS::HUI_SERVER_MIDI_LEARN, status);
}

std::string QivHUIHelper::getStrHUIFunctionKey(const std::string& key) {
    uint16_t code = 0;
    getHUIFunctionKey(code, key);
    if (code == 0) return "OFF";
    char text[8];
    // The high byte is the zone and the low byte the port, as the parser packs them: 0x0105 prints
    // as "01 05", 0x36 as "36". The longest text is five characters plus the terminator, which
    // fits the buffer.
    if (code >= 256) {
        std::snprintf(text, sizeof(text), "%02X %02X", code >> 8, code & 0xFF);
    } else {
        std::snprintf(text, sizeof(text), "%02X", code);
    }
    return text;
}

// Decimal text is what leadingKeyNumber can read back. A refused write and a thrown exception both
// end in the log only, so the caller can't tell that the old value may still be in place.
void QivHUIHelper::writeKey(const std::string& key, int32_t value) {
    try {
        if (!ConfigReader::GetInstance()->setStringValue(key, std::to_string(value), ConfigReader::USER_VAULT)) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL, "Cannot write " << key);
        }
    } catch (const std::exception& e) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL, "Cannot write " << key << ": " << e.what());
    }
}

}  // namespace Qiv
