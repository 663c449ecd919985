#pragma once

#include <list>
#include <mutex>

#include "connectors/Boost/SharedStorage.h"

namespace Qiv {

// The ids of the elements handled by the upgrades of this run: the process'
// one SharedStorage<unsigned int>, reached with its mutex held.
class UpgradeContext : public SharedStorage<unsigned int> {
public:
    static std::list<unsigned int> getElements() {
        std::lock_guard<std::mutex> lock(_guard);
        return _storage;
    }

    static void clearElements() {
        std::lock_guard<std::mutex> lock(_guard);
        _storage.clear();
    }
};

}  // namespace Qiv
