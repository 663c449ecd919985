#pragma once

#include <cstdint>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

class IHUIUpdater;
class IQivHUIDevice;

// Fader messages of a surface: touch, release, and moves assembled into
// 14-bit values, handed to the engine as strip events. Keeps no state of its
// own: the bookkeeping lives in the device the message came from.
class QivHUIMsgProcessor {
public:
    virtual ~QivHUIMsgProcessor() = default;

    // True when the message was a fader message and has been dealt with.
    // bankStart is the engine's current bank start.
    virtual bool parseMsg(uint32_t bankStart, MidiMessage* msg, IHUI::HUI_MSG_TYPE type, IQivHUIDevice* device,
                          IHUIUpdater* updater);
    // One strip event to the engine.
    virtual void pushHUIMsg(IHUIUpdater* updater, uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type);
};

}  // namespace Qiv
