// qiv_midi_script: a scripted MIDI controller on JACK for tests of the
// control surface. One input and one output MIDI port; plays a script of
// "milliseconds hex-bytes" lines on its output, answers given requests with
// given replies, and records what reaches its input as "milliseconds
// hex-bytes" lines. SIGTERM or SIGINT stops it.

#include <unistd.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "MidiScript.h"

// libjack is not instrumented: TSan sees the copies into and out of its
// lock-free ring buffers but not the ordering of their indexes.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:jack_ringbuffer_\n"; }
#endif

namespace {

using QivMidiScript::Answer;
using QivMidiScript::Bytes;
using QivMidiScript::Step;

// Plays a timed script into JACK and logs what comes back, with the work split between two
// threads. main reads the options and the script, joins the server, then puts each message into
// the toSend ring when its time comes. JACK's thread runs process, which moves queued messages to
// the output port, answers matching input at once and copies input into the received ring. The
// Recorder empties that ring on the main thread, so file output stays out of the process thread.
// Callbacks, rings and answers must be in place before the client is activated, and the rings must
// outlive it.
const char* kUsage =
    "usage: qiv_midi_script [options]\n"
    "\n"
    "A MIDI controller on the running JACK server (JACK_DEFAULT_SERVER): plays a script on its\n"
    "output port, answers requests, and records what reaches its input port.\n"
    "\n"
    "  --client NAME         JACK client name (default qiv_midi_script); taken exactly\n"
    "  --in PORT             name of the input port (default in)\n"
    "  --out PORT            name of the output port (default out)\n"
    "  --script FILE         the script ('-': standard input): one message per line,\n"
    "                        'milliseconds hex-bytes' from the start, e.g. '500 b0 0f 00';\n"
    "                        '-' instead of the bytes sends an empty message; '#' starts a comment\n"
    "  --answer REQ=REPLY    whenever REQ arrives, send REPLY in the same cycle, e.g.\n"
    "                        '90 00 00=90 00 7f' (repeatable)\n"
    "  --record FILE         write what arrives as 'milliseconds hex-bytes' lines (default:\n"
    "                        standard output); times count from the start, negative before it\n"
    "  --connect-in PORT     connect this JACK port to our input\n"
    "  --connect-out PORT    connect our output to this JACK port\n"
    "  --wait-connected      start the clock once both our ports are connected (default: at once)\n"
    "  --duration MS         stop MS milliseconds after the start (default: at SIGTERM or SIGINT)\n"
    "  --check               read the script and the answers, then exit\n";

struct Options {
    std::string client = "qiv_midi_script";
    std::string in = "in";
    std::string out = "out";
    std::string script;
    std::vector<Answer> answers;
    std::string record;
    std::string connectIn;
    std::string connectOut;
    bool waitConnected = false;
    // Negative means no limit. parseMs accepts no sign, so the command line cannot produce this
    // value.
    double durationMs = -1;
    bool check = false;
};

volatile std::sig_atomic_t stopRequested = 0;
// Only sets a flag, which is all a signal handler may do without risk; the loops in main look at
// it through idle.
void onSignal(int) { stopRequested = 1; }

// Shared with JACK's process thread, which neither blocks nor allocates:
// messages cross over in ring buffers.
struct Peer {
    // A JACK ring buffer is lock-free for one writer and one reader only. main writes toSend and
    // process reads it; process writes received and the Recorder reads it on the main thread. A
    // second thread on either end would break this.
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    jack_ringbuffer_t* toSend = nullptr;    // u16 size, bytes
    jack_ringbuffer_t* received = nullptr;  // u64 time (us), u16 size, bytes
    std::vector<Answer> answers;            // fixed before activation
    std::atomic<unsigned> lost{0};          // records that found no room
    std::atomic<unsigned> unsent{0};        // messages JACK refused
    std::atomic<bool> serverGone{false};
};

// Called by JACK once per cycle. Script messages go out first at frame 0 and answers follow at the
// frame of their request, because JACK refuses events written out of time order.
int process(jack_nframes_t frames, void* arg) {
    auto* peer = static_cast<Peer*>(arg);
    void* outBuffer = jack_port_get_buffer(peer->out, frames);
    // JACK does not empty an output buffer itself; without this, old events would remain and
    // writing would fail.
    jack_midi_clear_buffer(outBuffer);
    // Queued script messages, at the start of the cycle; one that does not
    // fit waits for the next cycle.
    while (jack_ringbuffer_read_space(peer->toSend) >= 2) {
        uint16_t size = 0;
        jack_ringbuffer_peek(peer->toSend, reinterpret_cast<char*>(&size), 2);
        // main writes the size and the bytes separately, so a message can be half there. Peeking
        // leaves it untouched until it is complete: a 3-byte message is taken only once 5 bytes
        // are readable.
        if (jack_ringbuffer_read_space(peer->toSend) < 2u + size) break;
        // Static to keep over 4 KB off the real-time thread's stack, which works because one
        // thread runs process for the one client.
        static uint8_t entry[2 + QivMidiScript::kMaxMessage];
        jack_ringbuffer_peek(peer->toSend, reinterpret_cast<char*>(entry), 2u + size);
        const bool first = jack_midi_get_event_count(outBuffer) == 0;
        if (jack_midi_event_write(outBuffer, 0, entry + 2, size) != 0) {
            // A refusal with events already in the buffer means the cycle is full, so the message
            // stays queued. A refusal by an empty buffer would repeat in every cycle and block the
            // queue, so that message is counted and dropped.
            if (!first) break;  // the cycle is full: next cycle
            peer->unsent.fetch_add(1);  // too big for any cycle
        }
        jack_ringbuffer_read_advance(peer->toSend, 2u + size);
    }
    void* inBuffer = jack_port_get_buffer(peer->in, frames);
    const jack_nframes_t count = jack_midi_get_event_count(inBuffer);
    // When this cycle reads them (the frame times of a cycle lie in the
    // past, up to a period before the script's clock would say).
    const uint64_t now = jack_get_time();
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inBuffer, i) != 0) continue;
        const uint64_t time = now;
        // Longer messages are cut to 4096 bytes in the record, which also keeps the size within 16
        // bits. The answers below still compare the full event.
        const std::size_t size = std::min<std::size_t>(event.size, QivMidiScript::kMaxMessage);
        // The 10 bytes are the time (8) and the size (2), so a 3-byte message needs 13. Room for
        // the whole record is checked first, because a header without its bytes would put the
        // reader out of step for good.
        if (jack_ringbuffer_write_space(peer->received) >= 10 + size) {
            const auto size16 = static_cast<uint16_t>(size);
            jack_ringbuffer_write(peer->received, reinterpret_cast<const char*>(&time), 8);
            jack_ringbuffer_write(peer->received, reinterpret_cast<const char*>(&size16), 2);
            jack_ringbuffer_write(peer->received, reinterpret_cast<const char*>(event.buffer), size);
        } else {
            peer->lost.fetch_add(1);
        }
        // Rules match on the whole message, not on a prefix. Each matching rule replies, in
        // command-line order, so a request given twice gets two replies. This happens even when
        // the record had no room, and also before the script's clock has started.
        for (const Answer& a : peer->answers) {
            if (a.request.size() == event.size && std::memcmp(a.request.data(), event.buffer, event.size) == 0) {
                if (jack_midi_event_write(outBuffer, event.time, a.reply.data(), a.reply.size()) != 0) {
                    peer->unsent.fetch_add(1);
                }
            }
        }
    }
    return 0;
}

