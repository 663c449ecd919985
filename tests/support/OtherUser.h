#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace QivTest {

// The unprivileged user and group that the work runs as.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Closes a descriptor at the end of its scope: declared before the work that
// uses it, it outlives that work.
struct ClosedAtEnd {
    int fd = -1;
    ~ClosedAtEnd() {
        if (fd >= 0) ::close(fd);
    }
};

// Work done as another user (tests run as root), each piece on a thread of
// this process that has that user and group: the sockets and files it makes
// are the other user's, its descriptors and limits are the test's. Work
// closes what it opens and leaves the test's descriptors alone. Not a child
// process: the sanitizers' allocators keep no fork handlers, so a child forked
// while another thread held one of their locks waited for ever at its first
// allocation. Each piece waits at a common gate, so that start() lets them
// all go at the same moment.
class OtherUserTasks {
public:
    OtherUserTasks() { gateOk = ::pipe2(gate, O_CLOEXEC) == 0; }
    ~OtherUserTasks() {
        start();
        waitAll();
        if (gateOk) ::close(gate[0]);
    }
    OtherUserTasks(const OtherUserTasks&) = delete;
    OtherUserTasks& operator=(const OtherUserTasks&) = delete;

    static bool available() { return ::geteuid() == 0; }

    // The work counts as done well when it returns true.
    void spawn(const std::function<bool()>& work) {
        if (!gateOk) return;
        auto task = std::make_unique<Task>();
        Task* self = task.get();
        const int gateIn = gate[0];
        task->thread = std::thread([self, work, gateIn] {
            char byte = 0;
            while (::read(gateIn, &byte, 1) < 0 && errno == EINTR) {
            }  // returns when the gate closes
            // The raw calls: the C library's would change every thread.
            const bool dropped = ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                                 ::syscall(SYS_setresgid, kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
                                 ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) == 0;
            // An exception fails this piece alone, as it ended only a child before.
            try {
                self->passed = dropped && work();
            } catch (...) {
                self->passed = false;
            }
            self->finished = true;
        });
        tasks.push_back(std::move(task));
    }

    void start() {
        if (gateOk && !started) ::close(gate[1]);
        started = true;
    }

    // True once every piece of work has ended.
    bool finished() const {
        for (const auto& task : tasks) {
            if (!task->finished) return false;
        }
        return true;
    }

    // How many pieces failed (or could not be started).
    int waitAll() {
        int failed = gateOk ? 0 : 1;
        for (auto& task : tasks) {
            task->thread.join();
            if (!task->passed) ++failed;
        }
        // A thread that changed its user left the whole process undumpable.
        if (!tasks.empty()) ::prctl(PR_SET_DUMPABLE, 1);
        tasks.clear();
        return failed;
    }

private:
    struct Task {
        std::thread thread;
        std::atomic<bool> finished{false};
        bool passed = false;
    };
    int gate[2] = {-1, -1};
    bool gateOk = false;
    bool started = false;
    std::vector<std::unique_ptr<Task>> tasks;
};

}  // namespace QivTest
