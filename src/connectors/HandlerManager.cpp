/*
 * Keeps the table of live handlers, answers element queries by walking it, and tells the topology
 * listeners about changes. Removal runs in a fixed order: handlers are moved out under tableMutex,
 * terminated once it is released, and then the listeners are told. A unit's own change message
 * takes another path, where reply() only wakes the notify thread and update() does the telling.
 * initialize() starts that thread, and terminate() or the destructor stops it.
 */
#include "connectors/HandlerManager.h"

#include <algorithm>
#include <string>

#include "connectors/ConnectionHandler.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// The joinable test skips the stop when the thread was never started or has already been joined.
HandlerManager::~HandlerManager() {
    // update() must not run on a half-destroyed manager.
    if (notifyThread.joinable()) stopNotifyHandler();
}

void HandlerManager::initialize() {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::startNotifyHandler()", ILoggerLevel::DEBUG_LEVEL);
    startNotifyHandler();
}

// Takes a handler for an id that is not in the table yet. For a duplicate id the present handler
// stays, the result is false and the new handler is neither registered nor terminated, so that is
// left to the caller. The handler must not be null. Listeners are told in both cases.
bool HandlerManager::addHandler(uint32_t id, std::shared_ptr<ConnectionHandler> handler) {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::addHandler()", ILoggerLevel::DEBUG_LEVEL);
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (table.find(id) == table.end()) {
            handler->registerMsgTriggerListener(this, ZORV_MSG_CONNECTION_CHANGE_NOTIF);
            table.emplace(id, std::move(handler));
            added = true;
        }
    }
    // Called after the table lock is released, because a listener may query the table and a
    // std::mutex cannot be locked twice by one thread.
    notifyListeners();
    return added;
}

bool HandlerManager::removeHandler(uint32_t id) {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::removeHandler()", ILoggerLevel::DEBUG_LEVEL);
    // Keeps the handler alive past the erase, so that it can be terminated without the lock and
    // the return value can tell whether the id was found.
    std::shared_ptr<ConnectionHandler> removed;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(id);
        if (it != table.end()) {
            removed = std::move(it->second);
            table.erase(it);
        }
    }
    if (removed) removed->terminate();
    notifyListeners();
    return removed != nullptr;
}

// Sweeps out handlers that have become invalid. Unlike addHandler() and removeHandler(), it tells
// the listeners only if the table really changed, so it can be called repeatedly without waking
// them for nothing.
void HandlerManager::checkConnections() {
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::TRACE_LEVEL, "HandlerManager::checkConnections()");
    std::vector<std::shared_ptr<ConnectionHandler>> removed;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (auto it = table.begin(); it != table.end();) {
            if (!it->second->isValid()) {
                // Logged before the move below, which leaves the table's pointer empty.
                QIV_LOG_WARNING("ELEMENT detected as invalid - it will be removed: " << it->second->getId());
                removed.push_back(std::move(it->second));
                // erase() returns the next valid iterator, so the loop steps forward itself only
                // when it keeps an entry.
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!removed.empty()) {
        for (auto& handler : removed) {
            ScopeLogger scope(__FILE__, __LINE__, "Terminating element: " + std::to_string(handler->getId()),
                              ILoggerLevel::TRACE_LEVEL);
            handler->terminate();
            QIV_LOG_INFO("Handler with ID: " << handler->getId() << " REMOVED.");
        }
        notifyListeners();
    }
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::TRACE_LEVEL, "HandlerManager::checkConnections() OUT");
}

void HandlerManager::terminateAll(std::vector<std::shared_ptr<ConnectionHandler>>& removed) {
    for (auto& handler : removed) {
        handler->terminate();
        QIV_LOG_INFO("Handler with ID: " << handler->getId() << " REMOVED.");
    }
}