void onShutdown(void* arg) {
    // Lets the shutdown code skip calls to a server that is known to be gone.
    static_cast<Peer*>(arg)->serverGone = true;
    stopRequested = 1;
}

// The shutdown notice can come after the stop request, or never: a round trip
// through our own connection tells whether the server is still there.
bool serverAnswers(Peer& peer) {
    // Once the server is found gone the answer stays false, without another round trip.
    if (peer.serverGone) return false;
    char* uuid = jack_get_uuid_for_client_name(peer.client, jack_get_client_name(peer.client));
    if (uuid == nullptr) {
        peer.serverGone = true;
        return false;
    }
    // The string belongs to the caller and has to be released with jack_free.
    jack_free(uuid);
    return true;
}

// Throws on bad input, and main turns that into exit status 2. Later options override earlier
// ones, except --answer, which adds up.
Options parse(int argc, char** argv) {
    Options o;
    // Takes i by reference and steps it onto the value, so the loop does not read that value as an
    // option.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--client") {
            o.client = value(i);
        } else if (a == "--in") {
            o.in = value(i);
        } else if (a == "--out") {
            o.out = value(i);
        } else if (a == "--script") {
            o.script = value(i);
        } else if (a == "--answer") {
            o.answers.push_back(QivMidiScript::parseAnswer(value(i)));
        } else if (a == "--record") {
            o.record = value(i);
        } else if (a == "--connect-in") {
            o.connectIn = value(i);
        } else if (a == "--connect-out") {
            o.connectOut = value(i);
        } else if (a == "--wait-connected") {
            o.waitConnected = true;
        } else if (a == "--duration") {
            const std::string text = value(i);
            if (!QivMidiScript::parseMs(text, o.durationMs)) throw std::invalid_argument("bad --duration: " + text);
        } else if (a == "--check") {
            o.check = true;
        } else {
            throw std::invalid_argument("unknown option: " + a);
        }
    }
    // JACK port names must be unique within a client, so equal names would fail later at
    // registration.
    if (o.client.empty() || o.in.empty() || o.out.empty() || o.in == o.out) {
        throw std::invalid_argument("client and port names must be non-empty and the two ports named apart");
    }
    return o;
}

