/*
 * Runs a simulated unit as a child process for as long as an object lives, and offers helpers for
 * shell commands and for work inside a network namespace. The constructor returns only when the
 * child has created its ready file, so a test may talk to it at once. Stopping ends the child,
 * waits for it and removes the file.
 */
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nettest {

// The simulated unit program, built beside the tests.
inline std::string peerProgram() {
    // Found relative to the running test program: with build/tests/t as the executable, the result
    // is build/tools/discovery_peer/qiv_discovery_peer.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools" / "discovery_peer" / "qiv_discovery_peer").string();
}

// Runs the simulated unit until destroyed.
class PeerProcess {
public:
    // prefix: words put before the program (for example "ip netns exec NAME").
    PeerProcess(std::vector<std::string> prefix, std::vector<std::string> options) {
        static int serial = 0;
        // The process id separates parallel test programs, and the serial number separates several
        // units within one.
        readyFile = "/tmp/qiv_peer_ready_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
        // A file left over from an earlier run would look like a child that is ready.
        std::filesystem::remove(readyFile);
        std::vector<std::string> words = std::move(prefix);
        words.push_back(peerProgram());
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("--ready");
        words.push_back(readyFile);
        std::vector<char*> argv;
        // argv points into the strings of words, so that vector must not change until the spawn
        // has been made.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + words[0]);
        }
        // Waits for up to 200 times 10 ms, about two seconds, and checks in between whether the
        // child has already died.
        for (int i = 0; i < 200 && !std::filesystem::exists(readyFile); ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been reaped, so its id may be reused; -1 keeps stop() from
                // signalling it.
                pid = -1;
                throw std::runtime_error("simulated unit ended at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!std::filesystem::exists(readyFile)) {
            // A constructor that throws gets no destructor call, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("simulated unit not ready");
        }
    }

    ~PeerProcess() { stop(); }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        // The overload with an error code does not throw for a missing file, which matters because
        // the destructor calls this.
        std::error_code ignored;
        std::filesystem::remove(readyFile, ignored);
    }

private:
    pid_t pid = -1;
    std::string readyFile;
};

// Returns the exit code of the command, or -1 if it did not exit normally, for example when a
// signal ended it.
inline int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn on a thread that has entered the named network namespace.
inline void inNamespace(const std::string& name, const std::function<void()>& fn) {
    std::exception_ptr failure;
    // setns changes only the calling thread, so the test's own thread stays in its namespace. An
    // exception leaving a thread would end the program, so it is carried over and rethrown after
    // the join.
    std::thread worker([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) ::close(fd);
                throw std::runtime_error("cannot enter namespace " + name);
            }
            ::close(fd);
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace nettest
