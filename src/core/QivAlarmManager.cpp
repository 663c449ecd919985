/*
 * Holds at most one entry per alarm type and reports raises, repeats and endings to the registered
 * executor. raiseAlarm and cancelAalrm act at once, while expiry and repetition wait for the next
 * run(). tableMutex guards the entries and the clock, executorMutex the executor and the calls to
 * it. The table lock is released before the executor is called, so the executor can raise or
 * cancel alarms without deadlocking on it.
 */
#include "core/QivAlarmManager.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

// Periods are applied as 32-bit milliseconds; longer ones are capped rather
// than allowed to wrap into short ones.
std::chrono::milliseconds toPeriod(uint32_t seconds) {
    // Multiplied in 64 bits: 5000000 seconds are 5000000000 ms, capped to 4294967295, where 32-bit
    // arithmetic would wrap to 705032704.
    const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000u,
                                           std::numeric_limits<uint32_t>::max());
    return std::chrono::milliseconds(ms);
}

}  // namespace

void QivAlarmManager::registerAlarmExecutor(IAlarmExecutor* newExecutor) {
    // Waits for a notification running on another thread, so once this returns the previous
    // executor gets no further calls.
    std::lock_guard<std::recursive_mutex> lock(executorMutex);
    executor = newExecutor;
}

void QivAlarmManager::setClock(Clock newClock) {
    std::lock_guard<std::mutex> lock(tableMutex);
    clock = std::move(newClock);
}

std::chrono::steady_clock::time_point QivAlarmManager::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

void QivAlarmManager::notify(IAlarmDefs::ALARM_TYPE type, bool raised) {
    std::lock_guard<std::recursive_mutex> lock(executorMutex);
    if (executor != nullptr) {
        executor->updateAlarmState(type, raised);
    }
}

void QivAlarmManager::raiseAlarm(IAlarmDefs::ALARM_TYPE type, unsigned retention, unsigned repeat) {
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto at = now();
        auto it = alarms.find(type);
        if (it != alarms.end()) {
            // Already raised: only its retention starts again.
            it->second.retention = retention;
            it->second.repeat = repeat;
            it->second.raisedAt = at;
            return;
        }
        QivAlarm alarm;
        alarm.type = type;
        alarm.retention = retention;
        alarm.repeat = repeat;
        if (retention != 0) alarm.raisedAt = at;
        if (repeat != 0) alarm.lastRepeat = at;
        alarms.emplace(type, alarm);
    }
    notify(type, true);
}

void QivAlarmManager::cancelAalrm(IAlarmDefs::ALARM_TYPE type) {
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        alarms.erase(type);
    }
    // Sent even when the type was not raised.
    notify(type, false);
}

void QivAlarmManager::run() {
    std::vector<std::pair<IAlarmDefs::ALARM_TYPE, bool>> changes;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto at = now();
        for (auto it = alarms.begin(); it != alarms.end();) {
            QivAlarm& alarm = it->second;
            // Strictly later than the limit: with retention 10, a run exactly 10 s after the raise
            // keeps the alarm. An expired alarm skips its repeat check.
            if (alarm.retention != 0 && alarm.raisedAt + toPeriod(alarm.retention) < at) {
                QIV_LOG_INFO("Alarm : " << IAlarmDefs::toString(alarm.type)
                                        << ", retention period passsed.");
                changes.emplace_back(alarm.type, false);
                it = alarms.erase(it);
                continue;
            }
            if (alarm.repeat != 0 && alarm.lastRepeat + toPeriod(alarm.repeat) < at) {
                // Restarts from the current time, so a late run does not catch up: with repeat 5,
                // a run after 17 s sends one notification, not three.
                alarm.lastRepeat = at;
                QIV_LOG_INFO("Alarm : " << IAlarmDefs::toString(alarm.type) << ", repeat triggered.");
                changes.emplace_back(alarm.type, true);
            }
            ++it;
        }
    }
    for (const auto& [type, raised] : changes) {
        notify(type, raised);
    }
}

}  // namespace Qiv
