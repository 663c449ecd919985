#include "core/IDGenerator.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Qiv {

namespace {

// Default receiver, the service's own id, default controller, then the other
// ids the device protocol gives a meaning (0, the control-surface context and
// the rest of the reserved range).
constexpr uint32_t kReservedIds[] = {0xFFFB, 0xFFFC, 0xFFFA, 0, 0xFFFD, 0xFFFE, 0xFFFF};

uint64_t systemMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

IDGenerator::IDGenerator() : IDGenerator(MicrosClock(systemMicros)) {}

IDGenerator::IDGenerator(MicrosClock microsClock)
    : usedIds(std::begin(kReservedIds), std::end(kReservedIds)),
      clock(microsClock ? std::move(microsClock) : MicrosClock(systemMicros)) {
    unsigned candidate = generateTimeId();
    while (!isUnique(candidate)) {
        candidate = generateTimeId();
    }
    usedIds.insert(candidate);
    nextId = candidate;
}

unsigned IDGenerator::candidateFrom(uint64_t micros) const {
    return static_cast<uint32_t>(micros) % 10000000u;
}

unsigned IDGenerator::generateTimeId() { return candidateFrom(clock()); }

bool IDGenerator::isUnique(unsigned id) {
    return usedIds.count(id) == 0;
}

unsigned IDGenerator::generate() {
    const uint64_t reading = clock();
    std::lock_guard<std::mutex> lock(mutex);
    unsigned candidate = candidateFrom(reading);
    while (!isUnique(candidate)) {
        // Waits for the clock to move on to a free value.
        candidate = generateTimeId();
    }
    const unsigned result = nextId;
    nextId = candidate;
    usedIds.insert(candidate);
    return result;
}

}  // namespace Qiv
