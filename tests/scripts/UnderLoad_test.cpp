// The load script stands between a terminal (or a CI runner) and the
// command it runs: a signal to it must reach the command, and it must wait
// for the command and hand back its status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempInstallRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A command that reports the ending signals it receives and exits with a
// status of its own for each; it says when it is ready for them.
const char* const kCommand = R"(#!/bin/sh
trap 'echo "got INT"; exit 7' INT
trap 'echo "got TERM"; exit 8' TERM
trap 'echo "got HUP"; exit 9' HUP
echo "ready $$"
while :; do sleep 0.05 > /dev/null; done
)";

// Whether the process runs (a zombie waiting for its parent does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

// Reads what is there to read, without waiting for more.
std::string drain(int fd) {
    std::string text;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// Reads lines until one starts with `prefix`; everything read goes to `seen`.
bool readUntil(int fd, const std::string& prefix, std::string& seen, std::string& line) {
    std::string pending;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        seen += c;
        if (c != '\n') {
            pending += c;
            continue;
        }
        if (pending.rfind(prefix, 0) == 0) {
            line = pending;
            return true;
        }
        pending.clear();
    }
}

TEST(UnderLoadScript, aSignalToTheScriptReachesTheCommandWhoseStatusIsReturned) {
    QivTest::TempInstallRoot scratch("");
    const fs::path command = scratch.path("command.sh");
    scratch.write("command.sh", kCommand);
    fs::permissions(command, fs::perms::owner_all);

    struct Case {
        const char* name;
        int signal;
        const char* heard;
        int status;
    } const cases[] = {
        {"SIGINT", SIGINT, "got INT", 7},
        {"SIGTERM", SIGTERM, "got TERM", 8},
        {"SIGHUP", SIGHUP, "got HUP", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        // As from a terminal: whatever this test was started with, the
        // script starts with the signals at their defaults.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::string script = QIV_UNDER_LOAD_SCRIPT;
        std::vector<std::string> words{script, "-n", "1", "--", command.string()};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, script.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ASSERT_EQ(spawned, 0);

        std::string seen;
        std::string ready;
        const bool isReady = readUntil(out[0], "ready ", seen, ready);
        // Everything the script has started by now: its loop and the command.
        const std::vector<pid_t> started = childrenOf(pid);
        pid_t commandPid = -1;
        if (isReady) {
            std::istringstream(ready.substr(6)) >> commandPid;
            ::kill(pid, c.signal);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Whatever outlived the script is a fault; it is ended here.
        std::vector<pid_t> left;
        for (pid_t child : started) {
            if (running(child)) {
                left.push_back(child);
                ::kill(child, SIGKILL);
            }
        }
        seen += drain(out[0]);
        ::close(out[0]);
        ASSERT_TRUE(isReady) << seen;

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status << "\n" << seen;
        EXPECT_NE(seen.find(std::string(c.heard) + "\n"), std::string::npos) << seen;
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the script\n" << seen;
        EXPECT_FALSE(running(commandPid));
    }
}

}  // namespace
