/*
 * Translates between the summing unit's parameters and the surface's message types, both ways,
 * through switches on the parameter id or the message type. Fader, ring and meter scaling is left
 * to the base class helpers, and the inherited specialMode flag decides which of the two fader
 * parameters is live. A false result means that the input has no mapping here or, in the event
 * form, that nothing changed; callers must test it before they use the output arguments.
 */
#include "midi/converters/HUIParamConverterRMirrBox.h"

namespace Qiv {

namespace {

constexpr uint16_t RECORD_ON = 2;
constexpr uint16_t RING_STEP = 8;
constexpr uint16_t RING_FULL = 255;
constexpr uint16_t TURN_NONE = 64;  // encoder delta byte: above turns right, below left

}  // namespace

bool HUIParamConverterRMirrBox::ZorvParamToHUI(uint8_t paramId, uint16_t value, uint16_t& huiValue,
                                               IHUI::HUI_MSG_TYPE& type) {
    switch (paramId) {
        case PARAM_FADER:
        case PARAM_FADER_SPECIAL:
            // Just one fader parameter is live at a time: in special mode id 14 passes and id 9 is
            // refused, otherwise the reverse. Without this test a value on the other scale would
            // move the fader.
            if ((paramId == PARAM_FADER_SPECIAL) != specialMode) return false;
            type = IHUI::FADER_MOVE;
            huiValue = faderToSurface(value, specialMode);
            return true;
        case PARAM_RING:
            type = IHUI::ENCODER_LED;
            huiValue = ringToSurface(value);
            return true;
        case PARAM_SOLO:
            type = IHUI::SOLO_LED;
            huiValue = value;
            return true;
        case PARAM_MUTE:
            type = IHUI::MUTE_LED;
            huiValue = value;
            return true;
        case PARAM_RECORD:
            type = IHUI::RECORD_LED;
            // Only 2 lights the LED; a unit value of 1 gives 0, just as 0 does.
            huiValue = value == RECORD_ON ? 1 : 0;
            return true;
        case PARAM_RING_LED_2:
            type = IHUI::ENCODER_LED_2;
            huiValue = value;
            return true;
        case PARAM_METER:
            type = IHUI::VU_METER;
            huiValue = meterToSurface(value);
            return true;
        default:
            return false;
    }
}

bool HUIParamConverterRMirrBox::ZorvParamToHUIEvent(uint8_t paramId, uint16_t value, uint16_t previousValue,
                                                    uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) {
    switch (paramId) {
        case PARAM_RING: type = IHUI::ENCODER_LED; break;
        case PARAM_SOLO: type = IHUI::SOLO_BUTTON; break;
        case PARAM_MUTE: type = IHUI::MUTE_BUTTON; break;
        default: return false;
    }
    // By now type is already written, so a caller must go by the result and not by type to see
    // whether there is an event.
    if (value == previousValue) return false;
    huiValue = value;
    return true;
}

bool HUIParamConverterRMirrBox::HUIParamToZorv(IHUI::HUI_MSG_TYPE type, uint16_t huiValue, uint8_t& paramId,
                                               uint16_t& value, bool& isHigh) {
    isHigh = false;
    switch (type) {
        case IHUI::FADER_MOVE:
            paramId = specialMode ? PARAM_FADER_SPECIAL : PARAM_FADER;
            value = faderToUnit(huiValue, specialMode);
            // Only the fader value is flagged as 16-bit; the other cases keep the false set at the
            // top.
            isHigh = true;
            return true;
        case IHUI::ENCODER_LED:
            paramId = PARAM_RING;
            value = ringToUnit(huiValue);
            return true;
        case IHUI::SOLO_LED:
            paramId = PARAM_SOLO;
            value = huiValue != 0 ? 1 : 0;
            return true;
        case IHUI::MUTE_LED:
            paramId = PARAM_MUTE;
            value = huiValue != 0 ? 1 : 0;
            return true;
        case IHUI::RECORD_LED:
            paramId = PARAM_RECORD;
            value = huiValue != 0 ? RECORD_ON : 0;
            return true;
        case IHUI::ENCODER_LED_2:
            paramId = PARAM_RING_LED_2;
            value = huiValue != 0 ? 1 : 0;
            return true;
        default:
            return false;
    }
}

bool HUIParamConverterRMirrBox::HUIEventToHUIParam(IHUI::HUI_MSG_TYPE type, uint16_t eventValue,
                                                   uint16_t currentValue, uint16_t& newValue) {
    if (type != IHUI::ENCODER_MOVE) return false;
    // Just the side of 64 counts, not the distance: 65 and 100 both step up by 8.
    if (eventValue > TURN_NONE) {
        // The limit is tested before adding: 246 becomes 254, while 247 and above become 255.
        newValue = currentValue >= RING_FULL - RING_STEP ? RING_FULL : currentValue + RING_STEP;
    } else if (eventValue < TURN_NONE) {
        // Tested before subtracting, because the unsigned result would wrap below zero: 5 becomes
        // 0, 20 becomes 12.
        newValue = currentValue < RING_STEP ? 0 : currentValue - RING_STEP;
    } else {
        // A delta of exactly 64 keeps the value but still counts as handled, so the result is
        // true.
        newValue = currentValue;
    }
    return true;
}

uint8_t HUIParamConverterRMirrBox::getZorvFaderParam() { return specialMode ? PARAM_FADER_SPECIAL : PARAM_FADER; }

bool HUIParamConverterRMirrBox::ZorvParamToHUIEvent(uint8_t paramId, IHUI::HUI_MSG_TYPE& buttonType,
                                                    IHUI::HUI_MSG_TYPE& ledType) {
    switch (paramId) {
        case PARAM_SOLO:
            buttonType = IHUI::SOLO_BUTTON;
            ledType = IHUI::SOLO_LED;
            return true;
        case PARAM_MUTE:
            buttonType = IHUI::MUTE_BUTTON;
            ledType = IHUI::MUTE_LED;
            return true;
        default:
            return false;
    }
}

}  // namespace Qiv
