#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/simunit/SimUdp.h"
#include "support/RunAs.h"
#include "support/ShellSignals.h"

namespace QivTest {

using namespace std::chrono_literals;

// A unit port of its own per test process, below the ephemeral range, so
// that tests running side by side in one namespace do not collide; the
// discovery port is one above.
inline uint16_t privateUnitPort() { return static_cast<uint16_t>(20000 + (::getpid() % 6000) * 2); }

// A main configuration that reaches units only at the given static endpoints.
inline std::string staticEndpointConfig(const std::string& endpoints, uint16_t port,
                                        const std::string& extra = "") {
    return "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n\t\t<endpoint>" + endpoints +
           "</endpoint>\n\t\t<port>" + std::to_string(port) +
           "</port>\n\t\t<udp-discovery-status>0</udp-discovery-status>\n" + extra +
           "\t</network>\n</qiv-config>\n";
}

// Simulated units on loopback addresses, with the lines they log kept.
class SimUnits {
public:
    // adjust: changes to a unit's configuration (by unit number) before it starts.
    using Adjust = std::function<void(std::size_t, QivSim::UnitConfig&)>;

    SimUnits(uint16_t port, const std::vector<std::string>& addresses, const Adjust& adjust = {})
        : server(port, [this](const std::string& line) {
              std::lock_guard<std::mutex> lock(mutex);
              lines.push_back(line);
          }) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            QivSim::UnitConfig config;
            config.name = "unit" + std::to_string(i);
            config.root.id = 4096 + static_cast<uint32_t>(i);
            config.root.hwType = 21;
            if (adjust) adjust(i, config);
            auto unit = std::make_shared<QivSim::SimUnit>(config);
            server.addUnit(unit, addresses[i], {0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)});
            units.push_back(unit);
        }
    }
    ~SimUnits() { server.stop(); }

    bool start(std::string& error) { return server.start(error); }

    std::string log() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    QivSim::SimUdpServer server;
    std::vector<std::shared_ptr<QivSim::SimUnit>> units;

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Simulated units on a private port; the next ports are tried when one is taken.
inline std::unique_ptr<SimUnits> startSimUnits(const std::vector<std::string>& addresses, uint16_t& port,
                                               std::string& error, const SimUnits::Adjust& adjust = {}) {
    port = privateUnitPort();
    for (int attempt = 0; attempt < 5; ++attempt, port = static_cast<uint16_t>(port + 2)) {
        auto units = std::make_unique<SimUnits>(port, addresses, adjust);
        if (units->start(error)) return units;
    }
    return nullptr;
}

// The built service process, launched on the install root in the environment.
class ServiceProcessRun {
public:
    using Clock = std::chrono::steady_clock;

    ~ServiceProcessRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // On the install root in the environment, or on installRoot when given.
    // The service gets none of this process's descriptors: a socket it kept
    // open would outlive its close here.
    // With a wrapper (a command and its arguments, as RunAs.h's
    // underLimitsAs makes), the service runs under it, as another user: from
    // the stand-ins ForOtherUsers makes.
    bool launch(const std::string& installRoot = "", const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (installRoot.empty() || std::string(*entry).rfind("QIV_INSTALL_ROOT=", 0) != 0) {
                environment.emplace_back(*entry);
            }
        }
        if (!installRoot.empty()) environment.push_back("QIV_INSTALL_ROOT=" + installRoot);
        if (!wrapper.empty()) ForOtherUsers::files().adjust(environment);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char name[] = "qiv_sa_process";
        std::vector<std::string> words = wrapper;
        words.emplace_back(wrapper.empty() ? QIV_SA_PROCESS_PATH : ForOtherUsers::files().place(QIV_SA_PROCESS_PATH));
        std::vector<char*> wrapped;
        for (auto& word : words) wrapped.push_back(word.data());
        wrapped.push_back(nullptr);
        char* argv[] = {name, nullptr};
        pid = ::fork();
        if (pid == 0) {
            ::close_range(3, ~0u, 0);
            shellSignals();
            if (wrapper.empty()) {
                ::execve(QIV_SA_PROCESS_PATH, argv, envp.data());
            } else {
                ::execve(wrapped[0], wrapped.data(), envp.data());
            }
            ::_exit(127);
        }
        return pid > 0;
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

    pid_t pid = -1;
};

// Polls until the predicate holds or the time is up.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// True when every text occurs in the given order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& parts, std::string& missing) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        const std::size_t found = text.find(part, at);
        if (found == std::string::npos) {
            missing = part;
            return false;
        }
        at = found + part.size();
    }
    return true;
}

}  // namespace QivTest
