#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeployScene.h"
#include "support/OtherUser.h"
#include "support/RunAs.h"

namespace {

using QivTest::DeployScene;
using QivTest::StartedTool;
using QivTest::ToolRun;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kError = "Error occurred during requested operation!";
const std::string kBin = "Deploy firmware binary file in Zorv system directory.";
const std::string kConfig = "Deploy configuration XML file in Zorv system directory.";

// Events on the entries of one folder, as they happen.
class FolderWatch {
public:
    FolderWatch(const fs::path& folder, uint32_t mask) : fd(::inotify_init1(IN_CLOEXEC)) {
        if (fd >= 0) ::inotify_add_watch(fd, folder.c_str(), mask);
    }
    ~FolderWatch() {
        if (fd >= 0) ::close(fd);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The name of the next entry with an event of `mask` whose name `wanted`
    // takes; nothing when none comes for a long while.
    std::optional<std::string> next(uint32_t mask, const std::function<bool(const std::string&)>& wanted) {
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            struct pollfd ready {fd, POLLIN, 0};
            if (::poll(&ready, 1, 60000) != 1) return std::nullopt;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if ((event->mask & mask) != 0 && wanted(name)) return name;
            }
        }
    }

private:
    int fd;
};

// Stops a started tool; false when it had ended instead.
bool stopped(const StartedTool& tool) {
    ::kill(tool.pid, SIGSTOP);
    siginfo_t info {};
    // Not reaped here: the run is still collected as usual.
    return ::waitid(P_PID, static_cast<id_t>(tool.pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

// Makes a sparse file of `size` bytes with `mark` as its first and last byte.
void markedFile(const fs::path& file, std::uintmax_t size, char mark) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(file, size);
    std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
    edit.put(mark);
    edit.seekp(static_cast<std::streamoff>(size - 1));
    edit.put(mark);
}

// The first and the last byte of a file, and its size.
struct Ends {
    char first = 0;
    char last = 0;
    std::uintmax_t size = 0;
    bool operator==(const Ends&) const = default;
};
Ends endsOf(const fs::path& file) {
    Ends ends;
    std::ifstream in(file, std::ios::binary);
    ends.size = fs::file_size(file);
    in.get(ends.first);
    in.seekg(static_cast<std::streamoff>(ends.size - 1));
    in.get(ends.last);
    return ends;
}

const struct EndingSignal {
    const char* name;
    int number;
} kEndingSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

class DeployFile : public ::testing::Test {
protected:
    DeployScene scene;

    void SetUp() override {
        fs::create_directories(scene.path("root/deploy/bin"));
        fs::create_directories(scene.path("root/deploy/config"));
    }

    // Hidden temporary files left in a folder.
    std::vector<std::string> leftovers(const std::string& relative) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scene.path(relative))) {
            const std::string name = entry.path().filename();
            if (name.front() == '.') names.push_back(name);
        }
        return names;
    }
};

