#pragma once

// Bootloader mode of a simulated unit: frames of types 17, 19 and 22 go to a
// simulated bootloader (tools/simboot), everything else stays the unit's.

#include <cstdint>
#include <memory>
#include <vector>

#include "../simboot/SimBootTunnel.h"

namespace QivSim {

class BootMode {
public:
    void enter(std::shared_ptr<QivSimBoot::SimBoot> core, uint32_t elementId) {
        tunnel = std::make_shared<QivSimBoot::Tunnel>(*core, elementId);
        bootloader = std::move(core);
    }
    bool serves(uint8_t type) const { return tunnel && QivSimBoot::Tunnel::serves(type); }
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& frame) { return tunnel->receive(frame); }

    std::shared_ptr<QivSimBoot::SimBoot> bootloader;
    std::shared_ptr<QivSimBoot::Tunnel> tunnel;
};

}  // namespace QivSim
