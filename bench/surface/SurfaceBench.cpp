// Control-surface latencies through qiv_sa_process on a private JACK server
// (dummy driver), run inside a private network namespace, in one run and
// taken in turn:
//  1. a HUI controller's fader move (one MIDI message pair) until the type-57
//     frame reaches the simulated automation-level unit;
//  2. a unit's 16-bit fader change (type 32) until the fader's MIDI bytes
//     reach the controller;
//  3. the reference: a raw JACK MIDI round trip to another process
//     (qiv_midi_script answering in its own process cycle);
//  4. then 1 and 3 again while a second controller sends real-time bytes at
//     the wire's full rate (3125 a second).
//
// usage: qiv_surface_bench [--moves N | --seconds S] [--controllers 1|2] [--log-level L]
// With two controllers the second (qiv_midi_script, pair 1) only answers the
// service's pings, as a second desk that sits idle would.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/converters/HUIParamConverterRUlvex.h"
#include "midi/jack/JackTestSupport.h"
#include "support/ServiceSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// All zeros stands for a run without samples, since percentiles returns the defaults for an empty
// list.
struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Takes the samples by value because it sorts them. A percentile is the sample at index q * (n -
// 1), rounded down, with no interpolation: of 2000 samples, p50 is index 999 and p99 is index
// 1979. The empty check must come first, as size() - 1 would wrap around at zero.
Percentiles percentiles(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.50), at(0.99), samples.back()};
}

// The controller and the reference's sender in one JACK client: what the
// main thread queues leaves at the start of the next cycle; what arrives is
// stamped in the cycle that reads it. Pings are answered at once.
class BenchClient {
public:
    // The values index outs, ins, toSend and arrivals alike, so a new port needs its number here,
    // a higher PORTS and its registration in the constructor.
    enum Port { CONTROLLER = 0, RAW = 1, FLOODER = 2 };
    static constexpr int PORTS = 3;

