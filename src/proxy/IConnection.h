#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"

namespace Qiv {

// What every client handle on a unit addresses. Programs built against the
// runtime library rely on the order of these operations.
class QIV_EXPORT IConnection {
public:
    virtual ~IConnection() = default;
    virtual uint32_t getElementId() = 0;
    // 250 for the whole unit.
    virtual uint8_t getVirtualId() = 0;
};

}  // namespace Qiv
