#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"

namespace Qiv {

// Unit mode and submode per setup.
class QIV_EXPORT IUnitModeSetup {
public:
    virtual ~IUnitModeSetup() = default;
    virtual uint8_t getSetupsNo() = 0;
    virtual uint8_t getUnitMode(uint8_t setupId) = 0;
    virtual uint8_t getUnitSubMode(uint8_t setupId) = 0;
};

}  // namespace Qiv
