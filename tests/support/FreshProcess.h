#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace QivTest {

namespace detail {

[[noreturn]] inline void runAndExit(const std::function<void()>& body) {
    body();
    // The child forwards no test events: name its failures here.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
        }
    }
    std::fflush(stderr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace detail

// Runs body in a new process of this test program, started afresh (gtest's
// threadsafe death-test style executes the program again up to this call),
// and fails when anything in body failed there. For what a process does only
// once (the main log keeps the name of its first initialisation, a client
// runtime closes it for good) and for a body that may hang: such a body ends
// the process itself (abandonProcess) when its wait runs out.
//
// Everything before the call runs in both processes; keep it to set-up.
inline void inFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(detail::runAndExit(body), ::testing::ExitedWithCode(0), "");
}

// Ends this (fresh) process at once with a failure; for a wait that ran out
// on something that can no longer be stopped.
[[noreturn]] inline void abandonProcess(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace QivTest
