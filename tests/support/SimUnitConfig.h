#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/simunit/SimUnit.h"

namespace QivTest {

// A simulated unit: root of hardware type 21 (a host interface, so no
// controller rule applies) with the given children in slots 1, 2, ...
inline QivSim::UnitConfig unitConfig(uint32_t rootId, std::vector<std::pair<uint32_t, uint16_t>> children = {},
                                     uint8_t ifVersion = 2) {
    QivSim::UnitConfig c;
    c.name = "unit" + std::to_string(rootId);
    c.ifVersion = ifVersion;
    c.root.id = rootId;
    c.root.hwType = 21;
    uint8_t slot = 1;
    for (const auto& [id, hwType] : children) {
        QivSim::Element child = c.root;
        child.id = id;
        child.hwType = hwType;
        child.slot = slot++;
        c.children.push_back(child);
    }
    return c;
}

}  // namespace QivTest
