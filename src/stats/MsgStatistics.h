#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Qiv {

class DefaultLogger;

// Counts what one connection's sender writes and logs a summary per window
// on the diagnostics log. Used by the sender thread only, so no lock.
class MsgStatistics {
public:
    // Milliseconds of a monotonic clock; wall-clock changes must not stretch
    // or shrink a window.
    using Clock = std::function<int64_t()>;

    MsgStatistics();
    // For tests: a scripted clock and a log to write to (null: the
    // diagnostics log).
    MsgStatistics(Clock clock, DefaultLogger* log);

    void init(const std::string& label);
    void trigger(uint32_t size, uint32_t delay);

    static int64_t steadyNowMs();

private:
    int64_t start = 0;
    uint32_t window = 60000;
    uint32_t bytes = 0;
    uint32_t count = 0;
    uint32_t timeSum = 0;
    std::string label;

    Clock clock;
    DefaultLogger* log = nullptr;
};

}  // namespace Qiv
