// The hang watch (HangWatch.cpp): a test still running near the end of its
// time leaves the stacks of its program and of the processes it started.
// The watched program is this one, started again with tests of its own
// (QIV_HANG_WATCH_SUBJECT=program) and a short time per test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kRole = "QIV_HANG_WATCH_SUBJECT";

bool isRole(std::string_view role) {
    const char* value = std::getenv(kRole);
    return value != nullptr && role == value;
}

// This environment without the watch's settings, and with the given ones.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = name == kRole || name == "QIV_TEST_TIMEOUT" || name == "QIV_PROGRAM_TIMEOUT";
        for (const auto& setting : settings) replaced = replaced || setting.substr(0, setting.find('=')) == name;
        if (!replaced) result.emplace_back(text);
    }
    result.insert(result.end(), settings.begin(), settings.end());
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    for (auto& word : words) result.push_back(word.data());
    result.push_back(nullptr);
    return result;
}

// The process the late test started: it tells it is waiting (on descriptor
// 3), then waits here for its standard input to end.
[[gnu::noinline]] void startedByTheLateTestWaits() {
    if (::write(3, "w", 1) != 1) std::_Exit(1);
    ::close(3);
    char c;
    for (ssize_t n; (n = ::read(STDIN_FILENO, &c, 1)) != 0;) {
        if (n < 0 && errno != EINTR) break;
    }
    std::_Exit(0);
}

[[maybe_unused]] const bool startedProcess = [] {
    if (isRole("started")) startedByTheLateTestWaits();
    return true;
}();

// The late test waits here, past its time, for its standard input to end.
[[gnu::noinline]] void waitsPastItsTime() {
    char c;
    for (ssize_t n; (n = ::read(STDIN_FILENO, &c, 1)) != 0;) {
        if (n < 0 && errno != EINTR) break;
    }
}

// The watched program's tests: one that ends in time, one that runs past it.
// The process the late test holds is started before the tests (the watch
// counts from a test's start), so that the late test waits from its start.
class Subject : public ::testing::Test {
public:
    explicit Subject(bool late) : late(late) {}

    static void SetUpTestSuite() {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<std::string> words{"/proc/self/exe"};
        std::vector<std::string> environment = environmentWith({std::string(kRole) + "=started"});
        const int failed = ::posix_spawn(&started, "/proc/self/exe", &actions, nullptr, pointers(words).data(),
                                         pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char c = 0;
        const bool waiting = failed == 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(waiting) << "the process the late test holds did not start";
    }

    static void TearDownTestSuite() {
        int status = -1;
        if (started > 0) ::waitpid(started, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    void TestBody() override {
        if (late) waitsPastItsTime();
    }

private:
    static inline pid_t started = -1;
    const bool late;
};

[[maybe_unused]] const bool subjectTests = [] {
    if (isRole("program")) {
        ::testing::RegisterTest("HangWatchSubject", "EndsInTime", nullptr, nullptr, __FILE__, __LINE__,
                                []() -> Subject* { return new Subject(false); });
        ::testing::RegisterTest("HangWatchSubject", "PastItsTime", nullptr, nullptr, __FILE__, __LINE__,
                                []() -> Subject* { return new Subject(true); });
    }
    return true;
}();

struct WatchedRun {
    pid_t pid = -1;
    std::string output;
    int status = -1;
    bool ended = false;  // within the bound, with its stacks (or the word that there are none)
};

bool stacksDone(const std::string& output) {
    return output.find("] end of the stacks of ") != std::string::npos ||
           output.find("stacks can't be taken") != std::string::npos;
}

// Runs the watched program with a time of 4 s per test: once its late test's
// stacks are written, ends that test (and the process it holds) by closing
// their standard input, and reads on to the program's end.
WatchedRun runWatched(const std::vector<std::string>& settings) {
    WatchedRun run;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // a group of its own, for the worst case
    std::vector<std::string> words{"/proc/self/exe", "--gtest_filter=HangWatchSubject.*"};
    std::vector<std::string> mine{std::string(kRole) + "=program", "QIV_TEST_TIMEOUT=4"};
    mine.insert(mine.end(), settings.begin(), settings.end());
    std::vector<std::string> environment = environmentWith(mine);
    const int failed = ::posix_spawn(&run.pid, "/proc/self/exe", &actions, &attributes, pointers(words).data(),
                                     pointers(environment).data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (failed != 0) {
        ::close(in[1]);
        ::close(out[0]);
        run.pid = -1;
        return run;
    }
    // gdb on two sanitized processes of a loaded machine: tens of seconds.
    const auto until = std::chrono::steady_clock::now() + 100s;
    bool released = false;
    for (;;) {
        if (!released && stacksDone(run.output)) {
            ::close(in[1]);
            released = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n == 0) {
            run.ended = released;
            break;
        }
        if (n > 0) run.output.append(chunk, static_cast<std::size_t>(n));
    }
    if (!run.ended) ::kill(-run.pid, SIGKILL);
    if (!released) ::close(in[1]);
    ::close(out[0]);
    ::waitpid(run.pid, &run.status, 0);
    return run;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool gdbInstalled() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/gdb").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

TEST(HangWatch, ALateTestLeavesTheStacksOfItsProcessAndOfTheProcessesItStartedOnceAndGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        bool withGdb;
    } const cases[] = {
        {"with gdb", {}, true},
        {"without gdb", {"PATH=/nonexistent"}, false},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withGdb && !gdbInstalled()) {
            skipped = true;
            continue;
        }
        const WatchedRun run = runWatched(c.settings);
        ASSERT_GT(run.pid, 0) << "cannot start the watched program";
        EXPECT_TRUE(run.ended) << "no stacks, or no end, within the bound:\n" << run.output;
        // Taking the stacks fails no test, and the late test goes on afterwards.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 2 tests."), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("EndsInTime still running"), std::string::npos) << run.output;
        const std::string late = "[ STACKS   ] test HangWatchSubject.PastItsTime still running after ";
        if (c.withGdb) {
            const std::string program = "stacks of every thread of process " + std::to_string(run.pid) + " (";
            EXPECT_EQ(count(run.output, late), 2u) << run.output;  // one header per process
            EXPECT_EQ(count(run.output, program), 1u) << run.output;
            EXPECT_EQ(count(run.output, "which the test program started"), 1u) << run.output;
            EXPECT_NE(run.output.find("end of the stacks of 2 processes, taken in "), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("waitsPastItsTime"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("startedByTheLateTestWaits"), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(count(run.output, late), 1u) << run.output;
            EXPECT_NE(run.output.find("stacks can't be taken, there is no gdb"), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("stacks of every thread"), std::string::npos) << run.output;
        }
    }
    if (skipped) GTEST_SKIP() << "no gdb here (scripts/install-deps.sh installs it): only the case without it ran";
}

}  // namespace
