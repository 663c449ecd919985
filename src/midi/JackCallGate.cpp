/*
 * Lets one thread at a time call into JACK, finds a call that does not come back and then closes
 * the gate for good. A Section enters, renames its record for each further call and exits in its
 * destructor; these steps keep a record per thread under one mutex, which findStuck and stuck read
 * from other threads. gaveUp is set but not cleared here, so after it waiting threads are turned
 * away, and a thread listed in `left` is parked when it next comes through the gate.
 */
#include "midi/JackCallGate.h"

#include <utility>

namespace Qiv {

namespace {

// A thread whose owner has left it stays here for the rest of the process:
// what it would return to may be gone.
[[noreturn]] void park() {
    // Allocated and not freed, so that static destruction at process exit cannot take them from
    // under a parked thread.
    static auto* mutex = new std::mutex();
    static auto* never = new std::condition_variable();
    std::unique_lock<std::mutex> lock(*mutex);
    for (;;) never->wait(lock);
}

}  // namespace

JackCallGate& JackCallGate::process() {
    static auto* gate = new JackCallGate();
    return *gate;
}

JackCallGate::Section::Section(JackCallGate& gate, const char* call, std::string what) : gate(gate) {
    held = gate.enter(call, std::move(what));
}

JackCallGate::Section::~Section() {
    // Only a Section that got in may exit: otherwise it would clear the holder while another
    // thread is inside.
    if (held) gate.exit();
}

bool JackCallGate::Section::call(const char* name) {
    gate.rename(name);
    return !gate.givenUp();
}

bool JackCallGate::enter(const char* call, std::string what) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(state);
    // Recorded before the wait, so that stuck() sees a waiting thread too; holding stays false,
    // which keeps findStuck from reporting it.
    calls[self] = Call{call, std::move(what), Clock::now(), false, ++serials};
    turn.wait(lock, [this] { return gaveUp || !holder; });
    if (gaveUp) {
        calls.erase(self);
        // Left while it waited: its owner no longer waits for it either.
        const bool wasLeft = left.count(self) != 0;
        // park() does not return, so the mutex has to be released first or every other thread
        // would block on it.
        lock.unlock();
        if (wasLeft) park();
        return false;
    }
    holder = self;
    Call& mine = calls[self];
    mine.holding = true;
    // The time starts again once the gate is held: after 10 s of waiting and 6 s in the call,
    // findStuck sees 6 s.
    mine.since = Clock::now();
    mine.serial = ++serials;
    return true;
}

void JackCallGate::exit() {
    const auto self = std::this_thread::get_id();
    bool wasLeft = false;
    {
        std::lock_guard<std::mutex> lock(state);
        calls.erase(self);
        holder.reset();
        wasLeft = left.count(self) != 0;
    }
    turn.notify_all();
    if (wasLeft) park();
}

void JackCallGate::rename(const char* call) {
    const auto self = std::this_thread::get_id();
    bool wasLeft = false;
    {
        std::lock_guard<std::mutex> lock(state);
        wasLeft = left.count(self) != 0;
        const auto mine = calls.find(self);
        if (wasLeft) {
            // It makes no further call: none may be reported as in progress.
            if (mine != calls.end()) calls.erase(mine);
            if (holder == self) holder.reset();
        } else if (mine != calls.end()) {
            mine->second.name = call;
            mine->second.since = Clock::now();
            // A new serial makes this a new call to findStuck, which can report it even if an
            // earlier one under the same hold was reported.
            mine->second.serial = ++serials;
        }
    }
    // Back from a call its owner no longer waits for: it goes no further.
    if (wasLeft) {
        // The holder was cleared above; waiting threads must hear of it before this one stops for
        // ever.
        turn.notify_all();
        park();
    }
}

std::optional<JackCallGate::Stuck> JackCallGate::findStuck(Clock::duration limit) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(state);
    for (const auto& [thread, call] : calls) {
        // Serials start at 1, so the initial `reported` of 0 skips no call.
        if (!call.holding || now - call.since < limit || call.serial == reported) continue;
        reported = call.serial;
        gaveUp = true;
        turn.notify_all();
        return Stuck{call.name, call.what, now - call.since};
    }
    return std::nullopt;
}

void JackCallGate::giveUp() {
    {
        std::lock_guard<std::mutex> lock(state);
        gaveUp = true;
    }
    turn.notify_all();
}

bool JackCallGate::stuck(std::thread::id thread, Clock::duration age) const {
    std::lock_guard<std::mutex> lock(state);
    const auto found = calls.find(thread);
    if (found == calls.end()) return false;
    // Once JACK is given up, a recorded call counts as stuck whatever its age.
    return gaveUp || Clock::now() - found->second.since >= age;
}

void JackCallGate::leave(std::thread::id thread) {
    {
        std::lock_guard<std::mutex> lock(state);
        left.insert(thread);
        gaveUp = true;
    }
    turn.notify_all();
}

bool JackBoundLock::lock(const JackCallGate& gate) {
    std::unique_lock<std::mutex> guard(mutex);
    // A free lock is taken even after JACK was given up; only a wait for a held one ends early.
    while (held) {
        if (gate.givenUp()) return false;
        // Giving up JACK does not signal `freed`, so the wait wakes every 20 ms to look at the
        // gate again.
        freed.wait_for(guard, std::chrono::milliseconds(20));
    }
    held = true;
    return true;
}

void JackBoundLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
    }
    freed.notify_all();
}

}  // namespace Qiv
