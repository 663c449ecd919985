/*
 * Collects id and data pairs in a fixed set of slots and lays them out behind a header in a single
 * frame when getMessage is called.
 */
#include "swmanager/ConfigExtSetRequest.h"

#include <cstring>
#include <stdexcept>

namespace Qiv {

ConfigExtSetRequest::ConfigExtSetRequest(uint32_t sender, uint32_t receiver, uint8_t capacity)
    : capacity(capacity), items(capacity) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_CONFIG_EXT_SET;
    // Never 0, so that the unit's reply can be matched to it.
    seq = generator.generate();
}

void ConfigExtSetRequest::addConfig(uint8_t id, uint16_t size, const char* data) {
    if (added >= capacity) return;
    Item& item = items[added++];
    item.id = id;
    // Null data or size 0 still uses up the slot: it goes out with its id and no bytes.
    if (data != nullptr && size > 0) {
        item.data.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
    }
}

std::shared_ptr<char> ConfigExtSetRequest::getMessage(uint32_t& size) {
    uint32_t length = 1;
    // With two slots, one holding 4 bytes and one empty, the length is 1 + 10 + 6 = 17; the code
    // below writes 1 + 7 + 3 = 11 of them, which leaves 6 zero bytes.
    for (const Item& item : items) length += static_cast<uint32_t>(item.data.size()) + 6;
    if (length > 0xFFFF) throw std::length_error("Configuration items do not fit one frame.");

    size = ZORV_HEADER_SIZE + length;
    std::shared_ptr<char> frame = allocFrame(size);
    zorv_header_str header{};
    getHeader(&header);
    header.length = static_cast<uint16_t>(length);
    zorv_write_header(frame.get(), header);
    auto* p = reinterpret_cast<uint8_t*>(frame.get()) + ZORV_HEADER_SIZE;
    *p++ = capacity;
    for (const Item& item : items) {
        *p++ = item.id;
        zorv_put_u16(p, static_cast<uint16_t>(item.data.size()));
        p += 2;
        if (!item.data.empty()) std::memcpy(p, item.data.data(), item.data.size());
        p += item.data.size();
    }
    // The trailer stays as allocated: zero.
    return frame;
}

}  // namespace Qiv
