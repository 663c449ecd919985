/*
 * Starts real child processes through ProcessImpl, directly or by way of ProcessFactory, and
 * checks how they are launched, ended and reaped. The tests keep the child's pid and look it up in
 * /proc afterwards, since a handle's own answer could not show a leftover zombie. LogMark covers
 * what the handle reports only through the log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process/ProcessFactory.h"
#include "process/ProcessImpl.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The state letter of /proc/<pid>/stat; none once the process has been reaped.
char processState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or a ')', so the last one
    // is searched: in "12 (a) b) S 1" the state S is two places after it.
    const auto close = text.rfind(')');
    // A reaped process has no stat file, so the text stays empty and the result is '\0'; a zombie
    // still has one and gives 'Z'.
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// A copy of a system program in a folder whose name has blanks.
std::string programWithBlanks(const std::string& name, const std::string& source) {
    const fs::path folder = fs::path(QivTest::ScratchRoot::get().path()) / "dir with blanks" / "bin";
    fs::create_directories(folder);
    const fs::path target = folder / name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target.string();
}

TEST(ProcessHandle, LaunchesWithoutShellKillsAndReapsOnStop) {
    const std::string path = programWithBlanks("sleeper", "/bin/sleep");
    // A descriptor of ours that the child must not get.
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    // Run through a shell unquoted, this path would be split at its blanks and the launch would
    // fail.
    Qiv::ProcessImpl handle(path, {"30"});
    handle.start();
    ASSERT_TRUE(handle.isAlive());
    const int pid = handle.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::path(path));
    std::size_t descriptors = 0;
    ASSERT_TRUE(QivTest::waitUntil(
        [&] {
            // Between fork and exec the child still has ours.
            descriptors = 0;
            std::error_code error;
            for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
                 it != fs::directory_iterator(); ++it) {
                ++descriptors;
            }
            // Three leaves room for the standard streams only. The socket was opened without
            // SOCK_CLOEXEC, so it would survive the exec and be counted unless the launch closes
            // it.
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") == fs::path(path) &&
                   descriptors <= 3;
        },
        2s))
        << descriptors << " descriptors";
    ::close(ours);

    EXPECT_TRUE(handle.stop());
    EXPECT_EQ(processState(pid), '\0');  // gone and reaped: no zombie
    EXPECT_TRUE(handle.stop());          // a second stop does nothing
}

TEST(ProcessHandle, AChildThatExitsIsReportedAndNotSignalled) {
    QivTest::LogMark mark;
    Qiv::ProcessImpl handle("/bin/sh", {"-c", "exit 7"});
    handle.start();
    const int pid = handle.pid();
    // The next checks do not wait, so by the time isAlive first answers false the exit code must
    // be logged and the child reaped.
    ASSERT_TRUE(QivTest::waitUntil([&] { return !handle.isAlive(); }, 3s));
    EXPECT_TRUE(mark.contains("Process terminated with error code: 7"));
    EXPECT_EQ(processState(pid), '\0');
    EXPECT_TRUE(handle.stop());
    EXPECT_FALSE(handle.isAlive());
}

TEST(ProcessHandle, AMissingExecutableLeavesADeadHandle) {
    QivTest::LogMark mark;
    const std::string path = QivTest::ScratchRoot::get().path() + "/bin/not there";
    auto handle = Qiv::ProcessFactory::create(path, {});
    // A missing program does not make start return false; the failure shows in the log and in
    // isAlive.
    EXPECT_TRUE(handle->start());
    EXPECT_TRUE(mark.contains("Something went wrong during process start up, path: " + path));
    EXPECT_FALSE(handle->isAlive());
    EXPECT_TRUE(mark.contains("Process terminated with error code: "));
    EXPECT_TRUE(handle->stop());
}

TEST(ProcessHandle, ReleasingTheLastReferenceKillsTheChild) {
    auto handle = Qiv::ProcessFactory::create("/bin/sleep", {"30"});
    handle->start();
    const int pid = dynamic_cast<Qiv::ProcessImpl&>(*handle).pid();
    ASSERT_GT(pid, 0);
    // This is the only reference, so the handle is destroyed here, and the check below allows no
    // delay: the destructor must both kill and reap the 30 s sleeper.
    handle.reset();
    EXPECT_EQ(processState(pid), '\0');
}

}  // namespace
