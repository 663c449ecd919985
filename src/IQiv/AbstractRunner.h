#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/LoggerQiv.h"

namespace Qiv {

// Periodic runner: calls process() every intervalMs, in the caller's thread
// or on a thread of its own, until stop().
class AbstractRunner {
public:
    explicit AbstractRunner(uint32_t intervalMs_ = 100, bool detached_ = false)
        : intervalMs(intervalMs_), detached(detached_) {}

    virtual ~AbstractRunner() {
        if (running) {
            stop();
        } else if (worker.joinable()) {
            worker.join();
        }
    }

    AbstractRunner(const AbstractRunner&) = delete;
    AbstractRunner& operator=(const AbstractRunner&) = delete;

    virtual void start() {
        if (!detached) {
            QIV_LOG_INFO("Starts blocking mode, this method will end, when separate thread will call stop.");
            run();
        } else {
            QIV_LOG_INFO("Starting detached mode...");
            {
                std::lock_guard<std::mutex> lock(pauseMutex);
                workerEnded = false;
            }
            worker = std::thread([this] {
                workerId = std::this_thread::get_id();
                run();
                // Another thread may get this id once this one has ended.
                workerId = std::thread::id();
                {
                    std::lock_guard<std::mutex> lock(pauseMutex);
                    workerEnded = true;
                }
                pauseCondition.notify_all();
            });
        }
    }

    virtual void stop() {
        try {
            requestStop();
            if (detached && workerId.load() == std::this_thread::get_id()) {
                // Called from its own pass: the loop ends after it, nothing to join.
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
            if (detached && worker.joinable()) {
                worker.join();
            }
            QIV_LOG_INFO("Terminating runner DONE.");
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Error during thread termination: " << e.what());
        }
    }

    bool isRunning() const { return running; }

    // Asks the loop to end after its pass, without waiting for it.
    void requestStop() {
        QIV_LOG_INFO("Terminating runner...");
        // Sticky: a stop that comes before the loop has begun still ends it.
        stopRequested = true;
        running = false;
        {
            std::lock_guard<std::mutex> lock(pauseMutex);
        }
        pauseCondition.notify_all();
    }

    // Detached mode: waits up to `limit` for the loop's thread to end; true
    // once it has (joining it then returns at once).
    bool waitForEnd(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(pauseMutex);
        return pauseCondition.wait_for(lock, limit, [this] { return workerEnded; });
    }

protected:
    virtual void process() = 0;

    virtual void run() {
        running = true;
        if (stopRequested) {
            running = false;
        }
        while (running) {
            try {
                process();
            } catch (const std::exception& e) {
                // A failing pass still pauses, so it cannot spin and flood the log.
                QIV_LOG_ERROR("Mostly unhandled exception in master monitor thread: " << e.what());
            }
            pause();
        }
        stopRequested = false;
    }

    std::atomic<bool> running{false};
    std::thread worker;
    const uint32_t intervalMs;
    const bool detached;

private:
    void pause() {
        if (!running || intervalMs == 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(pauseMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
        pauseCondition.wait_until(lock, deadline, [this] { return !running; });
    }

    std::atomic<bool> stopRequested{false};
    // Set by the worker itself: the thread object is still being assigned when it starts.
    std::atomic<std::thread::id> workerId{};
    std::condition_variable pauseCondition;
    std::mutex pauseMutex;
    // Set by the worker as it ends (detached mode), under pauseMutex.
    bool workerEnded{true};
};

}  // namespace Qiv
