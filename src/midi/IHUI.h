/*
 * Gives each kind of surface event or state one explicit number, wrapped in a class so that the
 * names are written as IHUI::NAME.
 */
#pragma once

#include <cstdint>

namespace Qiv {

// Protocol-neutral kinds of surface events and states. Both parsers classify
// into these numbers and everything above the wire is written against them.
class IHUI {
public:
    // The enum is unscoped: a value turns into an integer without a cast, while an integer needs a
    // cast to become one. The values are written out, so a new entry does not shift the others;
    // 14, 43, 46, 54 and 61 are unassigned.
    enum HUI_MSG_TYPE : int32_t {
        PING_SERVER = 0,
        PING_CLIENT = 1,
        HUI_ZONE = 2,
        FADER_TOUCH = 3,
        FADER_RELEASE = 4,
        FADER_MOVE = 5,
        CHANNEL_PREV = 6,
        CHANNEL_NEXT = 7,
        BANK_PREV = 8,
        BANK_NEXT = 9,
        SOLO_LED = 10,
        SOLO_BUTTON = 11,
        MUTE_LED = 12,
        MUTE_BUTTON = 13,
        ENCODER_PUSH_LED = 15,
        ENCODER_PUSH = 16,
        ENCODER_MOVE = 17,
        ENCODER_LED = 18,
        ENCODER_PUSH_2 = 19,
        ENCODER_LED_2 = 20,
        RECORD_BUTTON = 21,
        RECORD_LED = 22,
        SELECT_BUTTON = 23,
        SELECT_LED = 24,
        // The eight buttons and their LEDs are two unbroken runs in the same order, 25-32 and
        // 33-40, so a button and its LED differ by 8: BUTTON_3 is 27, BUTTON_LED_3 is 35.
        BUTTON_1 = 25,
        BUTTON_2 = 26,
        BUTTON_3 = 27,
        BUTTON_4 = 28,
        BUTTON_5 = 29,
        BUTTON_6 = 30,
        BUTTON_7 = 31,
        BUTTON_8 = 32,
        BUTTON_LED_1 = 33,
        BUTTON_LED_2 = 34,
        BUTTON_LED_3 = 35,
        BUTTON_LED_4 = 36,
        BUTTON_LED_5 = 37,
        BUTTON_LED_6 = 38,
        BUTTON_LED_7 = 39,
        BUTTON_LED_8 = 40,
        TOGGLE_DAW_BUTTON = 41,
        TOGGLE_DAW_BUTTON_PREV = 42,
        TOGGLE_TRIM_BUTTON = 44,
        TOGGLE_TRIM_BUTTON_PREV = 45,
        VU_METER = 47,
        SYSEX_CHANNEL_INFO = 48,
        SYSEX_LARGE_DISPLAY = 49,
        SYSEX_TIME_CODE = 50,
        SYSEX_UNKNOWN = 51,
        BUTTON_UNKNOWN = 52,
        BUTTON_LED_UNKNOWN = 53,
        INSERT_LED = 55,
        SYSEX_HOST_CONNECTION_QUERY = 56,
        SYSEX_HOST_CONNECTION_CONFIRM = 57,
        SYSEX_HOST_CONNECTION_REPLY = 58,
        SYSEX_HOST_CONNECTION_ERROR = 59,
        SYSEX_GO_OFFLINE = 60,
        CHANNEL_PREV_LED = 62,
        CHANNEL_NEXT_LED = 63,
        BANK_PREV_LED = 64,
        BANK_NEXT_LED = 65,
        // Not classified; also "no key assigned".
        UNKNOWN_OPERATION = 66,
    };
};

}  // namespace Qiv
