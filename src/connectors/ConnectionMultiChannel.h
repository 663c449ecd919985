#pragma once

#include <cstdint>
#include <map>

#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// Pairing state per virtual channel of a multichannel element. The order of
// the virtual operations is part of the runtime library's interface.
class ConnectionMultiChannel {
public:
    virtual bool getMCPaired(uint8_t vid) const;
    virtual void setMCPaired(uint8_t vid, bool paired);
    virtual void setMCPairPriority(uint8_t vid, zorv_priority_code_e priority);
    virtual zorv_priority_code_e getMCPairPriority(uint8_t vid) const;

protected:
    std::map<uint8_t, bool> mcPaired;
    std::map<uint8_t, zorv_priority_code_e> mcPairPriority;
};

}  // namespace Qiv
