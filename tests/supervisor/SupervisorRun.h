#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/ipc_client/IpcClient.h"
#include "support/RunAs.h"
#include "support/ShellSignals.h"
#include "support/TempInstallRoot.h"
#include "support/Wait.h"

namespace QivTest {

using namespace std::chrono_literals;

// A TCP port on loopback that nobody listens on right now, with the one
// above it free too.
inline uint16_t freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = QivIpc::loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        const int next = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in b = QivIpc::loopback(static_cast<uint16_t>(ntohs(a.sin_port) + 1));
        const bool free = ntohs(a.sin_port) < 65535 && ::bind(next, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        ::close(next);
        ::close(fd);
        if (free) return ntohs(a.sin_port);
    }
    return 0;
}

// The first field after the command name in /proc/<pid>/stat: the state
// letter, '\0' once the process is gone (reaped).
inline char processState(int pid) {
    std::string text;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return '\0';  // gone while we read
    }
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// A process already ended: gone, or a zombie that its parent (or, once the
// parent is gone, init) is about to reap; a loaded machine shows that moment.
inline bool hasEnded(int pid) {
    const char state = processState(pid);
    return state == '\0' || state == 'Z';
}

inline std::size_t entries(const std::string& folder) {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); it != std::filesystem::directory_iterator();
         it.increment(error)) {
        ++n;
    }
    return n;
}

// The supervisor program on an install root of its own, with `service` in
// its bin/ folder as qiv_sa_process.
class SupervisorRun {
public:
    using Clock = std::chrono::steady_clock;

    SupervisorRun(const std::string& service, const std::string& networkExtra = "")
        : servicePort(freePortPair()),
          root("<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n\t\t<service-port>" +
               std::to_string(servicePort) + "</service-port>\n" + networkExtra + "\t</network>\n</qiv-config>\n") {
        std::filesystem::create_directories(root.path("queues"));
        std::filesystem::create_directories(root.path("bin"));
        std::filesystem::copy_file(service, root.path("bin/qiv_sa_process"));
    }

    ~SupervisorRun() {
        for (int child : children()) ::kill(child, SIGKILL);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // With a wrapper (a command and its arguments, as RunAs.h's
    // underLimitsAs makes), the supervisor runs under it, as another user:
    // from the stand-ins ForOtherUsers makes.
    bool launch(const std::vector<std::string>& extraEnvironment = {}, const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("QIV_INSTALL_ROOT=", 0) != 0) environment.emplace_back(*entry);
        }
        environment.push_back("QIV_INSTALL_ROOT=" + root.root.string());
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        if (!wrapper.empty()) ForOtherUsers::files().adjust(environment);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char name[] = "qiv_sa_supervisor";
        char ignored[] = "--ignored-argument";
        char* argv[] = {name, ignored, nullptr};
        std::vector<std::string> words = wrapper;
        words.emplace_back(wrapper.empty() ? QIV_SA_SUPERVISOR_PATH
                                           : ForOtherUsers::files().place(QIV_SA_SUPERVISOR_PATH));
        words.emplace_back(ignored);
        std::vector<char*> wrapped;
        for (auto& word : words) wrapped.push_back(word.data());
        wrapped.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close_range(3, ~0u, 0);
            QivTest::shellSignals();
            if (wrapper.empty()) {
                ::execve(QIV_SA_SUPERVISOR_PATH, argv, envp.data());
            } else {
                ::execve(wrapped[0], wrapped.data(), envp.data());
            }
            ::_exit(127);
        }
        return pid > 0 && waitUntil([&] { return supervisorPort() != 0; }, 20s);
    }

    // The port in the supervisor's port file, 0 while there is none.
    uint16_t supervisorPort() const {
        std::ifstream in(root.path("queues/zorv_supervisor_file.dat"));
        unsigned port = 0;
        in >> port;
        return static_cast<uint16_t>(port);
    }
    bool portFileExists() const { return std::filesystem::exists(root.path("queues/zorv_supervisor_file.dat")); }

    // The supervisor's children, by their parent in /proc/<pid>/stat: the
    // per-thread "children" lists can miss a child while threads come and go.
    std::vector<int> children() const {
        std::vector<int> found;
        if (pid <= 0) return found;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc", error); it != std::filesystem::directory_iterator();
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends while we read makes the read fail (ESRCH),
            // which the file stream may report by throwing.
            std::string stat;
            try {
                std::ifstream in(it->path() / "stat");
                if (!std::getline(in, stat)) continue;
            } catch (const std::ios_base::failure&) {
                continue;
            }
            // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            int parent = 0;
            if (rest >> state >> parent && parent == pid) found.push_back(std::stoi(name));
        }
        return found;
    }

    // The one running child, 0 while there is none.
    int service() const {
        for (int child : children()) {
            if (processState(child) != 'Z') return child;
        }
        return 0;
    }

    // Any child left in the zombie state.
    bool hasZombie() const {
        for (int child : children()) {
            if (processState(child) == 'Z') return true;
        }
        return false;
    }

    std::unique_ptr<QivIpc::Client> connect() const {
        auto client = std::make_unique<QivIpc::Client>();
        std::string error;
        EXPECT_TRUE(client->connect(supervisorPort(), error)) << error;
        return client;
    }

    // Exit status, or -1 when the program did not end in time.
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

    std::string log() const { return root.read("logs/qiv_supervisor_0.log"); }

    uint16_t servicePort;
    TempInstallRoot root;
    int pid = -1;
};

}  // namespace QivTest
