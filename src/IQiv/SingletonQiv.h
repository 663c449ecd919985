#pragma once

#include <atomic>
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
        static T instance;
        return &instance;
    }

    static std::mutex& GetMutex() {
        static std::mutex mutex;
        return mutex;
    }

    // True once the instance has been destroyed at exit.
    static bool IsDestroyed() { return destroyed_.load(); }

protected:
    SingletonQiv() = default;
    ~SingletonQiv() { destroyed_.store(true); }
    SingletonQiv(const SingletonQiv&) = delete;
    SingletonQiv& operator=(const SingletonQiv&) = delete;

private:
    struct MutexInit {
        MutexInit() { SingletonQiv<T>::GetMutex(); }
    };
    static inline MutexInit mutexInit_{};
    static inline std::atomic<bool> destroyed_{false};
};

}  // namespace Qiv
