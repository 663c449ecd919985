#pragma once

#include <cstdint>
#include <memory>

#include "proxy/messages/DefaultMessage.h"

namespace Qiv {

// Hardware configuration for a unit: type 49 with 8-bit records, type 60 with
// 16-bit records, wrapped in a type-41 virtual header for any virtual
// channel but 250. Sequence number 0: the unit answers nothing to it.
// The records stay the caller's and must outlive every getMessage call.
class HWConfig : public DefaultMessage {
public:
    HWConfig(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_str* records, uint8_t count);
    HWConfig(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_high_str* records, uint8_t count);

    // Each for an object of its own form: neither changes the virtual
    // channel or the record width.
    void initialize(uint32_t sender, uint32_t receiver, zorv_parameter_str* records, uint8_t count);
    void initialize(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* records, uint8_t count);

    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    uint8_t vid;
    bool high;
    uint8_t count = 0;
    zorv_parameter_str* records = nullptr;
    zorv_parameter_high_str* recordsHigh = nullptr;
};

}  // namespace Qiv
