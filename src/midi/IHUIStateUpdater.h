#pragma once

namespace Qiv {

// Where the unit-to-strip mapping records the last value of a strip's
// operation, so that a later toggle or redraw starts from it.
class IHUIStateUpdater {
public:
    virtual ~IHUIStateUpdater() = default;
    virtual void updateState(unsigned operation, unsigned index, unsigned short value) = 0;
};

}  // namespace Qiv
