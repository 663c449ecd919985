#pragma once

#include <cstdint>

namespace Qiv {

class IUnitPropertyManager {
public:
    // Kinds of managers. The runtime only stores and compares them; clients
    // bring their own values.
    enum TYPE_ID : int32_t {};
};

}  // namespace Qiv
