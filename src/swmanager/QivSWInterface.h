#pragma once

#include <cstdint>

namespace Qiv {

class QivSWInterface {
public:
    // How a unit's bootloader is reached for an initialisation.
    enum TYPE : int32_t {
        NONE = 0,
        DFU = 1,   // straight over USB
        ZORV = 2,  // tunnelled through the device protocol
    };
};

}  // namespace Qiv
