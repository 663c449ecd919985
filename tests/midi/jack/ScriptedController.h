#pragma once

// The scripted controller (qiv_midi_script) as a child process of a test:
// its script and record live in files of the test's install root.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tools/midi_script/MidiScript.h"

namespace QivTest {

class ScriptedController {
public:
    using Records = std::vector<QivMidiScript::Record>;

    // dir: where the script, the record and the tool's own output go. The
    // client's name gets this process's id: libjack names a client's notice
    // socket after the client's name alone, and test programs run side by side.
    ScriptedController(const std::string& clientName, std::filesystem::path dir)
        : client(clientName + std::to_string(::getpid())), folder(std::move(dir)) {}
    ~ScriptedController() { stop(); }
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    // The names the system lists for its ports.
    std::string toHost() const { return client + ":to host"; }
    std::string fromHost() const { return client + ":from host"; }

    // The clock of the script starts once the service has opened both ports.
    bool start(const std::string& script, const std::vector<std::string>& answers) {
        {
            std::ofstream out(path("script"));
            out << script;
        }
        std::vector<std::string> args{QIV_MIDI_SCRIPT_PATH, "--client", client, "--in", "from host", "--out",
                                      "to host", "--script", path("script"), "--record", path("record"),
                                      "--wait-connected"};
        for (const auto& a : answers) {
            args.push_back("--answer");
            args.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A server stalled on a loaded machine may time out a client's
        // activation (it waits for a cycle): such a controller starts again.
        for (int attempt = 1;; ++attempt) {
            if (launch(argv)) return true;
            if (attempt == kStarts || output().find("cannot activate the JACK client") == std::string::npos) {
                return false;
            }
        }
    }

    static constexpr int kStarts = 3;

    // One start of the tool: true once it says it is ready.
    bool launch(std::vector<char*>& argv) {
        const std::string outputPath = path("output");
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Gone with the test, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            ::close_range(3, ~0u, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) return false;
        // Its ports exist once it says so. A busy server activates a new
        // client only after a few cycles, each waiting for every client.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (exited()) return false;
            if (output().find("ready") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ofstream(path("output"), std::ios::app)
            << "(test: " << client << " not ready after 60 s, waiting in " << waitChannel() << ")\n";
        return false;
    }

    // SIGTERM; its exit status (-1 when it was not running). One that has
    // not ended a minute later is killed (and says so in its output).
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > until) {
                std::ofstream(path("output"), std::ios::app)
                    << "(test: " << client << " still running 60 s after SIGTERM, waiting in " << waitChannel()
                    << "; killed)\n";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Everything it received so far, in order of arrival.
    Records received() const {
        std::ifstream in(path("record"));
        return QivMidiScript::parseRecords(in);
    }

    std::string output() const {
        std::ifstream in(path("output"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The record as text, for failure messages (the last lines only).
    std::string tail(std::size_t lines = 60) const {
        const Records all = received();
        std::string text;
        for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
            text += QivMidiScript::recordLine(all[i].ms, all[i].bytes.data(), all[i].bytes.size()) + "\n";
        }
        return text;
    }

    std::string path(const std::string& name) const { return (folder / (client + "." + name)).string(); }

private:
    // Where the tool's main thread waits in the kernel, for failure messages.
    std::string waitChannel() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string text;
        std::getline(in, text);
        return text.empty() ? "?" : text;
    }

    bool exited() {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }

    std::string client;
    std::filesystem::path folder;
    pid_t pid{-1};
};

// Where `sequence` occurs as consecutive messages in `records` from position
// `from` on; records.size() when it does not.
inline std::size_t findSequence(const ScriptedController::Records& records,
                                const std::vector<QivMidiScript::Bytes>& sequence, std::size_t from = 0) {
    if (sequence.empty()) return from;
    for (std::size_t i = from; i + sequence.size() <= records.size(); ++i) {
        bool all = true;
        for (std::size_t k = 0; k < sequence.size() && all; ++k) all = records[i + k].bytes == sequence[k];
        if (all) return i;
    }
    return records.size();
}

}  // namespace QivTest
