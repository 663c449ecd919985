#pragma once

#include <cstdint>

#include "midi/IHUI.h"

namespace Qiv {

// What a DAW last drew on a surface, for whoever maps strips onto units.
class IHUIStateKeeper {
public:
    virtual ~IHUIStateKeeper() = default;
    // The value recorded for the type on strip index & 7; 0 when none.
    virtual uint16_t getValue(IHUI::HUI_MSG_TYPE type, uint32_t index) = 0;
};

}  // namespace Qiv
