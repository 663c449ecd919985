/*
 * Holds the checks that do not depend on the surface protocol: a sysex header test, a strip range
 * check and the sorting of key codes into toggle keys. Learned keys and the learn status sit in
 * QivHUIHelper, so what one classifyKeyPress call stores, later calls compare against.
 */
#include "midi/ICExtParser.h"

#include "core/LoggerFactoryQiv.h"
#include "midi/QivHUIHelper.h"

namespace Qiv {

bool ICExtParser::isSysex(MidiMessage msg) {
    // The size test must come first: it keeps a short message from being indexed past its end.
    return msg.size() >= 4 && msg[0] == 0xF0 && msg[1] == 0x00 && msg[2] == 0x00 && msg[3] == 0x66;
}

bool ICExtParser::stripOfSurface(uint8_t strip, const char* what) {
    if (strip < 8) return true;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
               what << " for strip " << static_cast<int>(strip) << " maps to no unit: a surface has strips 0-7.");
    return false;
}

IHUI::HUI_MSG_TYPE ICExtParser::classifyKeyPress(uint16_t keyCode) {
    // Learning comes before matching, so a press being learned is stored, even code 0, and does
    // not act as a toggle as well.
    switch (QivHUIHelper::getMidiLearnStatus()) {
        case QivHUIHelper::LEARN_TRIM_KEY:
            QivHUIHelper::setToggleTrimKey(keyCode);
            return IHUI::UNKNOWN_OPERATION;
        case QivHUIHelper::LEARN_DAW_KEY:
            QivHUIHelper::setToggleDawKey(keyCode);
            return IHUI::UNKNOWN_OPERATION;
        default:
            break;
    }
    // 0 is "no key": an unset toggle key matches nothing.
    if (keyCode == 0) return IHUI::UNKNOWN_OPERATION;
    // The DAW key is tested first: a code learned for both toggles reports TOGGLE_DAW_BUTTON.
    if (keyCode == QivHUIHelper::getToggleDawKey()) return IHUI::TOGGLE_DAW_BUTTON;
    if (keyCode == QivHUIHelper::getToggleTrimKey()) return IHUI::TOGGLE_TRIM_BUTTON;
    return IHUI::UNKNOWN_OPERATION;
}

}  // namespace Qiv
