#include "support/OtherUser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using QivTest::OtherUserTasks;

void allocateSome(char fill) {
    std::vector<std::string> texts;
    for (int k = 0; k < 64; ++k) texts.emplace_back(100 + 37 * k, fill);
}

// Work done as another user runs to its end whatever the test's other threads
// do meanwhile; here they allocate all the time, as a server's threads do.
TEST(OtherUserWork, RunsWhileOtherThreadsAllocate) {
    if (!OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            while (!stop) allocateSome('x');
        });
    }
    // On a thread of its own, so that work that never ends fails the test.
    auto failures = std::make_shared<std::promise<int>>();
    auto counted = failures->get_future();
    std::thread([failures] {
        int failed = 0;
        for (int round = 0; round < 50; ++round) {
            OtherUserTasks other;
            for (int task = 0; task < 2; ++task) {
                other.spawn([] {
                    allocateSome('y');
                    // Its sockets are the other user's: that is how a peer is known.
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    struct stat socketStat {};
                    const bool owned = fd >= 0 && ::fstat(fd, &socketStat) == 0 &&
                                       socketStat.st_uid == QivTest::kOtherUser;
                    if (fd >= 0) ::close(fd);
                    return owned && ::getuid() == QivTest::kOtherUser && ::geteuid() == QivTest::kOtherUser &&
                           ::getgid() == QivTest::kOtherGroup && ::getgroups(0, nullptr) == 0;
                });
            }
            other.start();
            failed += other.waitAll();
        }
        failures->set_value(failed);
    }).detach();
    const bool ended = counted.wait_for(60s) == std::future_status::ready;
    stop = true;
    for (auto& thread : busy) thread.join();
    ASSERT_TRUE(ended) << "work as another user not done after a minute";
    EXPECT_EQ(counted.get(), 0);
    EXPECT_EQ(::getuid(), 0u);
    EXPECT_EQ(::geteuid(), 0u);
}

}  // namespace
