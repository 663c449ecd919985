#pragma once

#include "midi/converters/IHUIParamConverter.h"

namespace Qiv {

// What both unit models share: the fader, meter and ring scalings, the fader's
// display text and the two flags.
class HUIParamConverterBase : public IHUIParamConverter {
public:
    bool ZorvEventToHUI(uint8_t paramId, uint16_t event, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) override;
    std::string ZorvValueToHumanValue(uint8_t paramId, uint16_t value) override;
    void setFaderSpecialMode(bool mode) override;
    bool getSoloValue(uint16_t value) override;

    // Full scales of the two sides.
    static constexpr uint16_t SURFACE_FADER_FULL = 16300;
    static constexpr uint16_t UNIT_FADER_FULL = 2600;
    static constexpr uint16_t UNIT_FADER_FULL_SPECIAL = 600;

    static uint16_t faderToSurface(uint16_t value, bool special);
    static uint16_t faderToUnit(uint16_t huiValue, bool special);
    static uint16_t meterToSurface(uint16_t value);
    static uint16_t ringToSurface(uint16_t value);
    static uint16_t ringToUnit(uint16_t huiValue);

protected:
    explicit HUIParamConverterBase(bool selectToUnit) : selectToUnit(selectToUnit) {}

    const bool selectToUnit;
    bool specialMode{false};
};

}  // namespace Qiv
