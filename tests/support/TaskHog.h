#pragma once

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace QivTest {

// Other programs of one user that take every task its limit allows, as a
// user's programs may: until they are released, no process or thread of that
// user can be made (root's aside). Tasks are counted per user over the whole
// machine, so the user must be one that nothing else uses meanwhile.
class TaskHog {
public:
    TaskHog() = default;
    ~TaskHog() { release(); }
    TaskHog(const TaskHog&) = delete;
    TaskHog& operator=(const TaskHog&) = delete;

    // True once the user's tasks have reached `limit`; `made` tells how many
    // of them the hog holds.
    bool start(uid_t uid, rlim_t limit, std::string& error) {
        int report[2];
        int hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) {
            error = "no pipe";
            return false;
        }
        // Made before the fork: a child of a threaded test must not allocate,
        // as another thread may have held the allocator's lock at the fork.
        std::vector<pid_t> sleepers;
        sleepers.reserve(limit);
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            const rlimit tasks{limit, limit};
            if (::setrlimit(RLIMIT_NPROC, &tasks) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(1);
            }
            // Small programs that wait; they are ended when released.
            char program[] = "/bin/sleep";
            char seconds[] = "600";
            char* argv[] = {program, seconds, nullptr};
            while (sleepers.size() < sleepers.capacity()) {
                pid_t sleeper = -1;
                if (::posix_spawn(&sleeper, program, nullptr, nullptr, argv, environ) != 0) break;
                sleepers.push_back(sleeper);
            }
            const int count = static_cast<int>(sleepers.size());
            (void)!::write(report[1], &count, sizeof count);
            char byte;
            (void)!::read(hold[0], &byte, 1);  // returns when released, or the test has gone
            for (pid_t sleeper : sleepers) ::kill(sleeper, SIGKILL);
            for (pid_t sleeper : sleepers) ::waitpid(sleeper, nullptr, 0);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        holdFd = hold[1];
        if (pid < 0) {
            ::close(report[0]);
            error = "no fork";
            return false;
        }
        const bool reported = ::read(report[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made);
        ::close(report[0]);
        if (!reported) error = "the hog could not become user " + std::to_string(uid);
        return reported;
    }

    // Ends its programs and waits until they are gone.
    void release() {
        if (holdFd >= 0) ::close(holdFd);
        holdFd = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    int made = 0;

private:
    pid_t pid = -1;
    int holdFd = -1;
};

}  // namespace QivTest
