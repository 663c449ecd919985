// The load script stands between a terminal (or a CI runner) and the
// command it runs: a signal to it must reach the command, and it must wait
// for the command and hand back its status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempInstallRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A command that reports the ending signals it receives and exits with a
// status of its own for each; it says when it is ready for them.
const char* const kCommand = R"(#!/bin/sh
trap 'echo "got INT"; exit 7' INT
trap 'echo "got TERM"; exit 8' TERM
trap 'echo "got HUP"; exit 9' HUP
trap 'echo "got QUIT"; exit 6' QUIT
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

// The state letter of a process from /proc (R, S, T, ...); empty when gone
// or a zombie.
std::string stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return {};
    return std::string(1, line[close + 2]);
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Starts words[0] (looked up in PATH) with its output and errors to `out`,
// as from a terminal: whatever this test was started with, the signals the
// script passes on start at their defaults. In a process group of its own
// when asked, which stands for the caller's group. -1 when it cannot start.
pid_t spawnWithOutput(std::vector<std::string> words, int out, bool ownGroup) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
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
        {"SIGQUIT", SIGQUIT, "got QUIT", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = spawnWithOutput({QIV_UNDER_LOAD_SCRIPT, "-n", "1", "--", command.string()}, out[1], false);
        ::close(out[1]);
        ASSERT_GT(pid, 0);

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
        // A script that does not end is a fault too: it is ended here.
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000ms);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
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
        EXPECT_TRUE(ended) << "the script did not end\n" << seen;

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status << "\n" << seen;
        EXPECT_NE(seen.find(std::string(c.heard) + "\n"), std::string::npos) << seen;
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the script\n" << seen;
        EXPECT_FALSE(running(commandPid));
    }
}

// A command that only SIGKILL ends, with a child of the same kind in its
// process group; it tells its own, its child's and its parent's (the
// script's) process ids.
const char* const kStubborn = R"(#!/bin/sh
trap '' TERM
sleep 600 &
echo "ready $$ $! $PPID"
exec sleep 600
)";

// Whatever ends the script (a kill to its caller's process group, SIGKILL
// included, which the command's own group does not get), the command and its
// children do not outlive it.
TEST(UnderLoadScript, theCommandDoesNotOutliveTheScriptWhenTheCallersGroupIsKilled) {
    QivTest::TempInstallRoot scratch("");
    const fs::path command = scratch.path("stubborn.sh");
    scratch.write("stubborn.sh", kStubborn);
    fs::permissions(command, fs::perms::owner_all);
    const std::string script = QIV_UNDER_LOAD_SCRIPT;

    struct Case {
        const char* name;
        std::vector<std::string> caller;
        // Sent to the caller (timeout) or, when zero, SIGKILL to its group.
        int signal;
    } const cases[] = {
        // As when its time is up: SIGTERM to its group, SIGKILL a second later.
        {"timeout -k 1", {"timeout", "-k", "1", "600"}, SIGTERM},
        {"SIGKILL to the caller's group", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> words = c.caller;
        words.insert(words.end(), {script, "-n", "1", "--", command.string()});
        const pid_t caller = spawnWithOutput(words, out[1], true);
        ::close(out[1]);
        ASSERT_GT(caller, 0);

        std::string seen;
        std::string ready;
        const bool isReady = readUntil(out[0], "ready ", seen, ready);
        pid_t commandPid = -1;
        pid_t childPid = -1;
        pid_t scriptPid = -1;
        std::istringstream(ready.substr(std::min<std::size_t>(6, ready.size()))) >> commandPid >> childPid >> scriptPid;
        // The command, its child and the script's loop.
        std::vector<pid_t> started{commandPid, childPid};
        if (scriptPid > 0) {
            for (pid_t p : childrenOf(scriptPid)) {
                if (p != commandPid) started.push_back(p);
            }
        }
        if (c.signal != 0) {
            ::kill(caller, c.signal);
        } else {
            ::killpg(caller, SIGKILL);
        }
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(caller, &status, WNOHANG) == caller; }, 60000ms);
        if (!ended) {
            ::killpg(caller, SIGKILL);
            ::waitpid(caller, &status, 0);
        }
        const bool gone = waitUntil(
            [&] {
                for (pid_t p : started) {
                    if (p > 0 && running(p)) return false;
                }
                return true;
            },
            20000ms);
        // Whatever outlived the script is a fault; it is ended here.
        std::vector<pid_t> left;
        for (pid_t p : started) {
            if (p > 0 && running(p)) {
                left.push_back(p);
                ::kill(p, SIGKILL);
            }
        }
        ::close(out[0]);
        ASSERT_TRUE(isReady) << seen;
        ASSERT_GT(childPid, 0) << seen;
        ASSERT_GT(scriptPid, 0) << seen;
        EXPECT_TRUE(ended) << "the caller did not end\n" << seen;
        EXPECT_TRUE(gone && left.empty()) << left.size() << " processes outlived the script\n" << seen;
        EXPECT_EQ(started.size(), 3u) << "the command, its child and the loop";
    }
}

