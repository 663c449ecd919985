// Programs of the build run as another user, and the files the sanitizers
// read for them, come from where that user can reach them, wherever the
// build sits: here in a folder only root may enter, as a clone in root's
// home (0700) is.

#include "support/RunAs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/OtherUser.h"
#include "support/TempInstallRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What the program writes, run as the words say; empty when it can't start.
std::string outputOf(std::vector<std::string> words) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program; the copies that dup2 makes on its
    // standard output and error lack the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, which must stay unchanged until the spawn
    // returns.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char chunk[256];
    // End of file comes only when no write end is left open, so the parent's own had to be closed
    // first.
    for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // Waiting before the pipe was drained could hang on a program blocked by a full pipe.
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

TEST(ForOtherUsers, AProgramInAFolderOnlyRootEntersRunsAsAnotherUser) {
    if (!QivTest::canRunUnderLimits()) GTEST_SKIP() << "needs root, setpriv and prlimit to run as another user";
    QivTest::TempInstallRoot hidden("");
    ASSERT_EQ(fs::status(hidden.root).permissions() & fs::perms::others_all, fs::perms::none);

    // Mode 0755 makes place() try a hard link first; 0700 denies others reading, so it goes
    // straight to a copy.
    struct Case {
        const char* name;
        fs::perms mode;
    } const cases[] = {
        {"a program others may run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec},
        {"a program only its owner may run", fs::perms::owner_all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("who-") + (c.mode == fs::perms::owner_all ? "own" : "all") + ".sh";
        hidden.write(name, "#!/bin/sh\nid -u\n");
        fs::permissions(hidden.path(name), c.mode);
        const std::string program = hidden.path(name).string();

        const auto [status, output] = QivTest::runAs(QivTest::kOtherUser, program);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "65534\n");

        std::vector<std::string> words = QivTest::underLimitsAs(QivTest::kOtherUser, {"--nofile=64:64"});
        // Unlike runAs(), underLimitsAs() places nothing itself.
        words.push_back(QivTest::ForOtherUsers::files().place(program));
        EXPECT_EQ(outputOf(words), "65534\n");
    }
}

TEST(ForOtherUsers, ASuppressionsFileInAFolderOnlyRootEntersIsReadByAnotherUser) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run as another user";
    QivTest::TempInstallRoot hidden("");
    hidden.write("suppressions.txt", "leak:somewhere\n");
    const std::string file = hidden.path("suppressions.txt").string();

    const std::string options =
        QivTest::ForOtherUsers::files().options("detect_leaks=1:suppressions=" + file + ":print_suppressions=0");
    const std::string key = ":suppressions=";
    const std::size_t from = options.find(key);
    ASSERT_NE(from, std::string::npos) << options;
    const std::size_t to = options.find(':', from + key.size());
    ASSERT_NE(to, std::string::npos) << options;
    EXPECT_EQ(options.substr(0, from), "detect_leaks=1");
    EXPECT_EQ(options.substr(to), ":print_suppressions=0");
    // With "detect_leaks=1" in front, `from` is 14 and the key has 14 characters, so the path
    // starts at 28.
    const std::string standIn = options.substr(from + key.size(), to - from - key.size());
    EXPECT_NE(standIn, file);

    const auto [status, output] = QivTest::runAs(QivTest::kOtherUser, "/bin/cat " + standIn);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "leak:somewhere\n");
}

}  // namespace
