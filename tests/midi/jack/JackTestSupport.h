#pragma once

// A private JACK server (dummy driver) for one test process, and a JACK
// client that plays the surface on the other end of the MIDI ports.

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "midi/ICExt.h"
#include "support/LogFiles.h"

namespace QivTest {

// What libjack allocates for RtMidi and RtMidi leaves behind on a refused
// client (nothing of ours makes JACK ring buffers), and libjack's own
// metadata database; test.sh passes the same, with the reasons, in
// tests/lsan-suppressions.txt.
inline constexpr const char* kJackLeaks = "leak:jack_ringbuffer_create\nleak:libdb-5.3.so\n";

// jackd with the dummy driver under a name of its own, so that test programs
// running side by side never share a server. Clients of this process find it
// through JACK_DEFAULT_SERVER; none may start a server by itself.
class JackServer {
public:
    JackServer() : name("qivtest" + std::to_string(::getpid())) {}
    // A second server of the process (a test that stops and starts its own).
    // period: frames per cycle; a long one makes a client's open wait in the
    // server for its next cycle.
    explicit JackServer(const std::string& suffix, int period = 64)
        : name("qivtest" + std::to_string(::getpid()) + suffix), period(std::to_string(period)) {}
    ~JackServer() { stop(); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Before any JACK client of the process exists.
    void start() {
        ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        logFile = std::filesystem::temp_directory_path() / (name + ".log");
        suppressLibraryLeaks();
        // The server port maximum (-p before -d) keeps its shared memory small.
        // Synchronous mode (-S): a cycle waits for every client, so a client
        // stalled on a loaded machine delays MIDI instead of losing it (an
        // asynchronous server lost a few percent of a burst that way).
        std::vector<std::string> args{"jackd", "-n", name, "-S", "-p", "32", "--no-realtime", "-d", "dummy",
                                      "-r", "48000", "-p", period};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("cannot start jackd");
        if (pid == 0) {
            // The server goes (with SIGTERM, cleanly) when this program does,
            // however it ends: a left-over server holds one of the few places
            // in JACK's machine-wide registry.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execvp("jackd", argv.data());
            ::_exit(127);
        }
        waitReady();
    }

    // SIGTERM without a wait: the server shuts down while the test goes on.
    void beginStop() {
        if (pid <= 0 || stopping) return;
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);  // a paused server hears it too
        stopping = true;
    }

    // A server that stops answering (SIGSTOP), and one that goes on again.
    void pause() {
        if (pid > 0) ::kill(pid, SIGSTOP);
    }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
    }

    // SIGTERM and a wait: a killed server leaves its files and its registry
    // entry behind.
    void stop() {
        if (pid <= 0) return;
        beginStop();
        stopping = false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        std::error_code ignored;
        std::filesystem::remove(logFile, ignored);
        if (!leakFile.empty()) std::filesystem::remove(leakFile, ignored);
        if (savedLeakOptions) {
            ::setenv("LSAN_OPTIONS", savedLeakOptions->c_str(), 1);
        } else {
            ::unsetenv("LSAN_OPTIONS");
        }
    }

    const std::string name;

private:
    const std::string period{"64"};
    static void quiet(const char*) {}
    static void toStderr(const char* text) { std::fprintf(stderr, "%s\n", text); }

    // Asks until a client gets in; the refusals before that are not news.
    void waitReady() {
        jack_set_error_function(&quiet);
        struct Restore {
            ~Restore() { jack_set_error_function(&toStderr); }
        } restore;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                throw std::runtime_error("jackd ended at start: " + readFrom(logFile));
            }
            jack_status_t jackStatus;
            const std::string probeName = "qivprobe" + std::to_string(::getpid());
            jack_client_t* probe = jack_client_open(probeName.c_str(), JackNoStartServer, &jackStatus);
            if (probe != nullptr) {
                jack_client_close(probe);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        throw std::runtime_error("jackd not ready after 10 s");
    }

    // RtMidi's JACK ports make their ring buffer before they ask the server
    // for a client and keep it when the server refuses (a busy server does
    // at times; the engine tries again). Processes started from here (the
    // service) inherit the suppression; this program has its own.
    void suppressLibraryLeaks() {
        leakFile = std::filesystem::temp_directory_path() / (name + ".lsan");
        {
            std::ofstream out(leakFile);
            out << kJackLeaks;
        }
        const char* options = std::getenv("LSAN_OPTIONS");
        savedLeakOptions = options == nullptr ? std::nullopt : std::optional<std::string>(options);
        std::string joined = options == nullptr ? "" : options;
        if (joined.find("suppressions=") == std::string::npos) {
            joined += (joined.empty() ? "" : ":") + std::string("suppressions=") + leakFile.string();
            ::setenv("LSAN_OPTIONS", joined.c_str(), 1);
        }
    }

    pid_t pid{-1};
    bool stopping{false};
    std::filesystem::path logFile;
    std::filesystem::path leakFile;
    std::optional<std::string> savedLeakOptions;
};

