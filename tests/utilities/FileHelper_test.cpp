/*
 * Checks how FileHelper changes modes, deletes, creates folders, reads and writes, on real files
 * in a temporary folder. Most of the weight lies on writeFileAtomically, which has two paths:
 * where the folder is writable the file is replaced by a new one, otherwise its content is
 * rewritten in place. The in-place tests need a second user, so they skip themselves without root.
 * Several tests also look for leftover hidden files, since a write must clean up after itself
 * whether it succeeds or fails.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

#include "support/FreshProcess.h"
#include "support/OtherUser.h"
#include "support/TempInstallRoot.h"
#include "utilities/FileHelper.h"

namespace {

using Qiv::FileHelper;
namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits and keeps the permissions together with the setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class FileHelperTest : public ::testing::Test {
protected:
    QivTest::TempInstallRoot dir{""};

    // The mode is set by chmod after the content is written, so the umask has no influence on it
    // and a read-only mode such as 0400 does not hinder the write.
    fs::path file(const std::string& name, const std::string& content, mode_t mode) {
        dir.write(name, content);
        const fs::path path = dir.path(name);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Temporary files are hidden ones in the same folder.
    std::vector<std::string> temporaries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.root)) {
            const std::string name = entry.path().filename();
            if (name.front() == '.') names.push_back(name);
        }
        return names;
    }
};

TEST_F(FileHelperTest, SetAllPermissionsAddsWriteForEveryoneOnRegularFilesOnly) {
    const fs::path plain = file("plain", "x", 0644);
    EXPECT_TRUE(FileHelper::setAllPermissions(plain));
    // Write bits are added to what is there and nothing is taken away: 0644 | 0222 = 0666.
    EXPECT_EQ(modeOf(plain), 0666u);

    const fs::path readOnly = file("ro", "x", 0400);
    EXPECT_TRUE(FileHelper::setAllPermissions(readOnly));
    // 0400 | 0222 = 0622: group and others may write but still not read.
    EXPECT_EQ(modeOf(readOnly), 0622u);

    EXPECT_FALSE(FileHelper::setAllPermissions(dir.path("missing")));
    EXPECT_FALSE(fs::exists(dir.path("missing")));

    // A link is never followed: neither the link nor its target changes.
    const fs::path target = file("target", "x", 0600);
    fs::create_symlink(target, dir.path("link"));
    EXPECT_FALSE(FileHelper::setAllPermissions(dir.path("link")));
    EXPECT_EQ(modeOf(target), 0600u);

    fs::create_directory(dir.path("folder"));
    ::chmod(dir.path("folder").c_str(), 0755);
    EXPECT_FALSE(FileHelper::setAllPermissions(dir.path("folder")));
    EXPECT_EQ(modeOf(dir.path("folder")), 0755u);
}

TEST_F(FileHelperTest, DeleteFileRemovesOnlyRegularFiles) {
    const fs::path plain = file("plain", "x", 0644);
    EXPECT_TRUE(FileHelper::deleteFile(plain));
    EXPECT_FALSE(fs::exists(plain));
    // A second delete finds nothing and reports false, so true means that a file was really
    // removed.
    EXPECT_FALSE(FileHelper::deleteFile(plain));

    fs::create_directory(dir.path("folder"));
    EXPECT_FALSE(FileHelper::deleteFile(dir.path("folder")));
    EXPECT_TRUE(fs::is_directory(dir.path("folder")));
}

TEST_F(FileHelperTest, CreateDirectoryMakesOneLevelOrAcceptsWhatIsThere) {
    EXPECT_TRUE(FileHelper::createDirectory(dir.path("made/").string()));
    EXPECT_TRUE(fs::is_directory(dir.path("made")));
    EXPECT_TRUE(FileHelper::createDirectory(dir.path("made").string()));

    // Anything already there counts, a file too.
    file("plain", "x", 0644);
    EXPECT_TRUE(FileHelper::createDirectory(dir.path("plain").string()));
    EXPECT_EQ(dir.read("plain"), "x");

    // One level only, and no error escapes.
    EXPECT_FALSE(FileHelper::createDirectory(dir.path("missing/child/").string()));
    EXPECT_FALSE(fs::exists(dir.path("missing")));
    // Here the parent exists but is a regular file, which must give false just like a missing
    // parent.
    EXPECT_FALSE(FileHelper::createDirectory(dir.path("plain/child").string()));
    EXPECT_FALSE(FileHelper::createDirectory(""));
}

TEST_F(FileHelperTest, ReadRegularFileNeverWaitsOnOtherKinds) {
    using R = FileHelper::ReadResult;
    file("plain", "text", 0644);
    fs::create_symlink(dir.path("plain"), dir.path("link"));
    fs::create_directory(dir.path("folder"));
    // Opening a FIFO for reading normally blocks until a writer appears. Nobody writes to this
    // one, so a plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0666), 0);
    // A link to a regular file counts as regular, unlike in setAllPermissions and
    // writeFileAtomically, which refuse links. A path that runs through a file, plain/x, is
    // reported as MISSING.
    const struct {
        const char* name;
        R result;
        bool readable;
    } cases[] = {
        {"plain", R::OK, true},       {"link", R::OK, true},           {"missing", R::MISSING, false},
        {"plain/x", R::MISSING, false}, {"folder", R::NOT_REGULAR, false}, {"fifo", R::NOT_REGULAR, false},
    };
    for (const auto& c : cases) {
        std::string content = "unchanged";
        EXPECT_EQ(FileHelper::readRegularFile(dir.path(c.name), content), c.result) << c.name;
        // The output string is touched only on success; on each other result the caller keeps its
        // earlier value.
        EXPECT_EQ(content, c.result == R::OK ? "text" : "unchanged") << c.name;
        EXPECT_EQ(FileHelper::isReadableRegularFile(dir.path(c.name)), c.readable) << c.name;
    }
}

TEST_F(FileHelperTest, AtomicWriteReplacesWholeFileAndKeepsItsMode) {
    const fs::path path = file("conf.xml", "old content", 0640);
    // Opened before the write, this descriptor stays bound to the old file. It tells replacement
    // from rewriting: had the content been changed in place, the read below would return the new
    // bytes.
    const int oldReader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(oldReader, 0);

    ASSERT_TRUE(FileHelper::writeFileAtomically(path, "new"));
    EXPECT_EQ(dir.read("conf.xml"), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    // A reader that had the file open still sees the complete old content.
    char buffer[32] = {};
    // "old content" is 11 bytes long, and the zeroed buffer supplies the terminator that the
    // string comparison needs.
    EXPECT_EQ(::read(oldReader, buffer, sizeof(buffer)), 11);
    EXPECT_STREQ(buffer, "old content");
    ::close(oldReader);

    EXPECT_TRUE(FileHelper::writeFileAtomically(dir.path("fresh.xml"), "made"));
    EXPECT_EQ(dir.read("fresh.xml"), "made");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileHelperTest, AtomicWriteRefusesLinksAndMissingFolders) {
    const fs::path target = file("target", "keep", 0644);
    fs::create_symlink(target, dir.path("link"));
    // Replacing by name would turn the link into a regular file, and writing through it would
    // change the target. Both are ruled out here: the target keeps its content and the link stays
    // a link.
    EXPECT_FALSE(FileHelper::writeFileAtomically(dir.path("link"), "changed"));
    EXPECT_EQ(dir.read("target"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path("link")));

    // A link to nothing must not be mistaken for a free name, nor may its target be created
    // through it.
    fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
    EXPECT_FALSE(FileHelper::writeFileAtomically(dir.path("dangling"), "x"));
    EXPECT_FALSE(fs::exists(dir.path("nowhere")));

    fs::create_directory(dir.path("folder"));
    EXPECT_FALSE(FileHelper::writeFileAtomically(dir.path("folder"), "x"));
    EXPECT_FALSE(FileHelper::writeFileAtomically(dir.path("gone/file.xml"), "x"));
    EXPECT_TRUE(temporaries().empty());
}

// Configuration files are writable by everyone, their folder is not: a user
// who may write the file but not the folder still changes it, in place, and
// the file keeps its owner, its mode and its identity.
TEST_F(FileHelperTest, AtomicWriteRewritesInPlaceWhenTheFolderIsClosed) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir.root.c_str(), 0755);
    // The old content is 11 bytes. The cases write 27, 5 and 0 bytes, so the file has to grow,
    // shrink and become empty; a shorter write that forgot to truncate would leave the old tail
    // behind. The last case denies write permission on the file as well, so neither path is open.
    const struct {
        std::string content;
        mode_t mode;
        bool written;
    } cases[] = {
        {"longer than the old content", 0666, true},
        {"short", 0666, true},
        {"", 0666, true},
        {"not ours to write", 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 30));
        const fs::path path = file("conf.xml", "old content", c.mode);
        // Taken after file() has set up this round, so the comparison below covers only what the
        // other user's write did.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        {
            QivTest::OtherUserTasks other;
            other.spawn([&] { return FileHelper::writeFileAtomically(path, c.content); });
            other.start();
            // The result is the number of failed tasks: 0 when the write returned true, 1 when it
            // was refused.
            EXPECT_EQ(other.waitAll(), c.written ? 0 : 1);
        }
        EXPECT_EQ(dir.read("conf.xml"), c.written ? c.content : "old content");
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The same inode number proves that the file was rewritten and not replaced; a replacement
        // would also have changed the owner from root to the other user.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_TRUE(temporaries().empty());
    }
}

// The same rewrite running into the file size limit fails before any byte
// changes. The limit and the ignored SIGXFSZ hold for a whole process: they
// are set in a fresh process of this program, where that write is all that
// runs. Here they would fail or cut whatever another thread of the test
// wrote meanwhile (a log line).
TEST(FileHelperSizeLimit, AnInPlaceRewriteOverTheLimitLeavesTheFileAsItWas) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    QivTest::inFreshProcess([] {
        QivTest::TempInstallRoot dir{""};
        ::chmod(dir.root.c_str(), 0755);
        dir.write("conf.xml", "old content");
        const fs::path path = dir.path("conf.xml");
        ::chmod(path.c_str(), 0666);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit is lowered. Keeping the hard limit as it was lets the saved value be
        // restored afterwards.
        const rlimit small{4096, saved.rlim_max};
        // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with an
        // error that the code can handle. It is set before the limit and restored after it, so the
        // low limit is never in force with the default action.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        int failed = 0;
        {
            QivTest::OtherUserTasks other;
            // 65536 bytes against a limit of 4096: simply starting to write would get the first
            // part into the file and then fail, destroying the old 11 bytes.
            other.spawn([&] { return FileHelper::writeFileAtomically(path, std::string(64 * 1024, 'z')); });
            other.start();
            failed = other.waitAll();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(failed, 1) << "the write was reported done";
        EXPECT_EQ(dir.read("conf.xml"), "old content");
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode & 07777, 0666u);
        // The fixture's temporaries() is not available in this plain TEST, so the search for
        // hidden leftovers is repeated here.
        for (const auto& entry : fs::directory_iterator(dir.root)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    });
}

// A reader never sees a rewrite in place half-done (new beginning, old end).
TEST_F(FileHelperTest, ReadersNeverSeeAnInPlaceRewriteHalfDone) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir.root.c_str(), 0755);
    // The texts differ in both letter and length, so a mixture of them, or a cut-off version of
    // the longer one, equals neither.
    const std::string longer(60000, 'a');
    const std::string shorter(30000, 'b');
    const fs::path path = file("conf.xml", longer, 0666);
    QivTest::OtherUserTasks other;
    other.spawn([&] {
        bool ok = true;
        // The write stands to the left of && so that it runs in each round even after a failure;
        // the other way round, the first failure would stop all further writes.
        for (int i = 0; i < 300; ++i) ok = FileHelper::writeFileAtomically(path, i % 2 ? longer : shorter) && ok;
        return ok;
    });
    other.start();
    int torn = 0;
    int reads = 0;
    for (; reads < 20000; ++reads) {
        std::string content;
        ASSERT_EQ(FileHelper::readRegularFile(path, content), FileHelper::ReadResult::OK);
        if (content != longer && content != shorter) ++torn;
        // Asks only on each hundredth read whether the writer is done, so that most of the time
        // goes into reading. The bound of 20000 ends the loop even if the writer never finishes.
        if (reads % 100 == 0 && other.finished()) break;
    }
    EXPECT_EQ(other.waitAll(), 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// A writer waits for another holder of the file's lock, but not for ever.
TEST_F(FileHelperTest, WritersWaitForTheLockHolderWithinBounds) {
    const fs::path path = file("conf.xml", "old", 0666);
    // An flock lock belongs to the open file description, so a lock taken here also blocks a
    // writer in the same process that opens the file itself. No second process is needed.
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // The async policy forces a thread of its own. A deferred task would not start before get(),
    // and wait_for would not report a timeout.
    auto waiting = std::async(std::launch::async, [&] { return FileHelper::writeFileAtomically(path, "new"); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(dir.read("conf.xml"), "old");
    ::flock(holder, LOCK_UN);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(dir.read("conf.xml"), "new");

    // A lock that is never given back: the write gives up, the file stays.
    const int stuck = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(::flock(stuck, LOCK_EX), 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileHelper::writeFileAtomically(path, "lost"));
    // The bound is generous: it tells giving up from waiting endlessly and does not pin down the
    // exact waiting time.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // Readers do not wait for it for long either.
    std::string content;
    // The exclusive lock is still held at this point, so the read has to succeed without getting a
    // lock of its own.
    EXPECT_EQ(FileHelper::readRegularFile(path, content), FileHelper::ReadResult::OK);
    EXPECT_EQ(content, "new");
    ::close(stuck);
    ::close(holder);
    EXPECT_TRUE(temporaries().empty());
}

}  // namespace
