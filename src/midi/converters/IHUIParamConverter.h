#pragma once

#include <cstdint>
#include <string>

#include "midi/IHUI.h"

namespace Qiv {

// Translates between the parameters of one unit model and the values of a
// surface channel strip, both ways.
class IHUIParamConverter {
public:
    virtual ~IHUIParamConverter() = default;

    // Unit parameter value to surface value.
    virtual bool ZorvParamToHUI(uint8_t paramId, uint16_t value, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) = 0;
    // The surface button a changed parameter stands for; true only when the value changed.
    virtual bool ZorvParamToHUIEvent(uint8_t paramId, uint16_t value, uint16_t previousValue, uint16_t& huiValue,
                                     IHUI::HUI_MSG_TYPE& type) = 0;
    virtual bool ZorvEventToHUI(uint8_t paramId, uint16_t event, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& type) = 0;
    // Surface value to unit parameter value; isHigh tells a 16-bit parameter value.
    virtual bool HUIParamToZorv(IHUI::HUI_MSG_TYPE type, uint16_t huiValue, uint8_t& paramId, uint16_t& value,
                                bool& isHigh) = 0;
    // Encoder push or turn to a new ring value.
    virtual bool HUIEventToHUIParam(IHUI::HUI_MSG_TYPE type, uint16_t eventValue, uint16_t currentValue,
                                    uint16_t& newValue) = 0;
    // The unit parameter the fader drives in the current mode.
    virtual uint8_t getZorvFaderParam() = 0;
    // Button and LED type of a toggling parameter.
    virtual bool ZorvParamToHUIEvent(uint8_t paramId, IHUI::HUI_MSG_TYPE& buttonType, IHUI::HUI_MSG_TYPE& ledType) = 0;
    // A fader value as display text.
    virtual std::string ZorvValueToHumanValue(uint8_t paramId, uint16_t value) = 0;
    virtual uint8_t getNumberOfParams() = 0;
    // Fader special (trim) mode.
    virtual void setFaderSpecialMode(bool mode) = 0;
    virtual bool isSolo(uint8_t paramId) = 0;
    virtual bool isTrackMode(uint8_t paramId) = 0;
    virtual bool getSoloValue(uint16_t value) = 0;
};

}  // namespace Qiv
