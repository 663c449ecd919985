#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "core/IIDGenerator.h"

namespace Qiv {

// Client ids from the system clock, never handed out twice and never one of
// the protocol's reserved ids.
class IDGenerator : public IIDGenerator {
public:
    // Microseconds since 1970-01-01 00:00 UTC.
    using MicrosClock = std::function<uint64_t()>;

    IDGenerator();
    explicit IDGenerator(MicrosClock clock);

    unsigned generate() override;
    // A candidate in 0 to 9999999.
    unsigned generateTimeId();
    // Not locked: for use under the generator's own mutex.
    bool isUnique(unsigned id);

private:
    unsigned candidateFrom(uint64_t micros) const;

    // Reserved ids, every id handed out and the one prepared ahead.
    std::unordered_set<uint32_t> usedIds;
    uint32_t nextId{0};
    std::mutex mutex;
    MicrosClock clock;
};

}  // namespace Qiv
