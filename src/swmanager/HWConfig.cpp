/*
 * Builds a hardware configuration frame from the caller's records; the pointer type picks the
 * constructor and so the record width, and getMessage reads the records anew on every call.
 */
#include "swmanager/HWConfig.h"

#include <vector>

namespace Qiv {

HWConfig::HWConfig(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_str* records, uint8_t count)
    : vid(vid), high(false) {
    initialize(sender, receiver, records, count);
}

HWConfig::HWConfig(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_high_str* records,
                   uint8_t count)
    : vid(vid), high(true) {
    initialize(sender, receiver, records, count);
}

void HWConfig::initialize(uint32_t sender, uint32_t receiver, zorv_parameter_str* list, uint8_t n) {
    this->sender = sender;
    this->receiver = receiver;
    records = list;
    // A null list counts as empty, so getMessage sends a count of 0 and no records.
    count = list != nullptr ? n : 0;
    msgType = ZORV_MSG_HW_CONFIG;
}

void HWConfig::initialize(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* list, uint8_t n) {
    this->sender = sender;
    this->receiver = receiver;
    recordsHigh = list;
    count = list != nullptr ? n : 0;
    msgType = ZORV_MSG_HW_CONFIG_HIGH;
}

std::shared_ptr<char> HWConfig::getMessage(uint32_t& size) {
    // The braces make two bytes, the count and a zero, not count zeros. Three 8-bit records give 2
    // + 3 * 2 = 8 bytes.
    std::vector<uint8_t> body{count, 0};
    if (high) {
        for (uint32_t i = 0; i < count && recordsHigh != nullptr; ++i) {
            body.push_back(recordsHigh[i].id);
            // Low byte first: 0x1234 goes out as 34 12.
            body.push_back(static_cast<uint8_t>(recordsHigh[i].value & 0xFF));
            body.push_back(static_cast<uint8_t>(recordsHigh[i].value >> 8));
        }
    } else {
        for (uint32_t i = 0; i < count && records != nullptr; ++i) {
            body.push_back(records[i].id);
            body.push_back(records[i].value);
        }
    }
    return buildFrame(vid, body.data(), static_cast<uint32_t>(body.size()), size);
}

}  // namespace Qiv
