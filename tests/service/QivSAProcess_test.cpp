#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ShellSignals.h"
#include "support/TempInstallRoot.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time of day of the first log line from `from` on that holds `text`,
// as the service stamped it; -1 when there is none.
std::chrono::microseconds stampOf(const std::string& log, const std::string& text, std::size_t from = 0) {
    const auto at = log.find(text, from);
    if (at == std::string::npos) return std::chrono::microseconds(-1);
    const auto newline = log.rfind('\n', at);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    // "16/12/2026 19:58:58.659628 INFO_LEVEL ..."
    int hours = 0, minutes = 0, seconds = 0, micros = 0;
    if (std::sscanf(log.c_str() + begin, "%*d/%*d/%*d %d:%d:%d.%d", &hours, &minutes, &seconds, &micros) != 4) {
        return std::chrono::microseconds(-1);
    }
    return std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds) +
           std::chrono::microseconds(micros);
}

class ServiceProcess : public ::testing::Test {
protected:
    QivTest::TempInstallRoot root;
    pid_t pid = -1;

    void launch() {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            QivTest::shellSignals();
            ::execl(QIV_SA_PROCESS_PATH, "qiv_sa_process", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    std::string log() { return root.read("logs/qiv_runtime_service_0.log"); }

    bool hasThreadNamed(const std::string& name) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string text;
            if (std::getline(comm, text) && text == name) return true;
        }
        return false;
    }

    bool waitForLog(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Exit status, or -1 when the process did not end in time.
    int waitExit(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(ServiceProcess, SigtermEndsTheMainLoopCleanly) {
    launch();
    ASSERT_TRUE(waitForLog("Starts blocking mode", 30s)) << log();
    ::kill(pid, SIGTERM);
    // Tearing the runtime down and the sanitizers' exit checks take seconds
    // on a loaded machine: the exit gets a generous limit.
    EXPECT_EQ(waitExit(60s), 0) << log();
    const std::string text = log();
    // The loop itself ends within its 100 ms tick of the signal, on the
    // service's own stamps; room for a machine four times slower.
    const auto caught = stampOf(text, "Signal caught: 15 (");
    const auto stopping = stampOf(text, " stop (", text.find("Signal caught: 15 ("));
    ASSERT_GE(caught.count(), 0) << text;
    ASSERT_GE(stopping.count(), 0) << text;
    auto loopEnded = stopping - caught;
    if (loopEnded < 0us) loopEnded += 24h;  // past midnight
    EXPECT_LT(loopEnded, 400ms) << text;
    for (const char* expected : {"Signal caught: 15 (", "Terminating runner...", "Terminating runner DONE.",
                                 " stop (", "MAIN LOOP, TIME: "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST_F(ServiceProcess, EarlySigtermIsNotLost) {
    launch();
    // While the service is still starting: its first log line is there, the
    // main loop has not begun (the first connection cycle takes about 2 s).
    ASSERT_TRUE(waitForLog("ConnectionManager::initialize()", 30s)) << log();
    ASSERT_EQ(log().find("MAIN LOOP"), std::string::npos) << "too late for the early path\n" << log();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(10s), 0) << log();
    const std::string text = log();
    const auto caught = text.find("Signal caught: 15 (");
    const auto loop = text.find("Starts blocking mode");
    ASSERT_NE(caught, std::string::npos) << text;
    ASSERT_NE(loop, std::string::npos) << text;
    EXPECT_LT(caught, loop) << "the signal came during start-up";
    EXPECT_NE(text.find("MAIN LOOP, TIME: "), std::string::npos) << text;
}

// Started as a shell starts it (nothing blocked, nothing ignored), the
// service takes a broken pipe as the error of that one write, on every
// thread: libjack writes to its server without MSG_NOSIGNAL, and a server
// that died under a write would otherwise end the service. SIGPIPE, whichever
// thread takes it, leaves it running, and SIGTERM still ends it.
TEST_F(ServiceProcess, ABrokenPipeLeavesTheServiceRunning) {
    launch();
    ASSERT_TRUE(waitForLog("Starts blocking mode", 30s)) << log();
    const uint64_t pipeBit = uint64_t{1} << (SIGPIPE - 1);
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mask = [&](const std::string& field) {
        const auto at = status.find(field + ":\t");
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    // The main thread's mask, as the shell gave it; dispositions are the process's.
    EXPECT_EQ(mask("SigBlk") & pipeBit, 0u) << status;
    EXPECT_NE(mask("SigIgn") & pipeBit, 0u) << status;
    // Ended by SIGPIPE, the exit status would be 141.
    for (int i = 0; i < 3; ++i) ::kill(pid, SIGPIPE);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(60s), 0) << log();
}

// SIGUSR1 from another process is none of the service's business: SIGTERM
// must still end it afterwards.
TEST_F(ServiceProcess, ForeignSigusr1LeavesSigtermWorking) {
    launch();
    ASSERT_TRUE(waitForLog("Starts blocking mode", 30s)) << log();
    ::kill(pid, SIGUSR1);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(waitExit(0ms), -1) << "SIGUSR1 ended the service\n" << log();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(5s), 0) << log();
    EXPECT_NE(log().find("Signal caught: 15 ("), std::string::npos) << log();
}

// A FIFO at the main configuration path: the service runs without log files
// and still ends on SIGTERM (nothing waits for a writer on the FIFO).
TEST_F(ServiceProcess, FifoAsMainConfigurationStillEndsOnSigterm) {
    std::filesystem::remove(root.path("config/qivconfig.xml"));
    ASSERT_EQ(::mkfifo(root.path("config/qivconfig.xml").c_str(), 0666), 0);
    launch();
    // Past start-up when nothing blocks: the surface engine's thread, which
    // the service starts last, runs (there is no log to look at).
    ASSERT_TRUE(QivTest::waitUntil([&] { return hasThreadNamed("hui_msgs"); }, 60s));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(10s), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root.path("logs")));
}

}  // namespace
