#pragma once

namespace Qiv {

// Told when the set of connected units or the element tree of one changes.
class IUpdateListener {
public:
    virtual ~IUpdateListener() = default;
    virtual void notifyUpdate() = 0;
};

}  // namespace Qiv
