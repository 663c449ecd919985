#pragma once

#include <vector>

#include "connectors/ConnectionEntry.h"

namespace Qiv {

// The root element of a connection with its sub-units in list order.
class ConnectionPoint : public ConnectionEntry {
public:
    using ConnectionEntry::ConnectionEntry;
    ConnectionPoint() = default;
    explicit ConnectionPoint(const ConnectionEntry& root) : ConnectionEntry(root) {}

    virtual void addChild(ConnectionEntry child);
    virtual std::vector<ConnectionEntry> getChildren();
    virtual void removeChild(uint32_t id);
    virtual void removeChild(uint32_t id, uint8_t slot);

    // The first child with this id, in place; null when there is none.
    ConnectionEntry* getChild(uint32_t id);

    // Merges a freshly received tree into a stored one, keeping the pairing
    // state and controller id of the children that stay.
    static void update(ConnectionPoint& stored, const ConnectionPoint& fresh);

private:
    std::vector<ConnectionEntry> children;
};

}  // namespace Qiv
