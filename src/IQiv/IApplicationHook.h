#pragma once

namespace Qiv {

// Lets whoever holds it ask the owning process to end.
class IApplicationHook {
public:
    virtual ~IApplicationHook() = default;
    virtual void terminate() = 0;
};

}  // namespace Qiv
