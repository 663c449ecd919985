#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "midi/IMultiEdgeDebouncer.h"

namespace Qiv {

// Per parameter and channel, the time of the last change let through in each
// direction; a change from one side within 500 ms (inclusive) after a change
// from the other is refused. No lock: only the engine's message-processing
// thread calls it.
class DefaultMultiEdgeDebouncer : public IMultiEdgeDebouncer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds WINDOW{500};

    // A null clock reads the steady clock.
    explicit DefaultMultiEdgeDebouncer(Clock clock = nullptr);

    bool executeEditParamZorv(uint8_t paramId, uint8_t channel, bool check) override;
    bool executeEditParamController(uint8_t paramId, uint8_t channel, QivCExtSource source) override;
    void setZorvEditState(uint8_t paramId, uint8_t channel, bool state) override;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    template <typename T>
    using ByParamAndChannel = std::map<uint8_t, std::map<uint8_t, T>>;

    // The clock's epoch (never set) blocks nothing.
    static bool withinWindow(TimePoint now, TimePoint last);

    Clock clock;
    // Last unit-side change let through to the surface.
    ByParamAndChannel<TimePoint> controllerEditTimes;
    // Last surface edit let through to the unit, or last frame from the unit.
    ByParamAndChannel<TimePoint> unitEditTimes;
    ByParamAndChannel<bool> unitEditStates;
};

}  // namespace Qiv
