/*
 * Gives the automation-level unit its own parameter ids behind the same interface as the summing
 * unit, with the scalings and the special mode flag taken from the base class. The ids differ
 * between the two models, so an id means nothing without its converter: 2 is solo here, 11 is solo
 * there.
 */
#pragma once

#include "midi/converters/HUIParamConverterBase.h"

namespace Qiv {

// Automation-level unit (hardware type 11). Its ring shows three states
// (0, 128, 255) and its select button drives a unit parameter only when the
// converter is built with selectToUnit.
class HUIParamConverterRUlvex : public HUIParamConverterBase {
public:
    explicit HUIParamConverterRUlvex(bool selectToUnit) : HUIParamConverterBase(selectToUnit) {}

    bool ZorvParamToHUI(uint8_t paramId, uint16_t value, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) override;
    bool ZorvParamToHUIEvent(uint8_t paramId, uint16_t value, uint16_t previousValue, uint16_t& huiValue,
                             IHUI::HUI_MSG_TYPE& type) override;
    bool HUIParamToZorv(IHUI::HUI_MSG_TYPE type, uint16_t huiValue, uint8_t& paramId, uint16_t& value,
                        bool& isHigh) override;
    bool HUIEventToHUIParam(IHUI::HUI_MSG_TYPE type, uint16_t eventValue, uint16_t currentValue,
                            uint16_t& newValue) override;
    uint8_t getZorvFaderParam() override;
    bool ZorvParamToHUIEvent(uint8_t paramId, IHUI::HUI_MSG_TYPE& buttonType, IHUI::HUI_MSG_TYPE& ledType) override;
    // Covers the control ids 0 to 7; the meter's id 51 lies outside, so a walk up to this count
    // does not reach it.
    uint8_t getNumberOfParams() override { return 10; }
    bool isSolo(uint8_t paramId) override { return paramId == PARAM_SOLO; }
    // False even for PARAM_RECORD, whereas the summing unit reports its record parameter as track
    // mode.
    bool isTrackMode(uint8_t) override { return false; }

    static constexpr uint8_t PARAM_FADER = 0;
    static constexpr uint8_t PARAM_RING = 1;
    static constexpr uint8_t PARAM_SOLO = 2;
    static constexpr uint8_t PARAM_MUTE = 3;
    static constexpr uint8_t PARAM_SELECT = 4;
    static constexpr uint8_t PARAM_RECORD = 5;
    static constexpr uint8_t PARAM_FADER_SPECIAL = 7;
    static constexpr uint8_t PARAM_METER = 51;
};

}  // namespace Qiv
