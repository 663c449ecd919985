/*
 * Checks the console output of QivSWProgressManager and the summary text of ResultContext. The
 * progress tests each use a fresh manager and compare everything it prints. The summary tests
 * share one process-wide ResultContext, so their fixture removes the ids they use before and after
 * each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "helpers/QivSWProgressManager.h"
#include "helpers/ResultContext.h"

namespace {

using Qiv::QivSWProgressManager;
using Qiv::ResultContext;

template <typename Steps>
std::string consoleOf(Steps steps) {
    ::testing::internal::CaptureStdout();
    steps();
    return ::testing::internal::GetCapturedStdout();
}

// The first step prints "<", later ones a dash, and the one reaching the size "->" and a newline.
// Size 4 thus gives "<", "-", "-", "->". With sizes 0 and 1 the first step also closes, without a
// dash. Setting the status to 2 of 3 prints nothing, and the next step is the closing one.
TEST(ProgressBar, OneLineFromFirstStepToSize) {
    struct {
        const char* what;
        uint32_t size;
        uint32_t startAt;  // set as status after the size, unless 0
        int increments;
        const char* console;
    } cases[] = {
        {"size 4", 4, 0, 4, "<--->\n"},
        {"size 3", 3, 0, 3, "<-->\n"},
        {"beyond the size: a closing mark each time", 3, 0, 4, "<-->\n->\n"},
        {"size 0 closes at once", 0, 0, 1, "<>\n"},
        {"size 1 closes at once", 1, 0, 1, "<>\n"},
        {"a status set in between starts with a dash", 3, 2, 1, "->\n"},
        {"half way", 10, 0, 5, "<----"},
    };
    for (const auto& c : cases) {
        QivSWProgressManager progress;
        const std::string out = consoleOf([&] {
            progress.setPartialProgressSize(c.size);
            if (c.startAt != 0) progress.setPartialProgressStatus(c.startAt);
            for (int i = 0; i < c.increments; ++i) progress.incrementPartialProgressStatus();
        });
        EXPECT_EQ(out, c.console) << c.what;
    }
}

TEST(ProgressBar, TextsLabelsAndErrors) {
    QivSWProgressManager progress;
    const std::string out = consoleOf([&] {
        progress.addTextString("abc");
        progress.addTextLine("def");
        // The main size and its increment leave no trace in the expected output, and error strings
        // are only stored, in the order added.
        progress.setMainProgressSize(10);
        progress.incrementMainProgressStatus();
        progress.setMainProgressLabel("main");
        progress.setPartialProgressLabel("part");
        progress.addErrorString("first");
        progress.addErrorString("second");
    });
    EXPECT_EQ(out, "abcdef\nmain\npart\n");
    EXPECT_EQ(progress.getErrorStrings(), (std::vector<std::string>{"first", "second"}));
}

class Summary : public ::testing::Test {
protected:
    ResultContext& results = *ResultContext::GetInstance();
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    void clear() {
        // An id used by a new test must be added here, or its result stays in the singleton.
        // Removing an id that has no result is allowed.
        for (uint32_t id : {3u, 4u, 5u, 12u}) results.removeResult(id);
    }
};

// The order is numeric: 12 comes after 5, where sorting as text would put it first. An empty
// reason drops the whole reason part.
TEST_F(Summary, OneLinePerElementInIdOrder) {
    EXPECT_EQ(results.getFullResult(), "");
    results.setResult(12, true, "");
    results.setResult(5, false, "");
    results.setResult(3, true, "x");
    results.setResult(3, false, "timeout");  // replaces both fields
    results.setResult(4, true, "already current");
    EXPECT_EQ(results.getFullResult(),
              "Element: 3 Result: FAILED , reason: timeout\n"
              "Element: 4 Result: SUCCESS, reason: already current\n"
              "Element: 5 Result: FAILED \n"
              "Element: 12 Result: SUCCESS\n");
}

// False therefore means either failed or not recorded.
TEST_F(Summary, ResultOfAnIdWithoutOneIsFalse) {
    EXPECT_FALSE(results.getResult(4));
    results.setResult(4, true, "");
    EXPECT_TRUE(results.getResult(4));
    results.removeResult(4);
    EXPECT_FALSE(results.getResult(4));
    results.removeResult(4);
}

TEST_F(Summary, RecordedAndReadFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (uint32_t id : {3u, 4u, 5u, 12u}) {
        // Each thread writes its own id while reading the full text, which covers the others'
        // entries too. The last round is i = 199, an odd number, so each id must end as failed
        // with "run 199".
        threads.emplace_back([this, id] {
            for (int i = 0; i < 200; ++i) {
                results.setResult(id, i % 2 == 0, "run " + std::to_string(i));
                (void)results.getFullResult();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results.getFullResult(),
              "Element: 3 Result: FAILED , reason: run 199\nElement: 4 Result: FAILED , reason: run 199\n"
              "Element: 5 Result: FAILED , reason: run 199\nElement: 12 Result: FAILED , reason: run 199\n");
}

}  // namespace
