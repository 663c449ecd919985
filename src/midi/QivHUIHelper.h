#pragma once

#include <cstdint>
#include <string>

#include "midi/IHUI.h"

namespace Qiv {

// Surface settings kept in the user configuration (the two toggle keys and
// the MIDI-learn status), plus small lookups shared by the surface side.
// Every call asks the configuration afresh, so a key learned on one thread is
// seen by the next read on any other.
class QivHUIHelper {
public:
    enum MIDI_LEARN_STATUS : int32_t {
        LEARN_OFF = 0,
        LEARN_DAW_KEY = 1,   // the next unknown button press becomes the DAW toggle key
        LEARN_TRIM_KEY = 2,  // ... the trim toggle key
    };

    // Strip 0-7 of a global strip index, counted from `first`.
    static uint8_t getChannelFromHUIIndex(uint32_t first, uint32_t index);
    static std::string getOperationName(IHUI::HUI_MSG_TYPE type);

    // Reads a configuration key as a key code (truncated to 16 bits); false,
    // with code 0, when the text holds no number in the 32-bit range.
    static bool getHUIFunctionKey(uint16_t& code, const std::string& key);
    static uint16_t getToggleDawKey();
    static uint16_t getToggleTrimKey();
    static MIDI_LEARN_STATUS getMidiLearnStatus();
    static void setToggleDawKey(uint16_t code);
    static void setToggleTrimKey(uint16_t code);
    static void setMidiLearnStatus(MIDI_LEARN_STATUS status);
    // "OFF", "ZZ PP" for a HUI key (zone, port) or "NN" for a Mackie Control note.
    static std::string getStrHUIFunctionKey(const std::string& key);

private:
    static void writeKey(const std::string& key, int32_t value);
};

}  // namespace Qiv