// --- On a terminal ---------------------------------------------------------
//
// An interactive bash on a pseudo-terminal runs the script as its foreground
// job, as a developer does. The terminal sends Ctrl-C's SIGINT to the whole
// foreground process group: the command must still get one SIGINT per
// Ctrl-C, and one per signal to the script (alone or to its group).

// Counts the SIGINTs delivered to it: in the handler itself, as a shell's
// trap would merge one that comes while the first waits to be run. After the
// first it waits 2 s more for any further one, tells the count and exits
// with 10 + the count. (perl-base is part of every Debian system.)
const char* const kCounting = R"(#!/usr/bin/perl
use strict;
use POSIX qw(:signal_h);
my $n = 0;
my $count = POSIX::SigAction->new(sub { $n++ }, POSIX::SigSet->new, 0);
$count->safe(0);
sigaction(SIGINT, $count) or die "sigaction: $!";
$| = 1;
print "ready $$ " . getppid() . "\n";
select(undef, undef, undef, 0.05) while $n == 0;
select(undef, undef, undef, 0.05) for 1 .. 40;
my $heard = $n;
print "got INT #$_\n" for 1 .. $heard;
exit 10 + $heard;
)";

// An interactive bash (no start-up files, no history) on a pseudo-terminal.
class TerminalSession {
public:
    TerminalSession() {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("PS1=", 0) == 0 || entry.rfind("TERM=", 0) == 0 || entry.rfind("HISTFILE=", 0) == 0 ||
                entry.rfind("PROMPT_COMMAND=", 0) == 0 || entry.rfind("BASH_ENV=", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        env.insert(env.end(), {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null"});
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> words{"bash", "--norc", "--noprofile", "-i"};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        shell = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (shell == 0) {
            ::execve("/bin/bash", argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalSession() {
        if (shell <= 0) return;
        type("exit\n");
        if (!waitUntil([&] { return ::waitpid(shell, nullptr, WNOHANG) == shell; }, 5000ms)) {
            ::kill(shell, SIGKILL);
            ::waitpid(shell, nullptr, 0);
        }
        ::close(master);
    }
    bool started() const { return shell > 0; }

    void type(const std::string& keys) {
        for (std::size_t done = 0; done < keys.size();) {
            const ssize_t put = ::write(master, keys.data() + done, keys.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;
            done += static_cast<std::size_t>(put);
        }
    }

    // Reads until text appears after the last match; false when it does not
    // within the limit.
    bool expect(const std::string& text, std::chrono::milliseconds limit = 30000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::size_t at = seen.find(text, cursor); at != std::string::npos) {
                cursor = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got > 0) {
                seen.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                return false;
            }
        }
    }
    // Reads until a line holds text; the rest of that line (without its
    // line end) in rest.
    bool expectLine(const std::string& text, std::string& rest, std::chrono::milliseconds limit = 30000ms) {
        if (!expect(text, limit)) return false;
        const std::size_t from = cursor;
        if (!expect("\n", limit)) return false;
        rest = seen.substr(from, cursor - 1 - from);
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        return true;
    }

    std::string seen;

private:
    pid_t shell = -1;
    int master = -1;
    std::size_t cursor = 0;
};

// The script run as the session's foreground job with one loop, the counting
// command beside it; what it started is ended at the end whatever happens.
class UnderLoadOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        command = scratch.path("counting.pl");
        scratch.write("counting.pl", kCounting);
        fs::permissions(command, fs::perms::owner_all);
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(session.expect("$ ")) << session.seen;
        session.type(std::string(QIV_UNDER_LOAD_SCRIPT) + " -n 1 -- " + command.string() + "\n");
        std::string pids;
        ASSERT_TRUE(session.expectLine("ready ", pids)) << session.seen;
        std::istringstream(pids) >> commandPid >> scriptPid;
        ASSERT_GT(commandPid, 0) << session.seen;
        ASSERT_GT(scriptPid, 0) << session.seen;
        started = childrenOf(scriptPid);
        ASSERT_EQ(started.size(), 2u) << "the loop and the command";
    }
    void TearDown() override {
        for (pid_t pid : started) {
            if (running(pid)) ::kill(pid, SIGKILL);
        }
        if (running(scriptPid)) ::kill(scriptPid, SIGKILL);
    }

    // The command's end as the script and the shell tell it, with exactly one
    // SIGINT heard, and nothing the script started left.
    void expectOneInterruptAndNothingLeft() {
        std::string status;
        ASSERT_TRUE(session.expectLine("under-load.sh: command exited with status ", status)) << session.seen;
        EXPECT_EQ(status, "11") << session.seen;
        session.type("echo \"st\"\"atus $?\"\n");
        ASSERT_TRUE(session.expectLine("\nstatus ", status, 10000ms)) << session.seen;
        EXPECT_EQ(status, "11") << "the shell's $?\n" << session.seen;
        EXPECT_EQ(occurrences(session.seen, "got INT #"), 1u) << session.seen;
        for (pid_t pid : started) EXPECT_FALSE(running(pid)) << pid << " outlived the script";
        EXPECT_FALSE(running(scriptPid));
    }

    QivTest::TempInstallRoot scratch{""};
    TerminalSession session;
    fs::path command;
    pid_t commandPid = -1;
    pid_t scriptPid = -1;
    std::vector<pid_t> started;
};

TEST_F(UnderLoadOnATerminal, oneCtrlCIsOneSigintForTheCommand) {
    session.type("\x03");
    expectOneInterruptAndNothingLeft();
}

TEST_F(UnderLoadOnATerminal, aSigintToTheScriptAloneReachesTheCommandOnce) {
    ASSERT_EQ(::kill(scriptPid, SIGINT), 0);
    expectOneInterruptAndNothingLeft();
}

TEST_F(UnderLoadOnATerminal, aSigintToTheScriptsGroupReachesTheCommandOnce) {
    const pid_t group = ::getpgid(scriptPid);
    ASSERT_GT(group, 0);
    ASSERT_EQ(::killpg(group, SIGINT), 0);
    expectOneInterruptAndNothingLeft();
}

// Ctrl-Z stops the command and the loop with the script; fg continues them.
TEST_F(UnderLoadOnATerminal, ctrlZStopsTheCommandWithTheScriptAndFgGoesOn) {
    session.type("\x1a");
    ASSERT_TRUE(session.expect("Stopped")) << session.seen;
    EXPECT_TRUE(waitUntil([&] { return stateOf(commandPid) == "T"; })) << stateOf(commandPid);
    for (pid_t pid : started) EXPECT_TRUE(waitUntil([&] { return stateOf(pid) == "T"; })) << pid;
    session.type("fg\n");
    EXPECT_TRUE(waitUntil([&] { return stateOf(commandPid) != "T"; })) << stateOf(commandPid);
    for (pid_t pid : started) EXPECT_TRUE(waitUntil([&] { return stateOf(pid) != "T"; })) << pid;
    session.type("\x03");
    expectOneInterruptAndNothingLeft();
}

}  // namespace
