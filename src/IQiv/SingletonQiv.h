#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace Qiv {

// Process-wide singleton. Every GetInstance() takes the type's mutex; the
// instance is built on the first call and destroyed at normal exit in reverse
// order of construction. A constructor that throws leaves no instance behind,
// so the next call tries again.
template <typename T>
class SingletonQiv {
public:
    static T* GetInstance() {
        (void)&mutexInit_;  // makes the mutex exist from static initialisation on
        std::lock_guard<std::mutex> lock(GetMutex());
        if (instance_ == nullptr) {
            instance_ = new T;
            // Registered once the instance is complete, like a function-local
            // static, so instances go in reverse order of construction.
            if (!exitHookSet_) {
                std::atexit(&DestroyAtExit);
                exitHookSet_ = true;
            }
        }
        return instance_;
    }

    static std::mutex& GetMutex() {
        static std::mutex mutex;
        return mutex;
    }

    // True once the instance has been destroyed (at exit, or by a reset).
    static bool IsDestroyed() { return destroyed_.load(); }

    // For tests: destroys the instance, so that the next GetInstance() builds
    // a new one (on the install root and configuration of that moment). No
    // other thread may be using the instance.
    static void ResetInstance() { DestroyAtExit(); }

protected:
    SingletonQiv() { destroyed_.store(false); }
    ~SingletonQiv() { destroyed_.store(true); }
    SingletonQiv(const SingletonQiv&) = delete;
    SingletonQiv& operator=(const SingletonQiv&) = delete;

private:
    static void DestroyAtExit() {
        T* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(GetMutex());
            old = instance_;
            instance_ = nullptr;
        }
        // Outside the lock: a destructor may still log, and logging asks for
        // the logger's instance.
        delete old;
    }

    struct MutexInit {
        MutexInit() { SingletonQiv<T>::GetMutex(); }
    };
    static inline MutexInit mutexInit_{};
    static inline std::atomic<bool> destroyed_{false};
    static inline T* instance_{nullptr};  // guarded by GetMutex()
    static inline bool exitHookSet_{false};
};

}  // namespace Qiv
