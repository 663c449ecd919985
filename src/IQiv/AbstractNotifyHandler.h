#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

// A thread that sleeps until it is woken and then calls update(). Wake-ups
// that come while update() runs, or before the thread first waits, lead to
// one more call; several of them may share it.
class AbstractNotifyHandler {
public:
    virtual ~AbstractNotifyHandler() {
        // Derived classes stop the thread first; this is the last resort.
        if (notifyThread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(notifyMutex);
                terminated = true;
                wakeUp.notify_all();
            }
            notifyThread.join();
        }
    }

    // Wakes the thread; never waits for a running update().
    virtual void notifyUpdateThread() {
        if (terminated) return;
        std::lock_guard<std::mutex> lock(notifyMutex);
        pending = true;
        wakeUp.notify_one();
    }

    virtual void update() = 0;

    virtual void waitingThread() {
        ScopeLogger scope(__FILE__, __LINE__, "AbstractNotifyHandler::waitingThread()", ILoggerLevel::INFO_LEVEL);
        std::unique_lock<std::mutex> lock(notifyMutex);
        while (!terminated) {
            wakeUp.wait(lock, [this] { return pending || terminated.load(); });
            if (terminated) break;
            pending = false;
            lock.unlock();
            update();
            lock.lock();
        }
    }

    void startNotifyHandler() {
        ScopeLogger scope(__FILE__, __LINE__, "AbstractNotifyHandler::startNotifyHandler", ILoggerLevel::INFO_LEVEL);
        terminated = false;
        try {
            notifyThread = std::thread(&AbstractNotifyHandler::waitingThread, this);
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception : " << e.what());
        }
    }

    void stopNotifyHandler() {
        ScopeLogger scope(__FILE__, __LINE__, "AbstractNotifyHandler::stopNotifyHandler", ILoggerLevel::INFO_LEVEL);
        {
            std::lock_guard<std::mutex> lock(notifyMutex);
            terminated = true;
            wakeUp.notify_all();
        }
        try {
            if (notifyThread.joinable()) notifyThread.join();
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        }
    }

protected:
    std::condition_variable wakeUp;
    std::mutex notifyMutex;
    std::thread notifyThread;
    std::atomic<bool> terminated{false};

private:
    bool pending = false;  // a wake-up not yet taken; guarded by notifyMutex
};

}  // namespace Qiv