// The other end of the surface's MIDI ports: one JACK client whose output
// ports (sources) send what the test queues and whose input ports (sinks)
// record what arrives.
class JackPeer {
public:
    explicit JackPeer(const std::string& clientName) {
        jack_status_t status;
        client = jack_client_open(clientName.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
        if (client == nullptr) throw std::runtime_error("peer cannot join the JACK server");
        jack_set_process_callback(client, &JackPeer::process, this);
        jack_set_port_connect_callback(client, &JackPeer::connected, this);
        if (jack_activate(client) != 0) throw std::runtime_error("peer cannot activate");
        prefix = std::string(jack_get_client_name(client)) + ":";
    }
    ~JackPeer() {
        jack_deactivate(client);
        jack_client_close(client);
    }
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;

    // The full name the system lists for one of our ports.
    std::string fullName(const std::string& port) const { return prefix + port; }

    void addSource(const std::string& port) { add(port, JackPortIsOutput, sources); }
    void addSink(const std::string& port) { add(port, JackPortIsInput, sinks); }
    void removeSource(const std::string& port) {
        jack_port_t* gone = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = sources.at(port);
            sources.erase(port);
        }
        jack_port_unregister(client, gone);
    }

    // Leaves in the next process cycle.
    void send(const std::string& source, Qiv::MidiMessage message) {
        std::lock_guard<std::mutex> lock(mutex);
        pending[source].push_back(std::move(message));
    }

    // Whenever `request` arrives at the sink, `reply` leaves the source in the
    // next cycle (a surface answering the host's ping).
    void answer(const std::string& sink, Qiv::MidiMessage request, const std::string& source,
                Qiv::MidiMessage reply) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back({sink, std::move(request), source, std::move(reply)});
    }

    // How many ports one of ours is connected to now.
    int connections(const std::string& port) {
        jack_port_t* own = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto source = sources.find(port);
            const auto sink = sinks.find(port);
            own = source != sources.end() ? source->second : sink != sinks.end() ? sink->second : nullptr;
        }
        return own == nullptr ? 0 : jack_port_connected(own);
    }

    // For each time a sink of ours lost a connection: how many messages it
    // had received by then.
    std::vector<std::size_t> receivedAtDisconnect(const std::string& sink) {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects[sink];
    }

    void clearReceived(const std::string& sink) {
        std::lock_guard<std::mutex> lock(mutex);
        inbox[sink].clear();
    }

    std::vector<Qiv::MidiMessage> received(const std::string& sink) {
        std::lock_guard<std::mutex> lock(mutex);
        return inbox[sink];
    }

    bool waitReceived(const std::string& sink, std::size_t count,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, wait, [&] { return inbox[sink].size() >= count; });
    }

private:
    void add(const std::string& port, unsigned long flags, std::map<std::string, jack_port_t*>& ports) {
        // Registered outside the lock: the process cycle takes it.
        jack_port_t* registered = jack_port_register(client, port.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        if (registered == nullptr) throw std::runtime_error("peer cannot register " + port);
        std::lock_guard<std::mutex> lock(mutex);
        ports[port] = registered;
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackPeer*>(arg);
        std::lock_guard<std::mutex> lock(self->mutex);
        for (const auto& [name, port] : self->sources) {
            void* buffer = jack_port_get_buffer(port, frames);
            jack_midi_clear_buffer(buffer);
            auto& queue = self->pending[name];
            std::size_t written = 0;
            for (const auto& message : queue) {
                if (jack_midi_event_write(buffer, 0, message.data(), message.size()) != 0) break;
                ++written;
            }
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(written));
        }
        bool any = false;
        for (const auto& [name, port] : self->sinks) {
            void* buffer = jack_port_get_buffer(port, frames);
            const jack_nframes_t count = jack_midi_get_event_count(buffer);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) != 0) continue;
                self->inbox[name].emplace_back(event.buffer, event.buffer + event.size);
                for (const auto& rule : self->answers) {
                    if (rule.sink == name && rule.request == self->inbox[name].back()) {
                        self->pending[rule.source].push_back(rule.reply);
                    }
                }
                any = true;
            }
        }
        if (any) self->arrived.notify_all();
        return 0;
    }

    // JACK's notification thread: a connection of ours came or went.
    static void connected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
        auto* self = static_cast<JackPeer*>(arg);
        if (connect != 0) return;
        jack_port_t* ports[] = {jack_port_by_id(self->client, a), jack_port_by_id(self->client, b)};
        std::lock_guard<std::mutex> lock(self->mutex);
        for (const auto& [name, port] : self->sinks) {
            if (port == ports[0] || port == ports[1]) self->disconnects[name].push_back(self->inbox[name].size());
        }
    }

    struct Answer {
        std::string sink;
        Qiv::MidiMessage request;
        std::string source;
        Qiv::MidiMessage reply;
    };

    jack_client_t* client{nullptr};
    std::string prefix;
    std::vector<Answer> answers;
    std::map<std::string, std::vector<std::size_t>> disconnects;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, jack_port_t*> sources;
    std::map<std::string, jack_port_t*> sinks;
    std::map<std::string, std::vector<Qiv::MidiMessage>> pending;
    std::map<std::string, std::vector<Qiv::MidiMessage>> inbox;
};

}  // namespace QivTest