// Empties the table but keeps the listeners and the notify thread, so the manager goes on working
// and new handlers can be added. Listeners are told once, after the last handler has ended, not
// once per handler.
void HandlerManager::closeConnections() {
    ScopeLogger scope(__FILE__, __LINE__, "closeConnections", ILoggerLevel::INFO_LEVEL);
    std::vector<std::shared_ptr<ConnectionHandler>> removed;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (auto& entry : table) removed.push_back(std::move(entry.second));
        table.clear();
    }
    terminateAll(removed);
    notifyListeners();
}

// Final shutdown: unlike closeConnections(), it drops the listeners without telling them about the
// emptied table, and it ends the notify thread.
void HandlerManager::terminate() {
    ScopeLogger scope(__FILE__, __LINE__, "terminate", ILoggerLevel::INFO_LEVEL);
    std::vector<std::shared_ptr<ConnectionHandler>> removed;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (auto& entry : table) removed.push_back(std::move(entry.second));
        table.clear();
    }
    terminateAll(removed);
    {
        // Waits for a round of notifications in progress to finish; an update() that comes later
        // finds an empty list.
        std::lock_guard<std::mutex> lock(listenerMutex);
        listeners.clear();
    }
    // Called with neither mutex held, since the notify thread may itself need listenerMutex to
    // finish its round.
    stopNotifyHandler();
}

// Builds a flat list of matching roots and children from the valid handlers. Each handler's root
// comes before its children, except where a child record replaces it.
std::vector<ConnectionEntry> HandlerManager::getElements(uint16_t vendorId, uint16_t hwType, uint16_t hwVersion) {
    ScopeLogger scope(__FILE__, __LINE__, "getElements", ILoggerLevel::TRACE_LEVEL);
    std::vector<ConnectionEntry> result;
    auto matches = [&](const ConnectionEntry& e) {
        return (hwType == ANY_HW_TYPE || hwType == e.getHWType()) &&
               (vendorId == ANY_VENDOR || vendorId == e.getVendorId());
    };
    std::lock_guard<std::mutex> lock(tableMutex);
    for (auto& entry : table) {
        if (!entry.second->isValid()) continue;
        ConnectionPoint point = entry.second->getElements();
        // The root's version mask test is an OR, the children's an AND.
        if (matches(point) && static_cast<uint16_t>(point.getHWVersion() | hwVersion) != 0) {
            result.push_back(static_cast<const ConnectionEntry&>(point));
        }
        for (const ConnectionEntry& child : point.getChildren()) {
            // With hwVersion 1, a child of version 2 is left out (2 & 1 = 0), while a root of
            // version 2 passes the test above (2 | 1 = 3). With hwVersion 3 the child is kept (2 &
            // 3 = 2).
            if (!matches(child) || static_cast<uint16_t>(child.getHWVersion() & hwVersion) == 0) continue;
            if (hwType == ANY_HW_TYPE && child.getId() == point.getId()) {
                // A controller listing itself as its own child: the child's
                // record stands for it.
                auto same = std::find_if(result.begin(), result.end(),
                                         [&](const ConnectionEntry& r) { return r.getId() == child.getId(); });
                // The child's record is added only as a replacement. If the root did not match and
                // is not in the result, this child is left out too.
                if (same != result.end()) {
                    result.erase(same);
                    result.push_back(child);
                }
            } else {
                result.push_back(child);
            }
        }
    }
    return result;
}

// Asks the valid handlers in ascending order of table key, and the first that knows the id wins.
// out is written only when the result is true.
bool HandlerManager::getElement(uint32_t id, ConnectionEntry& out) {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::getElement()", ILoggerLevel::DEBUG_LEVEL);
    std::lock_guard<std::mutex> lock(tableMutex);
    for (auto& entry : table) {
        if (!entry.second->isValid()) continue;
        if (std::shared_ptr<ConnectionEntry> found = entry.second->getElement(id)) {
            out = *found;
            return true;
        }
    }
    return false;
}

std::vector<ConnectionPoint> HandlerManager::getConnectionPoints() {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::getElements()", ILoggerLevel::DEBUG_LEVEL);
    std::vector<ConnectionPoint> points;
    std::lock_guard<std::mutex> lock(tableMutex);
    for (auto& entry : table) {
        if (entry.second->isValid()) points.push_back(entry.second->getElements());
    }
    return points;
}

