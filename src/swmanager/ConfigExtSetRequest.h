#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/messages/DefaultMessage.h"

namespace Qiv {

// Extended-configuration set request (type 23); the unit answers with a
// type-24 reply carrying the same sequence number. Holds up to `capacity`
// items, each copied in.
class ConfigExtSetRequest : public DefaultMessage {
public:
    ConfigExtSetRequest(uint32_t sender, uint32_t receiver, uint8_t capacity);

    // Ignored once `capacity` items have been added.
    void addConfig(uint8_t id, uint16_t size, const char* data);

    // Every slot is encoded, a slot never filled as id 0 and size 0. The
    // length counts six bytes per item beside its data, so the frame ends
    // with three zero bytes per item. Throws std::length_error when the items
    // do not fit the 16-bit length.
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    struct Item {
        uint8_t id = 0;
        std::vector<uint8_t> data;
    };

    uint8_t capacity;
    uint8_t added = 0;
    std::vector<Item> items;
};

}  // namespace Qiv
