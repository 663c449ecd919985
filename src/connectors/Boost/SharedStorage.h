#pragma once

#include <algorithm>
#include <list>
#include <mutex>

namespace Qiv {

// Process-wide list of the ids of the links in use (socket endpoints, USB
// devices), so that no endpoint or device is served by two connectors.
template <typename T>
class SharedStorage {
public:
    virtual ~SharedStorage() = default;

    static bool exists(T id) {
        std::lock_guard<std::mutex> lock(_guard);
        return std::find(_storage.begin(), _storage.end(), id) != _storage.end();
    }

    static void addToStorage(T id) {
        std::lock_guard<std::mutex> lock(_guard);
        _storage.push_front(std::move(id));
    }

    // Erases every entry equal to the id.
    static void removeFromStorage(T id) {
        std::lock_guard<std::mutex> lock(_guard);
        _storage.remove(id);
    }

protected:
    static inline std::list<T> _storage;
    static inline std::mutex _guard;
};

}  // namespace Qiv