TEST_F(DeployFile, PlacesTheFileInTheVendorFolderAndReplacesAnOlderOne) {
    scene.write("in/_orvel_v4_1_20.hex", ":00000001FF\n");
    ToolRun run = scene.run({"--deploy-bin", "--input", "_orvel_v4_1_20.hex", "--vendor", "Vennaros"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(), (Words{kBin, "File  _orvel_v4_1_20.hex has been deployed."}));
    EXPECT_EQ(scene.read("root/deploy/bin/Vennaros/_orvel_v4_1_20.hex"), ":00000001FF\n");

    scene.write("in/sub/Vennaros.xml", "<new/>");
    scene.write("root/deploy/config/Vennaros/Vennaros.xml", "<old/>");
    const std::string input = scene.text("in/sub/Vennaros.xml");
    run = scene.run({"--deploy-config", "--input", input, "--vendor", "Vennaros"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(), (Words{kConfig, "File  " + input + " has been deployed."}));
    EXPECT_EQ(scene.read("root/deploy/config/Vennaros/Vennaros.xml"), "<new/>");
    EXPECT_TRUE(leftovers("root/deploy/config/Vennaros").empty());
}

TEST_F(DeployFile, MissingInputOrFolderEndsWithStatus255) {
    ToolRun run = scene.run({"--deploy-bin", "--input", "nothing.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{kBin, "FILE specified in argument list doesn't exist! Terminating...", kError}));
    EXPECT_FALSE(fs::exists(scene.path("root/deploy/bin/V")));

    // Only the vendor's own folder is made, not "deploy/bin/" above it.
    fs::remove_all(scene.path("root/deploy/bin"));
    scene.write("in/f.hex", "x");
    run = scene.run({"--deploy-bin", "--input", "f.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(),
              (Words{kBin, "Can't create directory: " + scene.text("root") + "/deploy/bin/V/, terminating...", kError}));
    EXPECT_FALSE(fs::exists(scene.path("root/deploy/bin")));
}

TEST_F(DeployFile, HostileNamesWriteNothingAnywhere) {
    scene.write("in/f.hex", "x");
    scene.write("in/a\\..\\..\\..\\..\\..\\escaped.hex", "x");
    fs::create_directories(scene.path("root/deploy/bin/V"));
    scene.run({"--help"});  // the configuration files a first run makes
    const std::set<std::string> before = scene.listing();
    struct Case {
        const char* input;
        const char* vendor;
        const char* reason;
    } const cases[] = {
        {"f.hex", "../../../outside", "Vendor name can't be used as a folder name: ../../../outside, terminating..."},
        {"f.hex", "..", "Vendor name can't be used as a folder name: .., terminating..."},
        {"f.hex", "a/b", "Vendor name can't be used as a folder name: a/b, terminating..."},
        {"f.hex", "..\\..\\..\\outside", "Vendor name can't be used as a folder name: ..\\..\\..\\outside, terminating..."},
        {"f.hex", "V..", "Vendor name can't be used as a folder name: V.., terminating..."},
        {"f.hex", ".", "Vendor name can't be used as a folder name: ., terminating..."},
        // The file name itself must stay one name inside the vendor's folder.
        {"a\\..\\..\\..\\..\\..\\escaped.hex", "V",
         "File name can't be used in the vendor's folder: a/../../../../../escaped.hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        const ToolRun run = scene.run({"--deploy-bin", "--input", c.input, "--vendor", c.vendor});
        EXPECT_EQ(run.status, 255);
        Words expected{kBin, c.reason};
        if (std::string(c.reason).rfind("File name", 0) == 0) {
            expected.push_back("ERROR! File  " + std::string(c.input) + " has NOT been deployed.");
        }
        expected.push_back(kError);
        EXPECT_EQ(run.lines(), expected);
        EXPECT_EQ(scene.listing(), before);
    }
    // The refusal is logged as well.
    const std::string log = scene.read("root/logs/qiv_config_0.log");
    EXPECT_NE(log.find("Vendor name can't be used as a folder name: ../../../outside"), std::string::npos);
}

TEST_F(DeployFile, FailedCopyLeavesThePreviousFile) {
    scene.write("root/deploy/bin/V/f.hex", "previous");
    // Something that exists but cannot be copied: a folder of the same name.
    fs::create_directories(scene.path("in/dir/f.hex"));
    ToolRun run = scene.run({"--deploy-bin", "--input", "dir/f.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{kBin, "ERROR! File  dir/f.hex has NOT been deployed.", kError}));
    EXPECT_EQ(scene.read("root/deploy/bin/V/f.hex"), "previous");
    EXPECT_TRUE(leftovers("root/deploy/bin/V").empty());

    // A name that is no file name: the folder itself would "exist".
    run = scene.run({"--deploy-bin", "--input", "dir/", "--vendor", "V"});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.prints("ERROR! File  dir/ has NOT been deployed."));
    EXPECT_TRUE(fs::is_directory(scene.path("root/deploy/bin/V")));
}

TEST_F(DeployFile, SymbolicLinkTargetIsNotFollowedNorReplaced) {
    scene.write("victim.hex", "keep");
    fs::create_directories(scene.path("root/deploy/bin/V"));
    fs::create_symlink(scene.path("victim.hex"), scene.path("root/deploy/bin/V/f.hex"));
    scene.write("in/f.hex", "new");
    const ToolRun run = scene.run({"--deploy-bin", "--input", "f.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(),
              (Words{kBin,
                     "Target is a symbolic link, it won't be replaced: " + scene.text("root") + "/deploy/bin/V/f.hex",
                     "ERROR! File  f.hex has NOT been deployed.", kError}));
    EXPECT_TRUE(fs::is_symlink(scene.path("root/deploy/bin/V/f.hex")));
    EXPECT_EQ(scene.read("victim.hex"), "keep");
}

// A user who may write the file but not its folder still replaces it, by
// rewriting it where it is; one who may write neither changes nothing.
TEST_F(DeployFile, FileInAFolderClosedToTheUserIsRewrittenInPlace) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    scene.run({"--help"});  // the configuration files a first run makes
    scene.write("root/deploy/bin/V/open.hex", "a longer previous content");
    scene.write("root/deploy/bin/V/closed.hex", "kept");
    scene.write("in/open.hex", "new");
    scene.write("in/closed.hex", "new");
    // Everything readable by all, writable by root only (0755), but one file (0666).
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const char* entry : {"", "root", "root/config", "root/logs", "root/deploy", "root/deploy/bin",
                              "root/deploy/bin/V", "root/deploy/bin/V/closed.hex", "in", "in/open.hex",
                              "in/closed.hex"}) {
        fs::permissions(scene.path(entry), readable);
    }
    fs::permissions(scene.path("root/deploy/bin/V/open.hex"), fs::perms::owner_read | fs::perms::owner_write |
                                                                  fs::perms::group_read | fs::perms::group_write |
                                                                  fs::perms::others_read | fs::perms::others_write);
    struct stat before {};
    ASSERT_EQ(::stat(scene.text("root/deploy/bin/V/open.hex").c_str(), &before), 0);

    ToolRun run = scene.run({"--deploy-bin", "--input", "open.hex", "--vendor", "V"}, QivTest::kOtherUser);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.lines(), (Words{kBin, "File  open.hex has been deployed."}));
    EXPECT_EQ(scene.read("root/deploy/bin/V/open.hex"), "new");
    struct stat after {};
    ASSERT_EQ(::stat(scene.text("root/deploy/bin/V/open.hex").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);

    run = scene.run({"--deploy-bin", "--input", "closed.hex", "--vendor", "V"}, QivTest::kOtherUser);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{kBin, "ERROR! File  closed.hex has NOT been deployed.", kError}));
    EXPECT_EQ(scene.read("root/deploy/bin/V/closed.hex"), "kept");
    EXPECT_TRUE(leftovers("root/deploy/bin/V").empty());
}

// In a folder shared by a group, each member's deployment keeps the file's
// group and mode, so that the next member may replace it in turn; the owner
// is kept where it can be (by root), otherwise the file becomes the user's.
TEST_F(DeployFile, ReplacedFileKeepsItsGroupAndModeForTheNextMemberOfTheGroup) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    constexpr gid_t kShared = 50;
    scene.run({"--help"});  // the configuration files a first run makes
    scene.write("root/deploy/bin/V/fw.hex", "from 1001");
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const char* entry : {"", "root", "root/config", "root/logs", "root/deploy", "root/deploy/bin", "in"}) {
        fs::permissions(scene.path(entry), readable);
    }
    ASSERT_EQ(::chown(scene.text("root/deploy/bin/V").c_str(), 0, kShared), 0);
    fs::permissions(scene.path("root/deploy/bin/V"), readable | fs::perms::group_write);
    ASSERT_EQ(::chown(scene.text("root/deploy/bin/V/fw.hex").c_str(), 1001, kShared), 0);
    ASSERT_EQ(::chmod(scene.text("root/deploy/bin/V/fw.hex").c_str(), 0664), 0);

    struct Case {
        const char* name;
        QivTest::Who who;
        uid_t owner;  // of the file afterwards
    } const cases[] = {
        {"member 1000", {1000, 1000, {kShared}}, 1000},
        {"member 1001", {1001, 1001, {kShared}}, 1001},
        {"member 1000 again", {1000, 1000, {kShared}}, 1000},
        {"root", {0, 0, {}}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.write("in/fw.hex", std::string("from ") + c.name);
        ::chmod(scene.text("in/fw.hex").c_str(), 0644);
        const ToolRun run = scene.run({"--deploy-bin", "--input", "fw.hex", "--vendor", "V"}, c.who);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.lines(), (Words{kBin, "File  fw.hex has been deployed."}));
        EXPECT_EQ(scene.read("root/deploy/bin/V/fw.hex"), std::string("from ") + c.name);
        struct stat after {};
        ASSERT_EQ(::stat(scene.text("root/deploy/bin/V/fw.hex").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, kShared);
        EXPECT_EQ(after.st_mode & 07777, 0664u);
        EXPECT_TRUE(leftovers("root/deploy/bin/V").empty());
    }
}

// A linked folder anywhere below the install root would carry the file
// outside it: refused, and nothing is made on the far side of the link.
TEST_F(DeployFile, LinkedFoldersBelowTheRootAreRefused) {
    scene.write("in/f.hex", "x");
    scene.write("in/V.xml", "<x/>");
    scene.run({"--help"});  // the configuration files a first run makes
    struct Case {
        const char* link;  // made a link to "outside/"
        const char* option;
        const char* input;
        const char* vendor;
    } const cases[] = {
        {"root/deploy/bin/Evil", "--deploy-bin", "f.hex", "Evil"},
        {"root/deploy/config", "--deploy-config", "V.xml", "V"},
        {"root/deploy/bin", "--deploy-bin", "f.hex", "V"},
        {"root/deploy", "--deploy-bin", "f.hex", "V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(scene.path("outside"));
        fs::create_directories(scene.path("outside/bin"));
        fs::create_directories(scene.path("outside/config"));
        fs::remove_all(scene.path(c.link));
        fs::create_directory_symlink(scene.path("outside"), scene.path(c.link));
        const std::set<std::string> before = scene.listing();

        const ToolRun run = scene.run({c.option, "--input", c.input, "--vendor", c.vendor});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.lines(),
                  (Words{std::string(c.option) == "--deploy-bin" ? kBin : kConfig,
                         "Folder is a symbolic link, it won't be followed: " + scene.text(c.link) + ", terminating...",
                         kError}));
        EXPECT_EQ(scene.listing(), before);

        fs::remove(scene.path(c.link));
        fs::create_directories(scene.path("root/deploy/bin"));
        fs::create_directories(scene.path("root/deploy/config"));
    }
}

// The file goes through a buffer, never whole into memory: a file far
// larger than the tool's usual footprint is copied without it growing.
TEST_F(DeployFile, LargeFileIsCopiedAsAStream) {
    constexpr std::uintmax_t kSize = 256u << 20;
    {
        std::ofstream sparse(scene.path("in/big.hex"), std::ios::binary);
    }
    fs::resize_file(scene.path("in/big.hex"), kSize);  // a hole: no disk used
    const ToolRun run = scene.run({"--deploy-bin", "--input", "big.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.lines(), (Words{kBin, "File  big.hex has been deployed."}));
    EXPECT_EQ(fs::file_size(scene.path("root/deploy/bin/V/big.hex")), kSize);
    EXPECT_TRUE(leftovers("root/deploy/bin/V").empty());
    // A spawned child's peak starts from its parent's (the kernel carries it
    // over the exec), so the bound is this process's own peak plus half the file.
    struct rusage own {};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &own), 0);
    EXPECT_LT(run.peakKiB, own.ru_maxrss + static_cast<long>(kSize / 2 / 1024)) << "KiB at the peak";
}

// A deployment ended by a signal halfway through its copy leaves nothing
// behind, and the file it was to replace as it was.
TEST_F(DeployFile, AnInterruptedCopyLeavesNothingBehind) {
    constexpr std::uintmax_t kSize = 1u << 30;  // sparse: no disk used for the input
    const std::string old = "old and whole";
    const fs::path target = scene.path("root/deploy/bin/V/big.hex");
    markedFile(scene.path("in/big.hex"), kSize, 'n');
    scene.run({"--help"});  // the configuration files a first run makes
    for (const EndingSignal& signal : kEndingSignals) {
        SCOPED_TRACE(signal.name);
        bool interrupted = false;
        // The copy is caught while it runs; a machine fast enough to finish
        // first is given another try.
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            scene.write("root/deploy/bin/V/big.hex", old);
            const std::set<std::string> before = scene.listing();
            FolderWatch watch(scene.path("root/deploy/bin/V"), IN_CREATE);
            const StartedTool tool = scene.start({"--deploy-bin", "--input", "big.hex", "--vendor", "V"});
            ASSERT_GT(tool.pid, 0);
            const std::optional<std::string> temporary =
                watch.next(IN_CREATE, [](const std::string& name) { return name.rfind(".big.hex", 0) == 0; });
            ASSERT_TRUE(temporary) << "no temporary file appeared";
            if (stopped(tool)) {
                std::error_code gone;
                const std::uintmax_t written = fs::file_size(scene.path("root/deploy/bin/V/" + *temporary), gone);
                interrupted = !gone && written < kSize;
                if (interrupted) ::kill(tool.pid, signal.number);
                ::kill(tool.pid, SIGCONT);
            }
            const ToolRun run = DeployScene::collect(tool);
            if (!interrupted) continue;
            EXPECT_EQ(run.status, 128 + signal.number) << run.out;
            EXPECT_EQ(fs::file_size(target), old.size()) << "not the old file";
            if (fs::file_size(target) == old.size()) {
                EXPECT_EQ(scene.read("root/deploy/bin/V/big.hex"), old);
            }
            EXPECT_EQ(scene.listing(), before);
        }
        EXPECT_TRUE(interrupted) << "the copy was never caught while it ran";
    }
}

// Where the file can only be rewritten in place, a signal in the middle of
// the rewrite takes effect once it is done: the file is never half new.
TEST_F(DeployFile, AnInterruptedRewriteInPlaceIsFinishedFirst) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    // Written whole once the rewrite is let finish: not too large.
    constexpr std::uintmax_t kSize = 128u << 20;
    scene.run({"--help"});  // the configuration files a first run makes
    markedFile(scene.path("in/big.hex"), kSize, 'n');
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(scene.path("root/deploy/bin/V"));
    for (const char* entry : {"", "root", "root/config", "root/logs", "root/deploy", "root/deploy/bin",
                              "root/deploy/bin/V", "in", "in/big.hex"}) {
        fs::permissions(scene.path(entry), readable);
    }
    const fs::path target = scene.path("root/deploy/bin/V/big.hex");
    const Ends oldEnds{'o', 'o', kSize};
    const Ends newEnds{'n', 'n', kSize};
    for (const EndingSignal& signal : kEndingSignals) {
        SCOPED_TRACE(signal.name);
        bool interrupted = false;
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            markedFile(target, kSize, 'o');
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
            const std::set<std::string> before = scene.listing();
            FolderWatch watch(scene.path("root/deploy/bin/V"), IN_MODIFY);
            const StartedTool tool =
                scene.start({"--deploy-bin", "--input", "big.hex", "--vendor", "V"}, QivTest::kOtherUser);
            ASSERT_GT(tool.pid, 0);
            ASSERT_TRUE(watch.next(IN_MODIFY, [](const std::string& name) { return name == "big.hex"; }))
                << "the file was never written";
            if (stopped(tool)) {
                // Halfway: its beginning new, its end still old.
                interrupted = endsOf(target) == Ends{'n', 'o', kSize};
                if (interrupted) ::kill(tool.pid, signal.number);
                ::kill(tool.pid, SIGCONT);
            }
            const ToolRun run = DeployScene::collect(tool);
            if (!interrupted) continue;
            EXPECT_EQ(run.status, 128 + signal.number) << run.out;
            const Ends after = endsOf(target);
            EXPECT_TRUE(after == oldEnds || after == newEnds)
                << "first '" << after.first << "', last '" << after.last << "', " << after.size << " bytes";
            EXPECT_EQ(scene.listing(), before);
        }
        EXPECT_TRUE(interrupted) << "the rewrite was never caught while it ran";
    }
}

}  // namespace