    // JackUseExactName makes the open fail when the name is taken instead of choosing another,
    // because name(), the echo's arguments and the service's config all rely on "qivbench:".
    // JackNoStartServer means a server must be running already.
    BenchClient() {
        jack_status_t status;
        client = jack_client_open("qivbench", JackOptions(JackNoStartServer | JackUseExactName), &status);
        if (client == nullptr) throw std::runtime_error("cannot join the JACK server");
        outs[CONTROLLER] = jack_port_register(client, "to host", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ins[CONTROLLER] = jack_port_register(client, "from host", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        outs[RAW] = jack_port_register(client, "raw out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ins[RAW] = jack_port_register(client, "raw in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        outs[FLOODER] = jack_port_register(client, "flood to host", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ins[FLOODER] = jack_port_register(client, "flood from host", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        // The rings must exist before jack_activate, since the process callback may run from then
        // on and reads all of them.
        for (auto& ring : toSend) ring = jack_ringbuffer_create(1 << 16);
        jack_set_process_callback(client, &BenchClient::process, this);
        if (jack_activate(client) != 0) throw std::runtime_error("cannot activate");
    }
    // Deactivating first stops the callback, so nothing reads the rings any more when they are
    // freed.
    ~BenchClient() {
        jack_deactivate(client);
        jack_client_close(client);
        for (auto& ring : toSend) jack_ringbuffer_free(ring);
    }

    // Queues one record: a size byte, then the message. {0xB0, 0x00, 0x1F} goes in as 03 B0 00 1F.
    // The size byte limits a message to 255 bytes. A JACK ring buffer allows one writer and one
    // reader, so each port may be fed from one thread at a time: the main thread for CONTROLLER
    // and RAW, the flooder thread for FLOODER.
    void send(Port port, const Bytes& message) {
        const auto size = static_cast<uint8_t>(message.size());
        jack_ringbuffer_write(toSend[port], reinterpret_cast<const char*>(&size), 1);
        jack_ringbuffer_write(toSend[port], reinterpret_cast<const char*>(message.data()), size);
    }

    // All messages read in one cycle share the same stamp, so times are no finer than a JACK
    // cycle.
    struct Arrival {
        Clock::time_point at;
        Bytes bytes;
    };

    // Waits for the first message on the port, at or after `from` in the
    // arrival list, for which `match` holds; its arrival time.
    template <typename Match>
    bool waitFor(Port port, std::size_t& from, Match match, Clock::time_point& at,
                 std::chrono::milliseconds limit = 2000ms) {
        // `from` is the caller's cursor and moves past whatever does not match, so a message is
        // offered to at most one successful wait. The list is scanned before sleeping, so a reply
        // that came in before this call is found at once.
        std::unique_lock<std::mutex> lock(mutex);
        // One deadline for the whole call: pings and traffic on the other port wake the wait too
        // and must not extend it.
        const auto deadline = Clock::now() + limit;
        while (true) {
            // The callback may grow the vector while the wait has released the lock. An index
            // stays valid through that, where an iterator might not.
            auto& list = arrivals[port];
            for (; from < list.size(); ++from) {
                if (match(list, from)) {
                    at = list[from].at;
                    ++from;
                    return true;
                }
            }
            if (arrived.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

    // The result serves as a starting cursor for waitFor, which skips everything received so far,
    // and as the measure of how busy the controller port is.
    std::size_t count(Port port) {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals[port].size();
    }

    std::string name(const char* port) const { return std::string("qivbench:") + port; }

private:
    // Runs in JACK's process thread, in two passes. The first clears every output and drains the
    // rings into it; the second reads the inputs and may write ping replies into those same
    // outputs. Clearing has to come first or it would wipe the replies.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<BenchClient*>(arg);
        void* outBuffers[PORTS];
        for (int p = 0; p < PORTS; ++p) {
            outBuffers[p] = jack_port_get_buffer(self->outs[p], frames);
            jack_midi_clear_buffer(outBuffers[p]);
            // Larger than the 255 bytes that a size byte can announce.
            uint8_t message[256];
            while (jack_ringbuffer_read_space(self->toSend[p]) >= 1) {
                uint8_t size = 0;
                jack_ringbuffer_peek(self->toSend[p], reinterpret_cast<char*>(&size), 1);
                // send writes the size and the body separately, so the callback may find a size
                // whose body is not there yet. Peeking leaves that size in the ring, and the whole
                // record goes out in a later cycle.
                if (jack_ringbuffer_read_space(self->toSend[p]) < 1u + size) break;
                jack_ringbuffer_read_advance(self->toSend[p], 1);
                jack_ringbuffer_read(self->toSend[p], reinterpret_cast<char*>(message), size);
                // JACK wants the events of a buffer in time order. Queued messages go in at frame
                // 0, so the ping replies, written afterwards at their ping's own offset, can't
                // come too early.
                jack_midi_event_write(outBuffers[p], 0, message, size);
            }
        }
        // Taken before the lock, so that waiting for the mutex does not count as latency.
        const auto now = Clock::now();
        // The bench's own thread takes this lock only for short reads.
        std::lock_guard<std::mutex> lock(self->mutex);
        bool any = false;
        for (int p = 0; p < PORTS; ++p) {
            void* in = jack_port_get_buffer(self->ins[p], frames);
            const jack_nframes_t count = jack_midi_get_event_count(in);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) != 0) continue;
                // The event's data belongs to JACK's port buffer and holds for this cycle, so the
                // bytes are copied.
                Bytes bytes(event.buffer, event.buffer + event.size);
                // A ping is answered in the cycle that reads it. On CONTROLLER it is also recorded
                // below, so pings count in count(). RAW is left out because it is wired to the
                // echo, not to the service.
                if (p != RAW && bytes == Bytes{0x90, 0x00, 0x00}) {
                    const uint8_t reply[] = {0x90, 0x00, 0x7F};
                    jack_midi_event_write(outBuffers[p], event.time, reply, sizeof reply);
                }
                // What the flooding controller is sent is not looked at.
                if (p == FLOODER) continue;
                self->arrivals[p].push_back({now, std::move(bytes)});
                any = true;
            }
        }
        // Both recorded ports share one condition variable, so a woken waiter has to look at its
        // own list again, as waitFor does.
        if (any) self->arrived.notify_all();
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* outs[PORTS] = {};
    jack_port_t* ins[PORTS] = {};
    // Filled by send and emptied by process without a lock.
    jack_ringbuffer_t* toSend[PORTS] = {};
    std::mutex mutex;
    std::condition_variable arrived;
    // Guarded by mutex. Entries are added at the end and kept for the whole run, which is what
    // keeps the callers' cursors valid.
    std::vector<Arrival> arrivals[PORTS];
};

// Stamps each type-57 frame (in its channel wrapper) that reaches the unit.
class UnitArrivals {
public:
    void observe(const Bytes& f) {
        // At least 20 bytes are needed, because the value below is read up to index 19. Byte 1 is
        // the type of the wrapper and byte 14 that of the frame inside it.
        if (f.size() < 13 + 2 + 5 || f[1] != 41 || f[14] != 57) return;
        // Little-endian: the bytes F4 01 give 0x01F4, which is 500.
        const auto value = static_cast<uint16_t>(f[18] | f[19] << 8);
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back({Clock::now(), value});
        arrived.notify_all();
    }

    // Works like BenchClient::waitFor, with a cursor and one fixed deadline, but matches on the
    // value. Frames carrying other values are passed over for good.
    bool waitFor(std::size_t& from, uint16_t value, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = Clock::now() + 2s;
        while (true) {
            for (; from < list.size(); ++from) {
                if (list[from].second == value) {
                    at = list[from].first;
                    ++from;
                    return true;
                }
            }
            if (arrived.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<Clock::time_point, uint16_t>> list;
};

// Only a loopback interface: a namespace made for the bench.
bool onlyLoopback() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    for (int row = 0; std::getline(in, line); ++row) {
        // The first two lines of /proc/net/dev are column headings.
        if (row < 2) continue;
        const std::string name = line.substr(0, line.find(':'));
        if (name.find_first_not_of(' ') == std::string::npos) continue;
        // Names are padded on the left, so "    lo: 0 ..." is cut at the colon and then stripped
        // to "lo".
        if (name.substr(name.find_first_not_of(' ')) != "lo") return false;
        ++interfaces;
    }
    return interfaces == 1;
}

// A HUI controller that only answers the pings: qiv_midi_script as client `name`.
pid_t startIdleController(const std::string& root, const std::string& name) {
    const std::string output = root + "/" + name + ".out";
    // The client and port names must match the line for the second controller that main writes to
    // qivsa_hui.config.
    std::vector<std::string> args{QIV_MIDI_SCRIPT_PATH, "--client", name, "--in", "from host", "--out", "to host",
                                  "--record", "/dev/null", "--answer", "90 00 00=90 00 7f"};
    // The pointers refer into args, which must not change until execv. The list is built before
    // the fork, leaving little for the child to do.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Read before the fork so that the child can tell whether its parent died before prctl took
    // effect. In that case no death signal would come, and the child exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        std::FILE* out = std::freopen(output.c_str(), "w", stderr);
        (void)out;
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The echo connects itself to the bench's raw ports by their full names, so the BenchClient must
// have registered them before this is called.
pid_t startEcho(const std::string& root) {
    const std::string output = root + "/echo.out";
    std::vector<std::string> args{QIV_MIDI_SCRIPT_PATH, "--client", "qivecho", "--record", "/dev/null",
                                  "--answer", "a0 01 02=a0 01 03", "--connect-in", "qivbench:raw out",
                                  "--connect-out", "qivbench:raw in"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        std::FILE* out = std::freopen(output.c_str(), "w", stderr);
        (void)out;
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

// Brings up the JACK server, the simulated unit, the bench client, the helpers and the service in
// that order, since each relies on earlier ones. It then waits for the surface to settle,
// measures, and measures again under the flood. Returns 2 for wrong usage or a wrong namespace, 1
// for a failed start or a measurement without samples. On an early return the helper processes are
// ended by their parent-death signal.
int main(int argc, char** argv) {
    int moves = 2000;
    // Zero means that the first part runs for a number of moves. With --seconds, moves still sets
    // the length of the flooded part.
    int seconds = 0;
    int controllers = 1;
    int logLevel = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--moves" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which becomes 1 here.
            moves = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--controllers" && i + 1 < argc) {
            controllers = std::clamp(std::atoi(argv[++i]), 1, 2);
        } else if (a == "--log-level" && i + 1 < argc) {
            logLevel = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--moves N | --seconds S] [--controllers 1|2] [--log-level L]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!onlyLoopback()) {
        std::fprintf(stderr, "run me inside a private network namespace: unshare -n sh -c 'ip link set lo up; %s'\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    QivTest::JackServer server;
    server.start();

    QivSim::UnitConfig config;
    config.name = "bench";
    // A host interface carrying one automation-level unit of two channels.
    config.root.id = 4096;
    config.root.hwType = 21;
    // Copied from the root element, so whatever is not set below is inherited. Its id, 8192, is
    // the one addressed when the unit's fader is moved later.
    QivSim::Element child = config.root;
    child.id = 8192;
    child.hwType = 11;
    child.subtype = 2;
    child.slot = 1;
    config.children.push_back(child);
    uint16_t unitPort = 0;
    std::string error;
    auto sim = QivTest::startSimUnits({"127.0.0.2"}, unitPort, error,
                                      [&](std::size_t, QivSim::UnitConfig& c) { c = config; });
    if (sim == nullptr) {
        std::fprintf(stderr, "simulated unit: %s\n", error.c_str());
        return 1;
    }
    QivSim::SimUnit& unit = *sim->units[0];
    UnitArrivals unitArrivals;
    unit.setFrameObserver([&](const Bytes& f) { unitArrivals.observe(f); });

    std::string pattern = (std::filesystem::temp_directory_path() / "qiv-surface-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const std::string root = ::mkdtemp(buffer.data());
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/logs");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // service starts. The service port depends on the process id to keep parallel runs apart:
    // process 12345 gets 36000 + 345 = 36345.
    std::ofstream(root + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>" << logLevel
        << "</level>\n\t</logs>\n\t<network>\n\t\t<endpoint>127.0.0.2</endpoint>\n\t\t<port>" << unitPort
        << "</port>\n\t\t<udp-discovery-status>0</udp-discovery-status>\n\t\t<service-port>"
        << 36000 + ::getpid() % 4000 << "</service-port>\n\t</network>\n\t<midi>\n\t\t<api>jack</api>\n\t</midi>\n"
        << "</qiv-config>\n";

    BenchClient bench;
    const pid_t echo = startEcho(root);
    const pid_t second = controllers > 1 ? startIdleController(root, "qivsecond") : -1;
    // One line per controller, with the bench's output first and its input second. The flooding
    // controller is listed in every run, whatever --controllers says, and stays quiet until the
    // last part.
    std::ofstream(root + "/config/qivsa_hui.config")
        << bench.name("to host") << "|,|" << bench.name("from host") << "|,||,||,|HUI\n"
        << (second > 0 ? "qivsecond:to host|,|qivsecond:from host|,||,||,|HUI\n" : "")
        << bench.name("flood to host") << "|,|" << bench.name("flood from host") << "|,||,||,|HUI\n";
    QivTest::ServiceProcessRun service;
    if (!service.launch(root)) {
        std::fprintf(stderr, "cannot start qiv_sa_process\n");
        return 1;
    }
    // Ports open a few seconds after the engine first lists them; the first
    // answered ping draws the bank. Then the surface is quiet.
    std::printf("waiting for the controller to be drawn...\n");
    std::fflush(stdout);
    // Polls once a second until more than 20 messages have come and at most 2 of them in the last
    // second. With counts of 0, 150, 400 and 401 it stops at the fourth. Complete silence can't be
    // asked for, as pings are counted too. If the 30 seconds run out, more than 20 messages are
    // still enough to go on.
    const auto until = Clock::now() + 30s;
    std::size_t seen = 0;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(1s);
        const std::size_t now = bench.count(BenchClient::CONTROLLER);
        if (now > 20 && now - seen <= 2) break;  // only pings now
        seen = now;
    }
    if (bench.count(BenchClient::CONTROLLER) <= 20) {
        std::fprintf(stderr, "the service did not draw the controller (see %s/logs)\n", root.c_str());
        return 1;
    }

    Qiv::HUIParamConverterRUlvex converter(false);
    // Two values take turns, so that successive moves differ. The converter works out beforehand
    // which 16-bit value each should give at the unit, and that is what the arriving frame is
    // compared with.
    const uint16_t surfaceValues[2] = {4000, 8150};
    uint16_t unitValues[2];
    for (int k = 0; k < 2; ++k) {
        uint8_t id = 0;
        bool high = false;
        converter.HUIParamToZorv(Qiv::IHUI::FADER_MOVE, surfaceValues[k], id, unitValues[k], high);
    }
    // The same in the other direction: the converter gives the fader position that the controller
    // should be sent for each value of the unit.
    const uint16_t fromUnit[2] = {500, 1300};
    uint16_t shown[2];
    for (int k = 0; k < 2; ++k) {
        Qiv::IHUI::HUI_MSG_TYPE type;
        converter.ZorvParamToHUI(0, fromUnit[k], shown[k], type);
    }

    std::vector<double> raw, toUnit, toSurface;
    // Starting at the current end of the lists keeps the messages from drawing the surface out of
    // the matches.
    std::size_t rawFrom = bench.count(BenchClient::RAW);
    std::size_t unitFrom = 0;
    std::size_t surfaceFrom = bench.count(BenchClient::CONTROLLER);
    // Timeouts by measurement: the reference, controller to unit, unit to controller. A timeout
    // adds no sample, so the percentiles cover answered moves alone.
    unsigned lost[3] = {};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Each pass takes one sample of each kind, one after the other, so that all three see the same
    // load on the machine. A step begins once the one before it was answered or ran into its 2
    // second limit.
    for (int i = 0; seconds > 0 ? Clock::now() < end : i < moves; ++i) {
        Clock::time_point at;
        // Reference.
        auto start = Clock::now();
        bench.send(BenchClient::RAW, {0xA0, 0x01, 0x02});
        if (bench.waitFor(BenchClient::RAW, rawFrom,
                          [](const auto& list, std::size_t k) { return list[k].bytes == Bytes{0xA0, 0x01, 0x03}; }, at)) {
            raw.push_back(micros(at - start));
        } else {
            ++lost[0];
        }
        // Fader on strip 0.
        const int k = i % 2;
        start = Clock::now();
        // A position is 14 bits sent as two 7-bit halves, the high one first: 4000 goes out as 31
        // and 32, since 31 * 128 + 32 = 4000.
        bench.send(BenchClient::CONTROLLER, {0xB0, 0x00, static_cast<uint8_t>(surfaceValues[k] >> 7)});
        bench.send(BenchClient::CONTROLLER, {0xB0, 0x20, static_cast<uint8_t>(surfaceValues[k] & 0x7F)});
        if (unitArrivals.waitFor(unitFrom, unitValues[k], at)) {
            toUnit.push_back(micros(at - start));
        } else {
            ++lost[1];
        }
        // The unit moves channel 0: the fader's two bytes on the controller.
        const uint8_t high = static_cast<uint8_t>(shown[k] >> 7);
        const uint8_t low = static_cast<uint8_t>(shown[k] & 0x7F);
        start = Clock::now();
        sim->server.sendFromUnit(0, unit.parameterChangeHigh(0xFFFC, 8192, 0, fromUnit[k], 0));
        if (bench.waitFor(BenchClient::CONTROLLER, surfaceFrom,
                          [&](const auto& list, std::size_t m) {
                              // The match is on the low byte with its high byte directly before
                              // it, so the time is that of the complete pair. The m > 0 test keeps
                              // m - 1 inside the list.
                              return m > 0 && list[m].bytes == Bytes{0xB0, 0x20, low} &&
                                     list[m - 1].bytes == Bytes{0xB0, 0x00, high};
                          },
                          at)) {
            toSurface.push_back(micros(at - start));
        } else {
            ++lost[2];
        }
    }

    // The same fader moves, and the reference beside them, while the second
    // controller sends clock bytes at the wire's full rate.
    std::atomic<bool> flooding{true};
    // Each wake-up time is counted from the previous target, not from now, so delays don't add up.
    // A late thread catches up with sleeps that return at once. A period of 320 us makes 3125
    // bytes a second.
    std::thread flooder([&] {
        auto next = Clock::now();
        while (flooding) {
            bench.send(BenchClient::FLOODER, {0xF8});
            next += 320us;
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<double> rawFlood, toUnitFlood;
    unsigned lostFlood[2] = {};
    // Moved to the end again, so that a late answer from the first part is not taken for one of
    // this part.
    rawFrom = bench.count(BenchClient::RAW);
    for (int i = 0; i < moves; ++i) {
        Clock::time_point at;
        auto start = Clock::now();
        bench.send(BenchClient::RAW, {0xA0, 0x01, 0x02});
        if (bench.waitFor(BenchClient::RAW, rawFrom,
                          [](const auto& list, std::size_t k) { return list[k].bytes == Bytes{0xA0, 0x01, 0x03}; }, at)) {
            rawFlood.push_back(micros(at - start));
        } else {
            ++lostFlood[0];
        }
        const int k = i % 2;
        start = Clock::now();
        bench.send(BenchClient::CONTROLLER, {0xB0, 0x00, static_cast<uint8_t>(surfaceValues[k] >> 7)});
        bench.send(BenchClient::CONTROLLER, {0xB0, 0x20, static_cast<uint8_t>(surfaceValues[k] & 0x7F)});
        if (unitArrivals.waitFor(unitFrom, unitValues[k], at)) {
            toUnitFlood.push_back(micros(at - start));
        } else {
            ++lostFlood[1];
        }
    }
    // The thread uses bench and the flag by reference, so it must be joined before either goes
    // away. It notices the flag within about one period.
    flooding = false;
    flooder.join();

    ::kill(service.pid, SIGTERM);
    // The service is stopped first, while its JACK peers and the simulated unit are still running.
    service.waitExit(15s);
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
    if (second > 0) {
        ::kill(second, SIGTERM);
        ::waitpid(second, nullptr, 0);
    }

    // The ratios printed below divide by the reference from the same part, so the flooded results
    // are compared with the flooded reference: 6000 us against 4000 us prints 1.50.
    const Percentiles r = percentiles(raw);
    const Percentiles u = percentiles(toUnit);
    const Percentiles s = percentiles(toSurface);
    std::printf("== Control surface over JACK (dummy driver, 64 frames at 48 kHz; service log level %d; "
                "%d controller%s) ==\n",
                logLevel, controllers, controllers > 1 ? "s, the second idle" : "");
    std::printf("%-44s p50 %8.0f us  p99 %8.0f us  (%zu samples, %u lost)\n", "raw JACK MIDI round trip (reference)",
                r.p50, r.p99, raw.size(), lost[0]);
    std::printf("%-44s p50 %8.0f us  p99 %8.0f us  (%zu samples, %u lost)  ratio p50 %.2f  p99 %.2f  max %.0f us\n",
                "controller fader -> unit frame", u.p50, u.p99, toUnit.size(), lost[1], u.p50 / r.p50, u.p99 / r.p99,
                u.max);
    std::printf("%-44s p50 %8.0f us  p99 %8.0f us  (%zu samples, %u lost)  ratio p50 %.2f  p99 %.2f\n",
                "unit fader change -> controller MIDI", s.p50, s.p99, toSurface.size(), lost[2], s.p50 / r.p50,
                s.p99 / r.p99);
    const Percentiles rf = percentiles(rawFlood);
    const Percentiles uf = percentiles(toUnitFlood);
    std::printf("-- while a second controller sends 3125 real-time bytes a second --\n");
    std::printf("%-44s p50 %8.0f us  p99 %8.0f us  (%zu samples, %u lost)\n", "raw JACK MIDI round trip (reference)",
                rf.p50, rf.p99, rawFlood.size(), lostFlood[0]);
    std::printf("%-44s p50 %8.0f us  p99 %8.0f us  (%zu samples, %u lost)  ratio p50 %.2f  p99 %.2f\n",
                "controller fader -> unit frame", uf.p50, uf.p99, toUnitFlood.size(), lostFlood[1], uf.p50 / rf.p50,
                uf.p99 / rf.p99);
    // Reached on a complete run alone. The early returns leave the directory in place, so the logs
    // named in the error message can still be read.
    std::filesystem::remove_all(root);
    // Single lost moves do not fail the run; a measurement of the first part without any sample
    // does. The flooded part has no influence on the exit code.
    return raw.empty() || toUnit.empty() || toSurface.empty() ? 1 : 0;
}
