// Every test program's hang watch. CTest, or the whole-program runner, ends
// a program that runs past its time without a word about where it stood; so
// shortly before that end the watch writes the stack of every thread of the
// program, and of every process it started (a service, a JACK server), to
// the program's standard error, taken with gdb.
//
//   QIV_TEST_TIMEOUT     seconds one test may run (default: what CTest gives
//                        each test of this program, see tests/CMakeLists.txt)
//   QIV_PROGRAM_TIMEOUT  seconds the whole process may run (CTest's time for
//                        its one test, or the whole-program runner's time)
//
// The stacks are taken once per test and once for the program, a quarter of
// the time (at most a minute) before its end. A missing gdb costs one line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QivTest {
// The time CTest gives each test of this program (a source of its own per program).
extern const int kSecondsPerTest;
}  // namespace QivTest

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point programStart = Clock::now();

// gdb on several sanitized processes of a loaded machine takes tens of seconds.
Clock::duration fireAfter(std::chrono::seconds limit) { return limit - std::min<Clock::duration>(limit / 4, 60s); }

std::optional<std::chrono::seconds> secondsFrom(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) return std::nullopt;
    return std::chrono::seconds(value);
}

long wholeSeconds(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

struct Watch {
    // Set before the thread starts.
    int out = STDERR_FILENO;
    std::string gdb;  // empty: none found
    std::string pathVariable;
    std::string homeVariable;
    std::chrono::seconds testLimit{0};

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::string test;  // the running test; empty between tests
    std::string lastTest;
    Clock::time_point testStart;
    bool testTaken = false;
    std::optional<Clock::time_point> programDeadline;
};

Watch* watch = nullptr;  // set and read on the thread that runs the tests

void say(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string findGdb(const char* path) {
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/gdb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Every process below root (a parent before its children); the kernel here
// may lack /proc/<pid>/task/<tid>/children, so each process's parent is read.
std::vector<pid_t> withDescendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> all{root};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto [from, to] = children.equal_range(all[i]);
        for (auto it = from; it != to; ++it) all.push_back(it->second);
    }
    return all;
}

std::string nameOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// gdb's own output goes straight to ours: the traced process, this thread
// included, stands still while gdb works, so nothing of it may relay.
void runGdb(const Watch& w, pid_t pid) {
    std::string target = std::to_string(pid);
    std::vector<std::string> words{w.gdb, "-batch", "-nx", "-p", target, "-ex", "set pagination off",
                                   "-ex", "thread apply all bt"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The environment as the program started: a test may change it under us
    // (setenv). Without DEBUGINFOD_URLS: no network in the test's namespace.
    std::string path = w.pathVariable;
    std::string home = w.homeVariable;
    std::string locale = "LC_ALL=C";
    char* environment[] = {path.data(), home.data(), locale.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, w.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, w.out, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, w.gdb.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        say(w.out, "cannot start " + w.gdb + ": " + std::strerror(failed) + "\n");
        return;
    }
    // A gdb that hangs must not keep the other processes' stacks.
    const auto until = Clock::now() + 120s;
    for (;;) {
        const pid_t done = ::waitpid(child, nullptr, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;  // ECHILD: a test reaped it
        if (Clock::now() >= until) {
            say(w.out, "gdb took too long on process " + target + "\n");
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

void takeStacks(const Watch& w, const std::string& what) {
    const std::string mark = "[ STACKS   ] ";
    if (w.gdb.empty()) {
        say(w.out, mark + what + ": stacks can't be taken, there is no gdb\n");
        return;
    }
    const auto start = Clock::now();
    const pid_t self = ::getpid();
    const std::vector<pid_t> processes = withDescendants(self);
    for (const pid_t pid : processes) {
        std::string header = mark + what + ": stacks of every thread of process " + std::to_string(pid) + " (" +
                             nameOf(pid) + ")";
        if (pid != self) header += ", which the test program started";
        say(w.out, header + "\n");
        runGdb(w, pid);
    }
    // How long it took tells whether the lead before the end is enough.
    say(w.out, mark + "end of the stacks of " + std::to_string(processes.size()) + " process" +
                   (processes.size() == 1 ? "" : "es") + ", taken in " + std::to_string(wholeSeconds(Clock::now() - start)) +
                   " s (" + what + ")\n");
}

// One thread per program, asleep until the next deadline.
void watchLoop(Watch& w) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        std::optional<Clock::time_point> next;
        const bool testDue = !w.test.empty() && !w.testTaken;
        if (testDue) next = w.testStart + fireAfter(w.testLimit);
        if (w.programDeadline && (!next || *w.programDeadline < *next)) next = w.programDeadline;
        if (!next) {
            w.changed.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        if (now < *next) {
            w.changed.wait_until(lock, *next);
            continue;
        }
        std::string what;
        if (!w.test.empty()) {
            what = "test " + w.test + " still running after " + std::to_string(wholeSeconds(now - w.testStart)) + " s";
        }
        if (w.programDeadline && now >= *w.programDeadline) {
            w.programDeadline.reset();
            const std::string program = std::to_string(wholeSeconds(now - programStart));
            if (!what.empty()) {
                what += " (the program after " + program + " s)";
            } else {
                what = "test program still running after " + program + " s, " +
                       (w.lastTest.empty() ? "before its first test" : "after test " + w.lastTest + " ended");
            }
        }
        if (!w.test.empty()) w.testTaken = true;
        lock.unlock();
        takeStacks(w, what);
        lock.lock();
    }
}

void startWatch() {
    // A death test's fresh process: the watch of the process that started it covers it.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    auto* w = new Watch;  // lives as long as the process, as its thread does
    w->testLimit = secondsFrom("QIV_TEST_TIMEOUT").value_or(std::chrono::seconds(QivTest::kSecondsPerTest));
    if (const auto limit = secondsFrom("QIV_PROGRAM_TIMEOUT")) w->programDeadline = programStart + fireAfter(*limit);
    // A test may capture stderr for a while; the stacks go where it first led.
    const int out = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out >= 0) w->out = out;
    const char* path = std::getenv("PATH");
    w->gdb = findGdb(path);
    w->pathVariable = std::string("PATH=") + (path ? path : "");
    const char* home = std::getenv("HOME");
    w->homeVariable = std::string("HOME=") + (home ? home : "/");
    // The watch takes no signal meant for the test's own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread([w] {
        ::pthread_setname_np(::pthread_self(), "qiv_hang_watch");
        watchLoop(*w);
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    thread.detach();
    watch = w;
}

class HangListener : public ::testing::EmptyTestEventListener {
    // Before the global environments' set-up: the thread is in every count a
    // test takes of the program's threads.
    void OnTestProgramStart(const ::testing::UnitTest&) override { startWatch(); }

    void OnTestStart(const ::testing::TestInfo& info) override {
        if (watch == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->test = std::string(info.test_suite_name()) + "." + info.name();
            watch->testStart = Clock::now();
            watch->testTaken = false;
        }
        watch->changed.notify_one();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        if (watch == nullptr) return;
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->lastTest = watch->test;
        watch->test.clear();
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangListener);
    return true;
}();

}  // namespace
