/*
 * Runs VariableConfigManager against real files: parsing into rows, writing and reloading, and
 * what survives a failure. The fixture gives each test an empty folder and a manager that has
 * loaded nothing; initialize sets the path and delimiter that later read and write calls use.
 * Tests compare both sides, the rows in memory and the bytes on disk, since a failed call must
 * leave the two as they were.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ScratchRoot.h"
#include "utilities/VariableConfigManager.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

class VariableConfigTest : public ::testing::Test {
protected:
    // Clears the folder before the test, not after it, so leftovers of an earlier run can't affect
    // the result and the files of a failed test stay for inspection.
    void SetUp() override {
        folder = fs::path(QivTest::ScratchRoot::get().path()) / "vcm" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
        file = (folder / "qivsa_hui.config").string();
    }

    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // manager reads them.
    void put(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

    // Gives an empty string for a missing file as well as for an empty one.
    std::string contents() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Only the file itself is left in the folder: no temporary files.
    void expectNoLeftovers() const {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename(), "qivsa_hui.config") << entry.path();
        }
    }

    fs::path folder;
    std::string file;
    Qiv::VariableConfigManager manager;
};

TEST_F(VariableConfigTest, ReadsRowsAndFields) {
    // A blank line gives no row, but a line holding just the delimiter gives a row with one empty
    // field. A carriage return stays in the last field, and a last line without a newline still
    // counts.
    struct Case {
        const char* content;
        Rows rows;
    } const cases[] = {
        {"a|,|b|,|c\n\nd\n", {{"a", "b", "c"}, {"d"}}},
        {"a|,||,|c\n", {{"a", "", "c"}}},
        {"a|,|b|,|\n", {{"a", "b"}}},
        {"|,|a\n", {{"", "a"}}},
        {"|,|\n", {{""}}},
        {"a|,|b\r\n", {{"a", "b\r"}}},
        {"a|,|b|\n", {{"a", "b|"}}},
        {"x\ny", {{"x"}, {"y"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put(c.content);
        // A new reader for each case, so rows kept from the case before can't stand in for a load
        // that did nothing.
        Qiv::VariableConfigManager reader;
        ASSERT_TRUE(reader.initialize(file, "|,|"));
        EXPECT_EQ(reader.getContent(), c.rows);
    }
}

TEST_F(VariableConfigTest, ParseLineWithOtherDelimiters) {
    // The file does not exist here; initialize still succeeds, and parseLine needs only the
    // delimiter.
    ASSERT_TRUE(manager.initialize(file, ","));
    EXPECT_EQ(manager.parseLine("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(manager.parseLine(""), (std::vector<std::string>{}));
    // An empty delimiter splits nothing instead of looping forever.
    ASSERT_TRUE(manager.initialize(file, ""));
    EXPECT_EQ(manager.parseLine("a|,|b"), (std::vector<std::string>{"a|,|b"}));
}

TEST_F(VariableConfigTest, WriteReplacesFileAndReloads) {
    put("old|,|content\nmore\n");
    ASSERT_TRUE(manager.initialize(file, "|,|"));
    // The empty second row is written as a blank line, which the reload skips, so two rows go out
    // and one comes back.
    ASSERT_TRUE(manager.write({{"x", "y"}, {}}));
    EXPECT_EQ(contents(), "x|,|y\n\n");
    EXPECT_EQ(manager.getContent(), (Rows{{"x", "y"}}));

    // A field holding the delimiter is written as is and splits when read back.
    ASSERT_TRUE(manager.write({{"a|,|b", "c"}}));
    EXPECT_EQ(contents(), "a|,|b|,|c\n");
    EXPECT_EQ(manager.getContent(), (Rows{{"a", "b", "c"}}));
    expectNoLeftovers();
}

TEST_F(VariableConfigTest, MissingFileKeepsRows) {
    ASSERT_TRUE(manager.initialize(file, "|,|"));
    EXPECT_TRUE(manager.getContent().empty());

    put("a|,|b\n");
    ASSERT_TRUE(manager.read());
    fs::remove(file);
    // A missing file counts as success and leaves the loaded rows alone, unlike the unreadable
    // paths of the next test.
    EXPECT_TRUE(manager.read());
    EXPECT_EQ(manager.getContent(), (Rows{{"a", "b"}}));
}

TEST_F(VariableConfigTest, UnreadablePathFailsAndKeepsRows) {
    put("a\n");
    ASSERT_TRUE(manager.initialize(file, "|,|"));

    fs::remove(file);
    // A folder in place of the file makes reading fail for root too, which permission bits would
    // not.
    fs::create_directory(file);
    const QivTest::LogMark mark;
    EXPECT_FALSE(manager.read());
    EXPECT_EQ(manager.getContent(), (Rows{{"a"}}));
    EXPECT_NE(mark.text().find("ERROR_LEVEL"), std::string::npos);
    fs::remove(file);

    // A FIFO is refused at once, not waited on.
    ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    EXPECT_FALSE(manager.read());
    EXPECT_EQ(manager.getContent(), (Rows{{"a"}}));
    fs::remove(file);

    // Root reads files whatever their permission bits, so this part would fail under it.
    if (::geteuid() != 0) {
        put("b\n");
        fs::permissions(file, fs::perms::none);
        EXPECT_FALSE(manager.read());
        EXPECT_EQ(manager.getContent(), (Rows{{"a"}}));
    }
}

TEST_F(VariableConfigTest, FailedWriteLeavesOldFileWhole) {
    put("keep|,|me\n");
    ASSERT_TRUE(manager.initialize(file, "|,|"));

    // The write runs out of room half-way: the old file must survive intact.
    const std::string big(64 * 1024, 'z');
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the size limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the system call fails with an error that the manager can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowers only the soft limit, as an unprivileged process could not raise the hard one again.
    // The row is over 64 KiB, so it can't fit in 4096 bytes.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so the result is only stored here and checked once
    // the limit and the signal handler are restored.
    const bool written = manager.write({{big, "y"}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    EXPECT_EQ(contents(), "keep|,|me\n");
    EXPECT_EQ(manager.getContent(), (Rows{{"keep", "me"}}));
    expectNoLeftovers();
}

TEST_F(VariableConfigTest, WriteRefusesFoldersAndMissingParents) {
    fs::create_directory(file);
    manager.initialize(file, "|,|");
    EXPECT_FALSE(manager.write({{"x"}}));
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);

    const std::string nowhere = (folder / "missing" / "file.config").string();
    manager.initialize(nowhere, "|,|");
    EXPECT_FALSE(manager.write({{"x"}}));
    // A write does not create missing parent folders.
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST_F(VariableConfigTest, WriteReplacesSymlinkInsteadOfFollowingIt) {
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path target = elsewhere / "target";

    // A dangling link: the write must not create its target.
    fs::create_symlink(target, file);
    ASSERT_TRUE(manager.initialize(file, "|,|"));
    ASSERT_TRUE(manager.write({{"x"}}));
    EXPECT_FALSE(fs::exists(target));
    // symlink_status looks at the path itself without following a link, so this holds only if a
    // real file has taken the link's place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

    // A link to a file: the link is replaced, the file it named is untouched.
    fs::remove(file);
    std::ofstream(target) << "other\n";
    fs::create_symlink(target, file);
    ASSERT_TRUE(manager.write({{"y"}}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(contents(), "y\n");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "other\n");
}

}  // namespace
