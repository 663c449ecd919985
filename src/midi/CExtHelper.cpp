/*
 * Maps protocol names and button codes to enum values without keeping state; unknown input gives a
 * marker value, not an exception.
 */
#include "midi/CExtHelper.h"

namespace Qiv {

ICExt::ICExtProtocol CExtHelper::getProtoFromString(const std::string& text) {
    if (text == "HUI") return ICExt::PROTO_HUI;
    if (text == "Mackie Control") return ICExt::PROTO_MACKIE_CONTROL;
    return ICExt::PROTO_INVALID;
}

IHUI::HUI_MSG_TYPE CExtHelper::getLEDFromButton(IHUI::HUI_MSG_TYPE button) {
    switch (button) {
        case IHUI::CHANNEL_PREV: return IHUI::CHANNEL_PREV_LED;
        case IHUI::CHANNEL_NEXT: return IHUI::CHANNEL_NEXT_LED;
        case IHUI::BANK_PREV: return IHUI::BANK_PREV_LED;
        case IHUI::BANK_NEXT: return IHUI::BANK_NEXT_LED;
        default: break;
    }
    // Needs the eight buttons and their LEDs numbered consecutively in the same order: BUTTON_3 is
    // offset 2 and gives BUTTON_LED_1 + 2.
    if (button >= IHUI::BUTTON_1 && button <= IHUI::BUTTON_8) {
        return static_cast<IHUI::HUI_MSG_TYPE>(IHUI::BUTTON_LED_1 + (button - IHUI::BUTTON_1));
    }
    return IHUI::UNKNOWN_OPERATION;
}

}  // namespace Qiv
