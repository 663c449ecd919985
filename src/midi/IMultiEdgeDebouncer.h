#pragma once

#include <cstdint>

#include "midi/QivCExtSource.h"

namespace Qiv {

// Holds back a change of a unit parameter from one side (surface or unit)
// that crosses a recent change of the same parameter from the other side.
class IMultiEdgeDebouncer {
public:
    virtual ~IMultiEdgeDebouncer() = default;

    // May a surface edit of this parameter go to the unit?
    virtual bool executeEditParamZorv(uint8_t paramId, uint8_t channel, bool check) = 0;
    // May a unit-side change of this parameter go to the surface?
    virtual bool executeEditParamController(uint8_t paramId, uint8_t channel, QivCExtSource source) = 0;
    virtual void setZorvEditState(uint8_t paramId, uint8_t channel, bool state) = 0;
};

}  // namespace Qiv
