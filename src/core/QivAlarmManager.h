#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "IQiv/SingletonQiv.h"
#include "core/IAlarmDefs.h"
#include "core/IAlarmExecutor.h"

namespace Qiv {

// One raised alarm.
struct QivAlarm {
    IAlarmDefs::ALARM_TYPE type{IAlarmDefs::ID_MISMATCH};
    uint32_t retention{0};  // seconds after the last raise; 0: never ends by itself
    uint32_t repeat{0};     // seconds between repeated notifications; 0: none
    std::chrono::steady_clock::time_point raisedAt{};
    std::chrono::steady_clock::time_point lastRepeat{};
};

// Keeps the raised alarms, tells one executor of every change, repeats and
// expires them when run() is called.
class QivAlarmManager : public SingletonQiv<QivAlarmManager> {
    friend class SingletonQiv<QivAlarmManager>;

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    virtual ~QivAlarmManager() = default;

    // Null removes the executor.
    void registerAlarmExecutor(IAlarmExecutor* executor);
    void raiseAlarm(IAlarmDefs::ALARM_TYPE type, unsigned retention, unsigned repeat);
    void cancelAalrm(IAlarmDefs::ALARM_TYPE type);
    // Applies retention and repetition; called periodically.
    void run();

    // Replaces the time source; null restores the steady clock.
    void setClock(Clock clock);

private:
    QivAlarmManager() = default;

    std::chrono::steady_clock::time_point now() const;
    void notify(IAlarmDefs::ALARM_TYPE type, bool raised);

    std::mutex tableMutex;
    std::map<IAlarmDefs::ALARM_TYPE, QivAlarm> alarms;
    // Recursive so that an executor may call back into the manager.
    std::recursive_mutex executorMutex;
    IAlarmExecutor* executor{nullptr};
    Clock clock;  // guarded by tableMutex
};

}  // namespace Qiv
