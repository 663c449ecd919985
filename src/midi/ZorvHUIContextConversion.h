#pragma once

// Steps of the unit-to-surface conversion that the unit messages and the
// snapshots share.

#include <cstdint>

#include "midi/IHUI.h"

namespace Qiv {

class IHUIParamConverter;
class IHUIStateKeeper;

namespace ContextConversion {

// The device index of a message that names no single strip.
inline constexpr uint32_t NO_DEVICE = 0xFFFFFFFF;

enum class EventAttempt {
    NONE,        // not a toggling parameter, or no DAW state to compare with
    SAME_VALUE,  // the DAW shows that value already
    BUILT,       // a button press toggles the DAW to the unit's value
    NOT_BUILT,   // the converter has no button for that change
};

// A toggling parameter reaches a DAW as a button press when the DAW's LED
// differs from the unit's value (the DAW owns the state and toggles it).
EventAttempt tryEvent(IHUIParamConverter& converter, uint8_t paramId, uint16_t value, uint32_t offset,
                      IHUIStateKeeper* keeper, uint16_t& huiValue, IHUI::HUI_MSG_TYPE& huiType);

}  // namespace ContextConversion
}  // namespace Qiv
