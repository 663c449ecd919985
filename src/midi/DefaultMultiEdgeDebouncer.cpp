/*
 * Decides whether a parameter edit may pass, so that a change from one side does not bounce back
 * from the other. Each execute method checks the time table the other one stamps, then stamps its
 * own. A refused edit stamps nothing, so repeated refusals don't extend the window.
 */
#include "midi/DefaultMultiEdgeDebouncer.h"

#include <utility>

#include "core/LoggerQiv.h"

namespace Qiv {

DefaultMultiEdgeDebouncer::DefaultMultiEdgeDebouncer(Clock clock_)
    : clock(clock_ ? std::move(clock_) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool DefaultMultiEdgeDebouncer::withinWindow(TimePoint now, TimePoint last) {
    return last != TimePoint{} && now <= last + WINDOW;
}

bool DefaultMultiEdgeDebouncer::executeEditParamZorv(uint8_t paramId, uint8_t channel, bool check) {
    // Without the check the edit passes before the clock is read, and no time is recorded.
    if (!check) return true;
    const TimePoint now = clock();
    // A missing entry is created with the epoch, which counts as never set. After a controller
    // change at 1000 ms, an edit at 1500 ms is refused and one at 1501 ms passes.
    if (withinWindow(now, controllerEditTimes[paramId][channel])) return false;
    unitEditTimes[paramId][channel] = now;
    QIV_LOG_TRACE("TIME passed for paramId: " << unsigned(paramId) << ", channel: " << unsigned(channel));
    return true;
}

bool DefaultMultiEdgeDebouncer::executeEditParamController(uint8_t paramId, uint8_t channel, QivCExtSource source) {
    const TimePoint now = clock();
    if (source == SOURCE_NORTH && withinWindow(now, unitEditTimes[paramId][channel])) {
        QIV_LOG_INFO("Debouncer declined change from paramId: " << unsigned(paramId) << ", channelId: "
                                                                 << unsigned(channel) << ", source: " << 3);
        return false;
    }
    controllerEditTimes[paramId][channel] = now;
    QIV_LOG_INFO("Setting debouncer for paramId: " << unsigned(paramId) << ", channel: " << unsigned(channel)
                                                   << ", source: " << unsigned(source));
    // Stamps the unit side too, so a SOURCE_NORTH change within the window that follows is
    // refused.
    if (source == SOURCE_SOUTH) unitEditTimes[paramId][channel] = now;
    return true;
}

void DefaultMultiEdgeDebouncer::setZorvEditState(uint8_t paramId, uint8_t channel, bool state) {
    unitEditStates[paramId][channel] = state;
}

}  // namespace Qiv