// No path means no steps: the program then only answers and records. Standard input is read to its
// end before the JACK server is joined.
std::vector<Step> readScript(const std::string& path) {
    if (path.empty()) return {};
    if (path == "-") return QivMidiScript::parseScript(std::cin);
    std::ifstream in(path);
    if (!in) throw QivMidiScript::ScriptError("cannot read " + path);
    return QivMidiScript::parseScript(in);
}

// Writes what the process thread recorded; before the start, keeps it.
class Recorder {
public:
    Recorder(Peer& p, std::FILE* f) : peer(p), file(f) {}

    // Sets the zero point and writes the early messages first, so the record stays in order of
    // arrival.
    void start(uint64_t at) {
        origin = at;
        started = true;
        for (const auto& [time, bytes] : early) write(time, bytes);
        early.clear();
        std::fflush(file);
    }

    // Runs on the main thread only, as the single reader of the received ring. It has to be called
    // often enough that the ring does not fill, which idle takes care of.
    void drain() {
        bool any = false;
        while (jack_ringbuffer_read_space(peer.received) >= 10) {
            uint64_t time = 0;
            uint16_t size = 0;
            jack_ringbuffer_read(peer.received, reinterpret_cast<char*>(&time), 8);
            jack_ringbuffer_read(peer.received, reinterpret_cast<char*>(&size), 2);
            Bytes bytes(size);
            jack_ringbuffer_read(peer.received, reinterpret_cast<char*>(bytes.data()), size);
            if (started) {
                write(time, bytes);
            } else if (early.size() < kEarlyKept) {
                early.emplace_back(time, std::move(bytes));
            } else {
                ++dropped;
            }
            any = true;
        }
        // One flush per batch lets a test follow the file while it grows without paying for a
        // flush on every line.
        if (any) std::fflush(file);
    }

    unsigned droppedEarly() const { return dropped; }

private:
    void write(uint64_t time, const Bytes& bytes) {
        // Both times become double before the subtraction, since an unsigned difference would wrap
        // for messages from before the start. With origin 1500000 us, a message at 1000000 us
        // gives -500.000 ms.
        const double ms = (static_cast<double>(time) - static_cast<double>(origin)) / 1000.0;
        std::fprintf(file, "%s\n", QivMidiScript::recordLine(ms, bytes.data(), bytes.size()).c_str());
    }

    static constexpr std::size_t kEarlyKept = 100000;
    Peer& peer;
    std::FILE* file;
    uint64_t origin = 0;
    bool started = false;
    std::vector<std::pair<uint64_t, Bytes>> early;
    unsigned dropped = 0;
};

bool connectedBoth(const Peer& peer) {
    // Any connection counts, whoever made it, not just those from --connect-in and --connect-out.
    return jack_port_connected(peer.in) > 0 && jack_port_connected(peer.out) > 0;
}

