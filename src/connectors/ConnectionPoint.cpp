/*
 * Holds the children of a connection's root and merges a newly received tree into a stored one.
 * The list keeps insertion order and may hold several entries with the same id, so the id lookups
 * act on the first match. update() is the one step that carries state from the old tree to the
 * new.
 */
#include "connectors/ConnectionPoint.h"

#include <algorithm>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

void ConnectionPoint::addChild(ConnectionEntry child) { children.push_back(std::move(child)); }

std::vector<ConnectionEntry> ConnectionPoint::getChildren() { return children; }

void ConnectionPoint::removeChild(uint32_t childId) {
    auto it = std::find_if(children.begin(), children.end(),
                           [childId](const ConnectionEntry& c) { return c.getId() == childId; });
    // Erases one entry only; a further child with the same id in another slot stays.
    if (it != children.end()) children.erase(it);
}

void ConnectionPoint::removeChild(uint32_t childId, uint8_t slot) {
    auto it = std::find_if(children.begin(), children.end(), [childId, slot](const ConnectionEntry& c) {
        return c.getId() == childId && c.getSlotNumber() == slot;
    });
    if (it != children.end()) children.erase(it);
}

ConnectionEntry* ConnectionPoint::getChild(uint32_t childId) {
    for (ConnectionEntry& child : children)
        if (child.getId() == childId) return &child;
    return nullptr;
}

void ConnectionPoint::update(ConnectionPoint& stored, const ConnectionPoint& fresh) {
    ScopeLogger scope(__FILE__, __LINE__, "update", ILoggerLevel::INFO_LEVEL);

    // Copied before the overwrite below, which would otherwise lose the pairing state to be
    // carried over.
    const std::vector<ConnectionEntry> oldChildren = stored.children;
    static_cast<ConnectionEntry&>(stored) = static_cast<const ConnectionEntry&>(fresh);
    if (&stored != &fresh) stored.children = fresh.children;

    for (const ConnectionEntry& old : oldChildren) {
        ConnectionEntry* child = stored.getChild(old.getId());
        if (child == nullptr) continue;  // gone from the unit
        // With virtual channels the state is kept per channel: a count of 2 copies channels 0 and
        // 1. Without them there is one priority for the whole child.
        if (old.virtualChannelsNo > 0) {
            for (uint32_t vid = 0; vid < old.virtualChannelsNo; ++vid) {
                const auto v = static_cast<uint8_t>(vid);
                child->setPairPriority(old.getMCPairPriority(v), v);
                child->setPaired(old.getMCPaired(v), v);
            }
        } else {
            child->setPairPriority(old.pairPriority, ZORV_VID_NONE);
        }
        child->setControllerId(old.controllerId);
    }
}

}  // namespace Qiv
