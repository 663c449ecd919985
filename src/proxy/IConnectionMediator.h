#pragma once

#include <cstdint>

namespace Qiv {

// Receives the raw frames a unit sends, exactly as received (the service's
// bridges to out-of-process clients).
class IConnectionMediator {
public:
    virtual ~IConnectionMediator() = default;
    virtual bool forward(char* frame, uint32_t length) = 0;
};

}  // namespace Qiv
