#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace Qiv {

// The calls into libjack that reach a JACK server, one at a time for the whole
// process, and what each thread is doing there.
//
// libjack cancels its own notification threads at any instruction when it
// closes or frees a client; one cancelled while it held libjack's lock on
// clients coming and going leaves that lock held for good, and every later
// open or close of a client in the process waits for ever. A call into a
// server that is stopped waits for ever too. Such a call is found here: after
// STUCK_AFTER it is reported once and JACK is given up for the process (no
// call is made any more; what was made is left as it is), and a thread whose
// owner stopped waiting for it never returns to that owner.
class JackCallGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds STUCK_AFTER{15};

    JackCallGate() = default;
    JackCallGate(const JackCallGate&) = delete;
    JackCallGate& operator=(const JackCallGate&) = delete;

    // The process's gate; never destroyed (a thread may be inside for ever).
    static JackCallGate& process();

    // One hold of the gate by this thread, for a named call that concerns
    // `what` (a port, the listing). False when JACK has been given up: then
    // nothing may be called. Waiting for the gate counts as being in the call.
    class Section {
    public:
        Section(JackCallGate& gate, const char* call, std::string what);
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        explicit operator bool() const { return held; }
        // The next call under this hold; its time starts now. False once JACK
        // has been given up: nothing more may be called then.
        bool call(const char* name);

    private:
        JackCallGate& gate;
        bool held{false};
    };

    // A call that has been in progress for at least `limit`, reported once.
    struct Stuck {
        std::string call;
        std::string what;
        Clock::duration age;
    };
    // Whether the call in progress has been going for `limit` or more. The
    // first time a call is found so, it is returned and JACK is given up.
    std::optional<Stuck> findStuck(Clock::duration limit = STUCK_AFTER);

    bool givenUp() const { return gaveUp.load(); }
    // No call is made any more; threads waiting for the gate give up.
    void giveUp();
    // Whether `thread` has been in (or waiting for) one call for `age` or
    // more, or is in one while JACK has been given up.
    bool stuck(std::thread::id thread, Clock::duration age) const;
    // The owner of `thread` no longer waits for it: JACK is given up, and a
    // call of that thread that returns later never returns to its caller.
    void leave(std::thread::id thread);

private:
    bool enter(const char* call, std::string what);
    void exit();
    void rename(const char* call);

    struct Call {
        const char* name;
        std::string what;
        Clock::time_point since;
        bool holding;
        uint64_t serial;
    };

    mutable std::mutex state;
    std::condition_variable turn;
    // The thread holding the gate; none while it is free.
    std::optional<std::thread::id> holder;
    std::map<std::thread::id, Call> calls;
    std::set<std::thread::id> left;
    uint64_t serials{0};
    uint64_t reported{0};
    std::atomic<bool> gaveUp{false};
};

// A lock that a thread stuck in JACK may hold for ever: a wait for it ends
// when JACK is given up. (Built on a condition variable: the sanitizers do
// not follow timed mutex locks.)
class JackBoundLock {
public:
    // False when JACK was given up before the lock was had.
    bool lock(const JackCallGate& gate);
    void unlock();

    // Holds the lock for a scope, when it could be had.
    class Hold {
    public:
        Hold(JackBoundLock& lock, const JackCallGate& gate) : lock(lock), held(lock.lock(gate)) {}
        ~Hold() {
            if (held) lock.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return held; }

    private:
        JackBoundLock& lock;
        bool held;
    };

private:
    std::mutex mutex;
    std::condition_variable freed;
    bool held{false};
};

}  // namespace Qiv
