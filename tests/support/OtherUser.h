#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace QivTest {

// The unprivileged user and group that children run as.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Child processes that run as another user (tests run as root). Each waits
// at a common gate, so that start() lets them all go at the same moment.
class OtherUserProcesses {
public:
    OtherUserProcesses() { gateOk = ::pipe(gate) == 0; }
    ~OtherUserProcesses() {
        start();
        waitAll();
        if (gateOk) ::close(gate[0]);
    }
    OtherUserProcesses(const OtherUserProcesses&) = delete;
    OtherUserProcesses& operator=(const OtherUserProcesses&) = delete;

    static bool available() { return ::geteuid() == 0; }

    // The child's exit status is 0 when `work` returns true.
    void spawn(const std::function<bool()>& work) {
        if (!gateOk) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte = 0;
            (void)::read(gate[0], &byte, 1);  // returns when the gate closes
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
                                 ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
            ::_exit(dropped && work() ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }

    void start() {
        if (gateOk && !started) ::close(gate[1]);
        started = true;
    }

    // How many children failed (or could not be started).
    int waitAll() {
        int failed = gateOk ? 0 : 1;
        for (pid_t pid : children) {
            int status = 0;
            if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        children.clear();
        return failed;
    }

private:
    int gate[2] = {-1, -1};
    bool gateOk = false;
    bool started = false;
    std::vector<pid_t> children;
};

}  // namespace QivTest
