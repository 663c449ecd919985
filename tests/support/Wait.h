#pragma once

#include <chrono>
#include <thread>

namespace QivTest {

// Polls until pred holds or the wait is over; the last answer of pred.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace QivTest
