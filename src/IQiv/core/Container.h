#pragma once

#include <mutex>
#include <string>

#include "core/LoggerQiv.h"

namespace Qiv {

// A listener registry: a multimap from key to listener pointer under one
// mutex. Listeners are not owned; equal keys keep registration order.
template <template <typename...> class MAP, typename K, typename L>
class Container {
public:
    explicit Container(std::string containerName) : name(std::move(containerName)) {}

    // The copy gets its own, unlocked mutex.
    Container(const Container& other) : name(other.name) {
        std::lock_guard<std::mutex> lock(other.mutex);
        listeners = other.listeners;
    }

    Container& operator=(const Container&) = delete;

    void add(L* listener, K key) {
        std::lock_guard<std::mutex> lock(mutex);
        listeners.emplace(key, listener);  // after any equal keys
    }

    // Erases every entry of the listener, whatever its key.
    void remove(L* listener) {
        std::lock_guard<std::mutex> lock(mutex);
        unsigned matches = 0;
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (it->second == listener) {
                if (++matches >= 2) {
                    QIV_LOG_WARNING(name << ": Trying to unregister listener multiple times!?!?");
                }
                it = listeners.erase(it);
            } else {
                ++it;
            }
        }
        if (matches == 0) {
            QIV_LOG_WARNING(name << ": Trying to unregister listener which doesn't exist");
        }
    }

    virtual void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        listeners.clear();
    }

    const std::string& getName() const { return name; }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return listeners.size();
    }

protected:
    MAP<K, L*> listeners;
    mutable std::mutex mutex;
    std::string name;
};

}  // namespace Qiv
