/*
 * Gives the summing unit its parameter ids and its answers to the converter interface, while the
 * scalings and the special mode flag come from the base class. The ids serve both directions, so a
 * changed id alters what is recognised from the unit and what is sent to it.
 */
#pragma once

#include "midi/converters/HUIParamConverterBase.h"

namespace Qiv {

// Summing unit (hardware type 20).
class HUIParamConverterRMirrBox : public HUIParamConverterBase {
public:
    explicit HUIParamConverterRMirrBox(bool selectToUnit) : HUIParamConverterBase(selectToUnit) {}

    bool ZorvParamToHUI(uint8_t paramId, uint16_t value, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) override;
    bool ZorvParamToHUIEvent(uint8_t paramId, uint16_t value, uint16_t previousValue, uint16_t& huiValue,
                             IHUI::HUI_MSG_TYPE& type) override;
    bool HUIParamToZorv(IHUI::HUI_MSG_TYPE type, uint16_t huiValue, uint8_t& paramId, uint16_t& value,
                        bool& isHigh) override;
    bool HUIEventToHUIParam(IHUI::HUI_MSG_TYPE type, uint16_t eventValue, uint16_t currentValue,
                            uint16_t& newValue) override;
    uint8_t getZorvFaderParam() override;
    bool ZorvParamToHUIEvent(uint8_t paramId, IHUI::HUI_MSG_TYPE& buttonType, IHUI::HUI_MSG_TYPE& ledType) override;
    // The control ids 9 to 17 lie below this count, but the meter's id 50 does not, so a walk over
    // ids 0 to 18 never meets the meter.
    uint8_t getNumberOfParams() override { return 19; }
    bool isSolo(uint8_t paramId) override { return paramId == PARAM_SOLO; }
    bool isTrackMode(uint8_t paramId) override { return paramId == PARAM_RECORD; }

    static constexpr uint8_t PARAM_FADER = 9;
    static constexpr uint8_t PARAM_RING = 10;
    static constexpr uint8_t PARAM_SOLO = 11;
    static constexpr uint8_t PARAM_MUTE = 12;
    static constexpr uint8_t PARAM_RECORD = 13;
    // Stands in for PARAM_FADER while specialMode is set; its full scale is 600 instead of 2600.
    static constexpr uint8_t PARAM_FADER_SPECIAL = 14;
    static constexpr uint8_t PARAM_RING_LED_2 = 17;
    static constexpr uint8_t PARAM_METER = 50;
};

}  // namespace Qiv
