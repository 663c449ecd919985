#pragma once

#include <cstdint>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

// The engine as the surface processors see it: where strip events and raw
// messages to forward are queued.
class IHUIUpdater {
public:
    virtual ~IHUIUpdater() = default;
    // One strip event; index is the global strip index.
    virtual void pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                            bool forwardDirectly) = 0;
    // Raw bytes for the DAW device (toDAW) or the controller device of a pair.
    virtual void pushHUIDirectMsg(MidiMessage& msg, unsigned short pairIndex, bool toDAW) = 0;
    // The global strip index shown on strip 0 of the first device.
    virtual unsigned getGlobalIndex() = 0;
};

}  // namespace Qiv
