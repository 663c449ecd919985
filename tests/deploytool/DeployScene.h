#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/RunAs.h"
#include "support/TempInstallRoot.h"

extern char** environ;

namespace QivTest {

// Status and standard output of one run of the built deployment tool.
struct ToolRun {
    int status = -1;
    std::string out;
    long peakKiB = -1;  // largest resident set of the tool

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
};

// Who a run of the tool is: a user with a primary group and further groups.
// A bare uid stands for that user in a group of the same number, alone.
struct Who {
    Who(uid_t user) : uid(user), gid(user) {}  // NOLINT: a uid reads as its user
    Who(uid_t user, gid_t group, std::vector<gid_t> more) : uid(user), gid(group), groups(std::move(more)) {}
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A run of the tool that has been started and not yet collected.
struct StartedTool {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

// A scratch folder holding the install root ("root/", with a main
// configuration file) and a folder for the tool's input files ("in/"), so
// that a test also sees anything written beside the install root.
class DeployScene {
public:
    DeployScene() : scratch("") {
        scratch.write("root/config/qivconfig.xml", TempInstallRoot::defaultMainConfig());
        std::filesystem::create_directories(scratch.path("in"));
    }

    std::filesystem::path root() const { return scratch.path("root"); }
    std::filesystem::path path(const std::string& relative) const { return scratch.path(relative); }
    std::string text(const std::string& relative) const { return path(relative).string(); }
    void write(const std::string& relative, const std::string& content) const { scratch.write(relative, content); }
    std::string read(const std::string& relative) const { return scratch.read(relative); }

    // Every entry below the scratch folder, links not followed, logs left out.
    std::set<std::string> listing() const {
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.root)) {
            const std::string relative = std::filesystem::relative(entry.path(), scratch.root).string();
            if (relative.rfind("root/logs", 0) == 0) continue;
            entries.insert(relative);
        }
        return entries;
    }

    // Runs the tool on this install root, in the input folder; as another
    // user (through setpriv) when `user` is given.
    ToolRun run(const std::vector<std::string>& args, std::optional<Who> user = std::nullopt) const {
        return collect(start(args, user));
    }

    // Starts the tool as run() does, without waiting for it.
    StartedTool start(const std::vector<std::string>& args, std::optional<Who> user = std::nullopt) const {
        StartedTool started;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return started;

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("QIV_INSTALL_ROOT=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("QIV_INSTALL_ROOT=" + root().string());
        if (user) QivTest::ForOtherUsers::files().adjust(env);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> words{"qiv_deploy_config"};
        std::string program = QIV_DEPLOY_CONFIG_PATH;
        if (user) {
            std::string groups = user->groups.empty() ? "--clear-groups" : "--groups=";
            for (std::size_t i = 0; i < user->groups.size(); ++i) {
                groups += (i == 0 ? "" : ",") + std::to_string(user->groups[i]);
            }
            words = {"setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                     groups, QivTest::ForOtherUsers::files().place(program)};
            program = "/usr/bin/setpriv";
        }
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string cwd = path("in").string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // As from a terminal, whatever this test was started with: a
        // background job of a script would otherwise pass on SIGINT ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return started;
        }
        started.pid = pid;
        started.out = out[0];
        return started;
    }

    // Reads the started tool's output to its end and waits for it.
    static ToolRun collect(const StartedTool& started) {
        ToolRun result;
        if (started.pid < 0) return result;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(started.out, chunk, sizeof(chunk));
            if (got > 0) {
                result.out.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(started.out);
        int status = 0;
        struct rusage usage {};
        pid_t waited = -1;
        do {
            waited = ::wait4(started.pid, &status, 0, &usage);
        } while (waited < 0 && errno == EINTR);
        if (waited == started.pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.peakKiB = usage.ru_maxrss;
        }
        return result;
    }

private:
    TempInstallRoot scratch;
};

}  // namespace QivTest
