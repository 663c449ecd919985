/*
 * Starts the built tool as a child process inside a prepared install root and collects what it
 * prints. ToolScene lays out the folders and the configuration; its run() spawns the tool with
 * standard output on a pipe, reads until the stream ends or the time limit passes, then reaps the
 * child. The outcome comes back as a ToolRun, whose helpers split the text into lines and search
 * them. run() changes neither the environment nor the working folder of the test process, so runs
 * on different threads can overlap.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempInstallRoot.h"

extern char** environ;

namespace QivTest {

// Status and standard output of one run of the built firmware tool.
struct ToolRun {
    int status = -1;  // -1: did not start or did not end in time
    std::string out;
    std::chrono::steady_clock::duration took{};

    // Empty lines in the middle are kept, but a final line break adds none: "a\n\nb\n" gives "a",
    // "" and "b".
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    bool prints(const std::string& line) const {
        for (const std::string& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    // True when the lines appear in this order (others may come between).
    bool printsInOrder(const std::vector<std::string>& wanted, std::string& missing) const {
        const std::vector<std::string> all = lines();
        std::size_t at = 0;
        // A single forward pass: the position never moves back, so a line wanted twice must be
        // printed twice. Wanting "A" then "B" from the output "B", "A" fails with missing set to
        // "B".
        for (const std::string& w : wanted) {
            while (at < all.size() && all[at] != w) ++at;
            if (at == all.size()) {
                missing = w;
                return false;
            }
            ++at;
        }
        return true;
    }
};

// A scratch folder with an install root ("root/", holding the given main
// configuration) and the tool's working folder ("work/").
class ToolScene {
public:
    explicit ToolScene(const std::string& mainConfig = TempInstallRoot::defaultMainConfig()) : scratch("") {
        scratch.write("root/config/qivconfig.xml", mainConfig);
        std::filesystem::create_directories(scratch.path("root/logs"));
        std::filesystem::create_directories(scratch.path("work"));
    }

    std::filesystem::path path(const std::string& relative) const { return scratch.path(relative); }
    std::string text(const std::string& relative) const { return path(relative).string(); }
    void write(const std::string& relative, const std::string& content) const { scratch.write(relative, content); }
    std::string read(const std::string& relative) const { return scratch.read(relative); }
    std::string log() const { return read("root/logs/qiv_upgrade_0.log"); }

    // Runs the tool on this install root, in the working folder; a run that
    // outlasts the limit is killed.
    ToolRun run(const std::vector<std::string>& args,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                const std::string& folder = "work") const {
        using Clock = std::chrono::steady_clock;
        ToolRun result;
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child and out of children spawned
        // meanwhile by other threads; a stray copy of the write end would hold back the end of the
        // stream. The copy that dup2 puts on standard output does not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0) return result;

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("QIV_INSTALL_ROOT=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("QIV_INSTALL_ROOT=" + path("root").string());
        std::vector<char*> envp;
        // Pointers are taken once env is complete, because a growing vector could move its
        // strings.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> words{"qiv_sw_manager"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string cwd = path(folder).string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t pid = -1;
        const auto began = Clock::now();
        const int spawned = ::posix_spawn(&pid, QIV_SW_MANAGER_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return result;
        }
        const auto deadline = began + limit;
        bool killed = false;
        for (;;) {
            // Worked out afresh on each pass, so a poll that is interrupted or times out just
            // loops back to this check.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            // Zero bytes means that no write end is open any more, which is why the parent closes
            // its own copy right after the spawn.
            const ssize_t got = ::read(out[0], chunk, sizeof(chunk));
            if (got > 0) {
                result.out.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(out[0]);
        int status = 0;
        // A killed child is reaped as well, but its status stays -1.
        if (::waitpid(pid, &status, 0) == pid && !killed) {
            // An end by signal is reported the way shells do it: signal 11 gives 139.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        result.took = Clock::now() - began;
        return result;
    }

private:
    TempInstallRoot scratch;
};

}  // namespace QivTest
