#pragma once

#include <chrono>
#include <functional>

namespace Qiv {

// The steady clock the surface side reads for port readiness, input silence
// and output pacing. Tests hand in a clock they move themselves; an empty one
// reads std::chrono::steady_clock.
using MidiClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point readClock(const MidiClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace Qiv