// Finds the handler through which an element is reached. A unit that lists the id as a child wins
// over the unit that has it as its own id: with unit 10 and a unit 20 that has a child 10, asking
// for 10 gives the handler of 20. The result is null when no valid handler matches.
std::shared_ptr<ConnectionHandler> HandlerManager::getConnection(uint32_t id) {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::getConnection( ZORV_ELEMENT_ID: " + std::to_string(id) + ")",
                      ILoggerLevel::DEBUG_LEVEL);
    std::shared_ptr<ConnectionHandler> own;
    std::lock_guard<std::mutex> lock(tableMutex);
    for (auto& entry : table) {
        if (!entry.second->isValid()) continue;
        if (entry.second->getId() == id) {
            // Only remembered for now, since a later unit may still list this id as a child.
            own = entry.second;
            continue;
        }
        // getChildren() returns a vector of its own, which the loop keeps alive after the
        // temporary it was called on is gone.
        for (const ConnectionEntry& child : entry.second->getElements().getChildren()) {
            if (child.getId() == id) return entry.second;
        }
    }
    return own;
}

// Returns the table keys in ascending order, without the validity test of the other queries, so a
// handler that checkConnections() has yet to remove is still listed.
std::vector<uint32_t> HandlerManager::getConnectedIds() {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::getConnectedIds()", ILoggerLevel::DEBUG_LEVEL);
    std::vector<uint32_t> ids;
    std::lock_guard<std::mutex> lock(tableMutex);
    for (const auto& entry : table) ids.push_back(entry.first);
    return ids;
}

void HandlerManager::disconnectClient(uint32_t clientId) {
    ScopeLogger scope(__FILE__, __LINE__, "disconnectClient", ILoggerLevel::TRACE_LEVEL);
    std::lock_guard<std::mutex> lock(tableMutex);
    for (auto& entry : table) {
        // Runs under tableMutex, so a handler must not call back into the manager's table
        // functions from here.
        if (entry.second->isValid()) entry.second->disconnectClient(clientId);
    }
}

// Stores the bare pointer without owning it; the listener has to unregister before it is
// destroyed.
void HandlerManager::registerTopologyListener(IUpdateListener* listener) {
    ScopeLogger scope(__FILE__, __LINE__, "registerTopologyListener", ILoggerLevel::TRACE_LEVEL);
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) {
        QIV_LOG_WARNING("LISTENER ALREADY EXISTS");
        return;
    }
    listeners.push_back(listener);
}

// Shares its mutex with notifyListeners(), so on return no notification to this listener is
// running. An unknown listener is ignored.
void HandlerManager::unregisterTopologyListener(IUpdateListener* listener) {
    ScopeLogger scope(__FILE__, __LINE__, "unregisterTopologyListener", ILoggerLevel::TRACE_LEVEL);
    std::lock_guard<std::mutex> lock(listenerMutex);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end()) listeners.erase(it);
}

void HandlerManager::reply(std::shared_ptr<IReplyMessage>) {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::notifyUpdate() - awake the thread",
                      ILoggerLevel::DEBUG_LEVEL);
    // Only wakes the notify thread, so that the receiver thread does not run listener code or wait
    // for it. The message content is not used.
    notifyUpdateThread();
}

void HandlerManager::update() {
    ScopeLogger scope(__FILE__, __LINE__, "HandlerManager::update() - push to topology listeners",
                      ILoggerLevel::DEBUG_LEVEL);
    notifyListeners();
}

// Holds listenerMutex during the callbacks. A listener may therefore query the table, but must not
// register or unregister from inside notifyUpdate(), which would lock the same mutex again.
void HandlerManager::notifyListeners() {
    ScopeLogger scope(__FILE__, __LINE__, "Notify Listeners", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(listenerMutex);
    for (IUpdateListener* listener : listeners) {
        if (listener != nullptr) listener->notifyUpdate();
    }
}

}  // namespace Qiv