// Sleeps a little while keeping the record current; false once stopped.
bool idle(Recorder& recorder, std::chrono::microseconds slice) {
    // Drains before looking at the stop flag, so each wait in main also keeps the received ring
    // from filling up.
    recorder.drain();
    if (stopRequested) return false;
    std::this_thread::sleep_for(slice);
    return !stopRequested;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<Step> steps;
    try {
        options = parse(argc, argv);
        steps = readScript(options.script);
    } catch (const QivMidiScript::ScriptError& e) {
        std::fprintf(stderr, "qiv_midi_script: script %s: %s\n", options.script.c_str(), e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qiv_midi_script: %s\n\n%s", e.what(), kUsage);
        return 2;
    }
    // Leaves before the JACK server is joined or the record file is opened, so a check needs no
    // server and overwrites nothing.
    if (options.check) {
        std::printf("%zu messages, %zu answers\n", steps.size(), options.answers.size());
        return 0;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::FILE* file = stdout;
    if (!options.record.empty()) {
        file = std::fopen(options.record.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "qiv_midi_script: cannot write %s: %s\n", options.record.c_str(), std::strerror(errno));
            return 1;
        }
    }

    Peer peer;
    // Copied before activation, so process can read the rules without a lock; they must not change
    // afterwards.
    peer.answers = options.answers;
    jack_status_t status;
    // JackNoStartServer makes a missing server an error instead of launching one. JackUseExactName
    // fails on a taken name instead of choosing a variant, so tests can rely on the port names.
    peer.client = jack_client_open(options.client.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    if (peer.client == nullptr) {
        std::fprintf(stderr, "qiv_midi_script: cannot join the JACK server as %s (status 0x%x)%s\n",
                     options.client.c_str(), static_cast<unsigned>(status),
                     (status & JackNameNotUnique) != 0 ? ": the name is taken" : "");
        return 1;
    }
    peer.in = jack_port_register(peer.client, options.in.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    peer.out = jack_port_register(peer.client, options.out.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    // One byte of each ring stays unused, so toSend holds 262143 bytes, or 52428 messages of 3
    // bytes at 5 bytes each. The largest message takes 4098 bytes and so always fits once the ring
    // has emptied.
    peer.toSend = jack_ringbuffer_create(1 << 18);
    peer.received = jack_ringbuffer_create(1 << 20);
    int result = 0;
    if (peer.in == nullptr || peer.out == nullptr || peer.toSend == nullptr || peer.received == nullptr) {
        std::fprintf(stderr, "qiv_midi_script: cannot register the ports %s and %s\n", options.in.c_str(),
                     options.out.c_str());
        result = 1;
    } else {
        // Locks the rings in memory, so that the process thread does not stall on a page fault.
        jack_ringbuffer_mlock(peer.toSend);
        jack_ringbuffer_mlock(peer.received);
        // JACK wants callbacks set before activation. Connecting ports in turn needs an active
        // client, so the order of these steps is fixed.
        jack_set_process_callback(peer.client, &process, &peer);
        jack_on_shutdown(peer.client, &onShutdown, &peer);
        if (jack_activate(peer.client) != 0) {
            std::fprintf(stderr, "qiv_midi_script: cannot activate the JACK client\n");
            result = 1;
        }
    }
    const std::string prefix = std::string(jack_get_client_name(peer.client)) + ":";
    // jack_connect takes the source first, so our input comes second here and our output comes
    // first in the next call.
    if (result == 0 && !options.connectIn.empty() &&
        jack_connect(peer.client, options.connectIn.c_str(), (prefix + options.in).c_str()) != 0) {
        std::fprintf(stderr, "qiv_midi_script: cannot connect %s to our input\n", options.connectIn.c_str());
        result = 1;
    }
    if (result == 0 && !options.connectOut.empty() &&
        jack_connect(peer.client, (prefix + options.out).c_str(), options.connectOut.c_str()) != 0) {
        std::fprintf(stderr, "qiv_midi_script: cannot connect our output to %s\n", options.connectOut.c_str());
        result = 1;
    }

    if (result == 0) {
        // Goes to standard error because standard output may carry the record. The ports and
        // requested connections exist by now, so a test can wait for this line.
        std::fprintf(stderr, "qiv_midi_script: ready, ports %s%s and %s%s\n", prefix.c_str(), options.in.c_str(),
                     prefix.c_str(), options.out.c_str());
        Recorder recorder(peer, file);
        using namespace std::chrono_literals;
        bool running = true;
        while (running && options.waitConnected && !connectedBoth(peer)) running = idle(recorder, 1ms);
        const uint64_t origin = jack_get_time();
        // The script clock and the record share one origin, so their times can be compared
        // directly. This also runs after a stop during the wait, so early messages still reach the
        // file.
        recorder.start(origin);
        if (running) std::fprintf(stderr, "qiv_midi_script: clock started\n");
        auto elapsedMs = [&] { return (static_cast<double>(jack_get_time()) - static_cast<double>(origin)) / 1000.0; };
        for (const Step& step : steps) {
            while (running && elapsedMs() < step.ms) {
                const double left = step.ms - elapsedMs();
                // Sleeps in slices of 1 ms to stay responsive, then for the exact remainder: 2.5
                // ms left sleeps 1 ms, 0.25 ms left sleeps 250 us. Steps already overdue skip the
                // loop and are queued at once.
                running = idle(recorder, left > 1.0 ? 1ms : std::chrono::microseconds(static_cast<long>(left * 1000)));
            }
            // Fits 16 bits because parseBytes refuses messages above 4096 bytes.
            const auto size = static_cast<uint16_t>(step.bytes.size());
            while (running && jack_ringbuffer_write_space(peer.toSend) < 2u + size) running = idle(recorder, 1ms);
            // A stop drops the remaining steps, but what is already queued still gets its chance
            // below.
            if (!running) break;
            jack_ringbuffer_write(peer.toSend, reinterpret_cast<const char*>(&size), 2);
            jack_ringbuffer_write(peer.toSend, reinterpret_cast<const char*>(step.bytes.data()), size);
        }
        while (running && (options.durationMs < 0 || elapsedMs() < options.durationMs)) running = idle(recorder, 1ms);
        // What is still queued leaves in the next cycles.
        for (int i = 0; i < 100 && !peer.serverGone && jack_ringbuffer_read_space(peer.toSend) > 0; ++i) {
            // Bounded to 100 rounds, about 100 ms, so a server that no longer runs cycles cannot
            // hold up the exit.
            std::this_thread::sleep_for(1ms);
        }
        // Deactivating ends the process calls, so the drain after it picks up the last messages.
        if (serverAnswers(peer)) jack_deactivate(peer.client);
        recorder.drain();
        if (peer.serverGone) {
            std::fprintf(stderr, "qiv_midi_script: the JACK server went away\n");
            result = 1;
        }
        // Lost or refused messages are reported but leave the exit status unchanged. The sum
        // covers records that found the ring full and early ones beyond the Recorder's cap.
        if (peer.lost > 0 || recorder.droppedEarly() > 0) {
            std::fprintf(stderr, "qiv_midi_script: %u received messages found no room in the record\n",
                         peer.lost.load() + recorder.droppedEarly());
        }
        if (peer.unsent > 0) std::fprintf(stderr, "qiv_midi_script: JACK refused %u messages\n", peer.unsent.load());
    }
    // libjack can hang closing a client whose server has gone; the exit frees it.
    const bool left = peer.client != nullptr && !serverAnswers(peer);
    // Closing comes before the rings are freed, because process uses them for as long as the
    // client is active.
    if (peer.client != nullptr && !left) jack_client_close(peer.client);
    if (file != stdout) std::fclose(file);
    // _exit does not flush stdio, so the record on standard output has to be written out here.
    std::fflush(nullptr);
    // That client's threads may still be ending inside libjack: the exit-time
    // teardown (destructors, a sanitizer build's leak check) is not run beside them.
    if (left) ::_exit(result);
    // Reached only with the client closed. Either pointer is null if its ring could not be
    // created.
    if (peer.toSend != nullptr) jack_ringbuffer_free(peer.toSend);
    if (peer.received != nullptr) jack_ringbuffer_free(peer.received);
    return result;
}
