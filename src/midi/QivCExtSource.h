#pragma once

#include <cstdint>

namespace Qiv {

// Where a unit-side message came from.
enum QivCExtSource : uint32_t {
    SOURCE_SOUTH = 2,  // a frame received from a unit
    SOURCE_NORTH = 3,  // a message a client sent to a unit
};

}  // namespace Qiv
