#pragma once

#include <cstdint>
#include <vector>

#include "proxy/IUnitModeSetup.h"

namespace Qiv {

// Two lists of equal length; entry i belongs to setup i.
class UnitModeSetup : public IUnitModeSetup {
public:
    UnitModeSetup() = default;

    void addSetup(uint8_t mode, uint8_t subMode);

    uint8_t getSetupsNo() override;
    // 255 for a setup past the end.
    uint8_t getUnitMode(uint8_t setupId) override;
    uint8_t getUnitSubMode(uint8_t setupId) override;

protected:
    std::vector<uint8_t> modes;
    std::vector<uint8_t> subModes;
};

}  // namespace Qiv
