#pragma once

#include <string>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

class CExtHelper {
public:
    // "HUI" or "Mackie Control", exactly; anything else is PROTO_INVALID.
    static ICExt::ICExtProtocol getProtoFromString(const std::string& text);
    // The LED that belongs to a navigation or function button; UNKNOWN_OPERATION otherwise.
    static IHUI::HUI_MSG_TYPE getLEDFromButton(IHUI::HUI_MSG_TYPE button);
};

}  // namespace Qiv
