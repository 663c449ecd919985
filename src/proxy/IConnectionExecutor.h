#pragma once

namespace Qiv {

// A client's handle on one unit (or sub-unit) of one connection.
class IConnectionExecutor {
public:
    virtual ~IConnectionExecutor() = default;
};

}  // namespace Qiv
