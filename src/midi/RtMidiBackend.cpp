#include "midi/RtMidiBackend.h"

#include <jack/jack.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "core/LoggerFactoryQiv.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace Qiv {

namespace {

constexpr const char* SEQUENCER_DEVICE = "/dev/snd/seq";

using ServerLife = RtMidiBackend::ServerLife;

// Every JACK client of the process is made, used and closed through this gate.
// Once its server has gone, libjack frees its side of the old clients when the
// process opens its next client; a call that overlapped that open would touch
// freed memory.
JackCallGate& jackGate() { return JackCallGate::process(); }

// Objects that hold clients of a JACK server that has gone. Any call through
// them (a close too) may reach memory libjack has freed, so they are kept,
// never closed nor deleted, and stay reachable for the process's lifetime.
void keepForever(const void* object) {
    static std::mutex mutex;
    static auto* kept = new std::vector<const void*>();
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(object);
}

template <typename T>
void abandon(std::unique_ptr<T>& object) {
    if (object) keepForever(object.release());
}

bool gone(const std::shared_ptr<ServerLife>& life) { return life && life->gone; }

void markGone(ServerLife& life) {
    if (!life.gone.exchange(true)) life.losses->fetch_add(1);
}

// Servers recorded as up, of every backend of the process. Client lock held.
std::vector<std::weak_ptr<ServerLife>>& serversUp() {
    static auto* servers = new std::vector<std::weak_ptr<ServerLife>>();
    return *servers;
}

// libjack's notification thread, once, when the server shuts down or dies.
// Only the watcher's own thread calls this; it may be cancelled before it does.
void onServerShutdown(jack_status_t, const char*, void* arg) { markGone(*static_cast<ServerLife*>(arg)); }

// What libjack reports when an open frees the clients of a process whose
// server has gone (whichever client noticed it first).
constexpr char FREED_CLIENTS_NOTICE[] = "Jack server was closed but clients are still allocated";
std::atomic<bool> libjackFreedClients{false};
// The thread in an open (see opening), and the messages libjack reported on
// it: an open that failed says why there. Other threads' messages (those of
// lost clients, say) do not count.
std::atomic<pthread_t> openingThread{};
std::atomic<uint64_t> libjackErrors{0};

// A client's open fails now and then while the server is up: libjack names
// the socket on which a client takes its server's notices after the client's
// name and user only, so two processes opening clients of the same name on
// two servers at the same moment can take each other's. A few tries get in.
constexpr int OPEN_TRIES = 3;

// libjack's messages go to the standard streams as before. It also calls
// these on threads it cancels at any instruction when it frees a client
// (their cancellation is asynchronous), so they take no lock and allocate
// nothing: a lock held there would never be released.
void writeLine(int fd, const char* text) {
    const std::size_t length = std::strlen(text);
    ssize_t written = ::write(fd, text, length);
    written = ::write(fd, "\n", 1);
    (void)written;
}
void onLibjackError(const char* text) {
    if (pthread_equal(pthread_self(), openingThread.load()) != 0) libjackErrors.fetch_add(1);
    if (std::strncmp(text, FREED_CLIENTS_NOTICE, sizeof(FREED_CLIENTS_NOTICE) - 1) == 0) {
        libjackFreedClients = true;
    }
    writeLine(STDERR_FILENO, text);
}
void onLibjackInfo(const char* text) { writeLine(STDOUT_FILENO, text); }

// Every server recorded as up is gone: libjack has freed their clients.
void loseEveryServer() {
    for (const auto& weak : serversUp()) {
        if (const auto life = weak.lock()) markGone(*life);
    }
    serversUp().clear();
}

// When an open has just freed the older clients, every server recorded as up
// is marked gone before anything touches their clients again. Client lock held.
void noteFreedClients() {
    if (!libjackFreedClients.exchange(false)) return;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
               "libjack freed the JACK clients of a server that has gone: they are not touched again.");
    loseEveryServer();
}

// Runs something that may open a JACK client (RtMidi opens one in its
// constructor and again in a call on an object without one). Client lock held.
template <typename Open>
auto opening(Open&& open) -> decltype(open()) {
    // One function per process: another part of the process may have set its own.
    jack_set_error_function(&onLibjackError);
    jack_set_info_function(&onLibjackInfo);
    libjackFreedClients = false;
    openingThread = pthread_self();
    struct Check {
        ~Check() {
            openingThread = pthread_t{};
            noteFreedClients();
        }
    } check;
    return open();
}

// Whether the server still answers: a round trip through the watcher's own
// connection. libjack answers at once, without asking, once any client of the
// process has seen the server go. In a section of the gate.
bool serverAnswers(const std::shared_ptr<ServerLife>& life, JackCallGate::Section& section) {
    // Also between two tries of one open.
    noteFreedClients();
    if (!life || life->gone) return false;
    auto* watcher = static_cast<jack_client_t*>(life->watcher);
    // Closed with its backend while the server was up; only its notice counts.
    if (watcher == nullptr) return true;
    if (!section.call("jack_get_uuid_for_client_name")) return false;
    // A write to a server that has gone raises SIGPIPE on this thread: it is
    // held back and taken here, not left to end the process.
    sigset_t pipe;
    sigset_t saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    char* uuid = jack_get_uuid_for_client_name(watcher, jack_get_client_name(watcher));
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&saved, SIGPIPE) == 0) {
        const timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (uuid != nullptr) {
        jack_free(uuid);
        return true;
    }
    markGone(*life);
    return false;
}

MidiError toMidiError(const RtMidiError& error) {
    return MidiError(error.getMessage(), static_cast<MidiError::Type>(error.getType()));
}

// Errors of the objects that only list ports are logged, never thrown, so that
// the names listed before them are kept. Without a callback RtMidi would throw
// and print to stderr.
void logListingError(RtMidiError::Type type, const std::string& text, void*) {
    const auto level = type <= RtMidiError::DEBUG_WARNING ? ILoggerLevel::WARNING_LEVEL : ILoggerLevel::ERROR_LEVEL;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, level, "MIDI port listing: " << text);
}

template <typename Port>
std::vector<std::string> listNames(Port& port) {
    port.setErrorCallback(&logListingError, nullptr);
    std::vector<std::string> names;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string name = port.getPortName(i);
        // A port that went away between the count and this read has no name.
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

template <typename Port>
std::optional<unsigned> indexOf(Port& port, const std::string& name) {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (port.getPortName(i) == name) return i;
    }
    return std::nullopt;
}

// GIVEN_UP: a JACK call never returned, and nothing reaches JACK any more.
enum class Opened { OPEN, NOT_LISTED, SERVER_GONE, GIVEN_UP };

// RtMidi opens a JACK client in its constructor and, when that failed, again
// in the next call on the object (the port count, say), at once. An open that
// failed as the server went would then have libjack free the server's old
// clients while their threads are still taking its last notices; one of them
// cancelled while it holds libjack's lock on clients coming and going leaves
// that lock held for good, and every later open waits for ever. So after an
// open that libjack reported trouble with, the server is asked first, and the
// object is not used again once the server has gone.
template <typename Port>
Opened afterMake(std::unique_ptr<Port>& made, uint64_t errorsBefore, const std::shared_ptr<ServerLife>& life,
                 JackCallGate::Section& section) {
    bool usable = section.call("jack_get_ports");
    if (usable && libjackErrors.load() != errorsBefore && life) {
        usable = serverAnswers(life, section) && section.call("jack_get_ports");
    }
    if (usable) return Opened::OPEN;
    // Whatever it made was made on a server that has gone, or JACK was given up.
    abandon(made);
    return jackGate().givenUp() ? Opened::GIVEN_UP : Opened::SERVER_GONE;
}

// Makes a port's client until it lists `name`, and tries again while an open
// failed (libjack said why) and the server still answers. In a section of the gate.
template <typename Port, typename Make>
Opened makeUntilListed(std::unique_ptr<Port>& port, const std::shared_ptr<ServerLife>& life, const std::string& name,
                       Make make, unsigned& index, JackCallGate::Section& section) {
    for (int tries = 1;; ++tries) {
        if (!section.call("jack_client_open")) return Opened::GIVEN_UP;
        const uint64_t errorsBefore = libjackErrors.load();
        port = make();
        if (const Opened made = afterMake(port, errorsBefore, life, section); made != Opened::OPEN) return made;
        if (const auto found = indexOf(*port, name)) {
            index = *found;
            return Opened::OPEN;
        }
        // Not listed to a client that got in, or no client at all.
        if (libjackErrors.load() == errorsBefore || tries == OPEN_TRIES) return Opened::NOT_LISTED;
        if (life && !serverAnswers(life, section)) return jackGate().givenUp() ? Opened::GIVEN_UP : Opened::SERVER_GONE;
        // Closed while the server answers, before the next try: that open may free older clients.
        if (!section.call("jack_client_close")) return Opened::GIVEN_UP;
        port.reset();
    }
}

// Lists through the kept lister (made on first use), and makes a new one
// while its client may not have got in (libjack said why, nothing listed) and
// the server still answers. In a section of the gate.
template <typename Port, typename Make>
std::vector<std::string> listWith(std::unique_ptr<Port>& lister, const std::shared_ptr<ServerLife>& life, Make make,
                                  JackCallGate::Section& section) {
    std::vector<std::string> names;
    for (int tries = 1; tries <= OPEN_TRIES; ++tries) {
        const uint64_t errorsBefore = libjackErrors.load();
        if (!lister) {
            if (!section.call("jack_client_open")) break;
            lister = make();
            if (afterMake(lister, errorsBefore, life, section) != Opened::OPEN) break;
        }
        if (!section.call("jack_get_ports")) break;
        names = listNames(*lister);
        if (!names.empty() || libjackErrors.load() == errorsBefore) break;
        if (!serverAnswers(life, section)) break;
        if (!section.call("jack_client_close")) break;
        lister.reset();
    }
    return names;
}

// Hands RtMidi's errors of one port to the owner's callback. The lock keeps
// the callback from being replaced while it runs on the MIDI thread.
class ErrorRelay {
public:
    explicit ErrorRelay(MidiErrorCallback callback) : callback(std::move(callback)) {}

    static void onError(RtMidiError::Type type, const std::string& text, void* self) {
        auto* relay = static_cast<ErrorRelay*>(self);
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->callback) relay->callback(static_cast<MidiError::Type>(type), text);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        callback = nullptr;
    }

private:
    std::mutex mutex;
    MidiErrorCallback callback;
};

// RtMidi calls a JACK input's callback on JACK's process thread, the
// server's real-time cycle (an ALSA input's on a thread RtMidi starts for
// it). That thread must not wait for locks, log or read files: there the
// message is only copied into a bounded lock-free queue, and a thread of
// ours runs the receive path. What does not fit is counted, never waited for.
class InputHandOff {
public:
    static constexpr std::size_t CAPACITY = 1024;
    // A Mackie Control display line is 120 bytes; longer sysex is dropped.
    static constexpr std::size_t MAX_BYTES = 512;
    using Deliver = std::function<void(double, MidiMessage&)>;

    InputHandOff(std::string portName, Deliver deliver) : portName(std::move(portName)), deliver(std::move(deliver)) {
        sem_init(&ready, 0, 0);
        worker = std::thread([this] { run(); });
    }

    ~InputHandOff() {
        stopping = true;
        sem_post(&ready);
        worker.join();
        sem_destroy(&ready);
    }

    // On the MIDI system's thread: no lock, no allocation, no log.
    void push(double timeStamp, const std::vector<unsigned char>& message) {
        Slot slot;
        slot.timeStamp = timeStamp;
        slot.size = static_cast<uint16_t>(std::min(message.size(), MAX_BYTES));
        std::copy_n(message.begin(), slot.size, slot.bytes.begin());
        if (message.size() > MAX_BYTES || !queue.push(slot)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
        sem_post(&ready);
    }

    uint64_t droppedCount() const { return dropped.load(std::memory_order_relaxed); }

private:
    struct Slot {
        double timeStamp{0.0};
        uint16_t size{0};
        std::array<unsigned char, MAX_BYTES> bytes{};
    };

    void run() {
        pthread_setname_np(pthread_self(), "midi_in");
        uint64_t reported = 0;
        Slot slot;
        for (;;) {
            while (sem_wait(&ready) != 0 && errno == EINTR) {
            }
            if (stopping) break;
            while (queue.pop(slot)) {
                MidiMessage message(slot.bytes.begin(), slot.bytes.begin() + slot.size);
                deliver(slot.timeStamp, message);
            }
            const uint64_t now = droppedCount();
            if (now != reported) {
                QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                           "MIDI input " << portName << ": " << now - reported << " messages dropped ("
                                         << now << " so far), the receive path fell behind.");
                reported = now;
            }
        }
    }

    const std::string portName;
    const Deliver deliver;
    boost::lockfree::spsc_queue<Slot, boost::lockfree::capacity<CAPACITY>> queue;
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> stopping{false};
    sem_t ready{};
    std::thread worker;
};

class RtMidiInput : public IMidiInput {
public:
    RtMidiInput(std::string portName, std::shared_ptr<ServerLife> life, MidiInputCallback onMessage,
                MidiErrorCallback onError)
        : portName(std::move(portName)),
          life(std::move(life)),
          callback(std::move(onMessage)),
          errors(std::move(onError)) {}

    ~RtMidiInput() override {
        cancelCallback();
        errors.clear();
        if (!port) return;
        JackCallGate::Section section(jackGate(), "jack_client_close", "MIDI port IN " + portName);
        // No callback can follow: it was cancelled above, and a server that has
        // gone runs no cycle.
        if (!section) {
            abandon(port);
            return;
        }
        if (life && !serverAnswers(life, section)) {
            if (!jackGate().givenUp()) {
                QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                           "MIDI port IN " << portName << ": its JACK server has gone, its client is dropped unclosed.");
            }
            abandon(port);
            return;
        }
        if (!section.call("jack_client_close")) {
            abandon(port);
            return;
        }
        // Closing the client ends its thread; no callback can follow.
        port.reset();
    }

    // Creates the client and connects it to the listed port.
    Opened open(RtMidi::Api api, const MidiPortOptions& options) {
        if (api == RtMidi::UNIX_JACK) {
            handOff = std::make_unique<InputHandOff>(portName, [this](double timeStamp, MidiMessage& message) {
                deliver(timeStamp, message);
            });
        }
        JackCallGate::Section section(jackGate(), "jack_client_open", "MIDI port IN " + portName);
        if (!section) return Opened::GIVEN_UP;
        // The server may have gone since it was last seen, unnoticed: nothing is opened then.
        if (life && !serverAnswers(life, section)) return jackGate().givenUp() ? Opened::GIVEN_UP : Opened::SERVER_GONE;
        return opening([&] {
            unsigned index = 0;
            const Opened made = makeUntilListed(
                port, life, portName,
                [&] {
                    auto client = std::make_unique<RtMidiIn>(api, options.clientName, options.queueSizeLimit);
                    client->setErrorCallback(&ErrorRelay::onError, &errors);
                    return client;
                },
                index, section);
            if (made != Opened::OPEN) return made;
            port->ignoreTypes(options.ignoreSysex, options.ignoreTime, options.ignoreSense);
            port->setCallback(&RtMidiInput::onMessage, this);
            callbackSet = true;
            if (!section.call("jack_port_register")) {
                abandon(port);
                return Opened::GIVEN_UP;
            }
            port->openPort(index, options.portName);
            return Opened::OPEN;
        });
    }

    std::string getPortName() override { return portName; }
    bool isPortOpen() override { return port && !gone(life) && port->isPortOpen(); }

    void cancelCallback() override {
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            callback = nullptr;
        }
        if (port && callbackSet) {
            callbackSet = false;
            port->cancelCallback();
        }
    }

    void closePort() override {
        if (!port) return;
        JackCallGate::Section section(jackGate(), "jack_port_unregister", "MIDI port IN " + portName);
        if (section && (!life || serverAnswers(life, section)) && section.call("jack_port_unregister")) {
            port->closePort();
        }
    }

    uint64_t droppedMessages() override { return handOff ? handOff->droppedCount() : 0; }

private:
    static void onMessage(double timeStamp, std::vector<unsigned char>* message, void* self) {
        auto* input = static_cast<RtMidiInput*>(self);
        if (message == nullptr) return;
        if (input->handOff) {
            input->handOff->push(timeStamp, *message);
        } else {
            input->deliver(timeStamp, *message);
        }
    }

    void deliver(double timeStamp, MidiMessage& message) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (callback) callback(timeStamp, message);
    }

    const std::string portName;
    // Null for the ALSA sequencer.
    const std::shared_ptr<ServerLife> life;
    std::mutex callbackMutex;
    MidiInputCallback callback;
    ErrorRelay errors;
    bool callbackSet{false};
    // Outlives the client (declared before it): no JACK cycle can still push.
    std::unique_ptr<InputHandOff> handOff;
    // Declared last: destroyed (client closed) before the callbacks it calls.
    std::unique_ptr<RtMidiIn> port;
};

class RtMidiOutput : public IMidiOutput {
public:
    RtMidiOutput(std::string portName, std::shared_ptr<ServerLife> life, MidiErrorCallback onError)
        : portName(std::move(portName)), life(std::move(life)), errors(std::move(onError)) {}

    ~RtMidiOutput() override {
        errors.clear();
        if (!port) return;
        JackCallGate::Section section(jackGate(), "jack_client_close", "MIDI port OUT " + portName);
        if (!section) {
            abandon(port);
            return;
        }
        if (life && !serverAnswers(life, section)) {
            if (!jackGate().givenUp()) {
                QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                           "MIDI port OUT " << portName << ": its JACK server has gone, its client is dropped unclosed.");
            }
            abandon(port);
            return;
        }
        if (!section.call("jack_client_close")) {
            abandon(port);
            return;
        }
        port.reset();
    }

    Opened open(RtMidi::Api api, const MidiPortOptions& options) {
        JackCallGate::Section section(jackGate(), "jack_client_open", "MIDI port OUT " + portName);
        if (!section) return Opened::GIVEN_UP;
        if (life && !serverAnswers(life, section)) return jackGate().givenUp() ? Opened::GIVEN_UP : Opened::SERVER_GONE;
        return opening([&] {
            unsigned index = 0;
            const Opened made = makeUntilListed(
                port, life, portName,
                [&] {
                    auto client = std::make_unique<RtMidiOut>(api, options.clientName);
                    client->setErrorCallback(&ErrorRelay::onError, &errors);
                    return client;
                },
                index, section);
            if (made != Opened::OPEN) return made;
            if (!section.call("jack_port_register")) {
                abandon(port);
                return Opened::GIVEN_UP;
            }
            port->openPort(index, options.portName);
            return Opened::OPEN;
        });
    }

    std::string getPortName() override { return portName; }
    bool isPortOpen() override { return port && !gone(life) && port->isPortOpen(); }

    void sendMessage(const MidiMessage& message) override {
        // Nothing would take it from the queue once the server has gone.
        if (!port || message.empty() || gone(life)) return;
        port->sendMessage(message.data(), message.size());
    }

    void closePort() override {
        // A live server's cycle takes what is queued first (up to a second
        // when the cycle is stalled); a gone server's never comes.
        if (!port) return;
        JackCallGate::Section section(jackGate(), "jack_port_unregister", "MIDI port OUT " + portName);
        if (section && (!life || serverAnswers(life, section)) && section.call("jack_port_unregister")) {
            port->closePort();
        }
    }

private:
    const std::string portName;
    const std::shared_ptr<ServerLife> life;
    ErrorRelay errors;
    std::unique_ptr<RtMidiOut> port;
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

RtMidiBackend::RtMidiBackend(RtMidi::Api api) : api(api) {
    if (api == RtMidi::UNIX_JACK) watch = std::thread([this] { watchCalls(); });
}

RtMidiBackend::~RtMidiBackend() {
    if (watch.joinable()) {
        {
            std::lock_guard<std::mutex> lock(watchMutex);
            watchEnds = true;
        }
        watchWake.notify_all();
        watch.join();
    }
    JackBoundLock::Hold lock(listMutex, jackGate());
    std::optional<JackCallGate::Section> section;
    if (lock) section.emplace(jackGate(), "jack_client_close", "the MIDI port listing");
    if (!section || !*section || (life && !serverAnswers(life, *section))) {
        // A thread may still be inside JACK with them (given up), or their
        // server has gone: left as they are.
        abandon(inLister);
        abandon(outLister);
        // The watcher's client was freed with the others when a later one opened, or will be.
        if (life) keepForever(new std::shared_ptr<ServerLife>(life));
        return;
    }
    if (!section->call("jack_client_close")) {
        abandon(inLister);
        abandon(outLister);
        return;
    }
    inLister.reset();
    outLister.reset();
    if (life && life->watcher != nullptr) {
        jack_client_close(static_cast<jack_client_t*>(life->watcher));
        life->watcher = nullptr;
    }
}

void RtMidiBackend::watchCalls() {
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchWake.wait_for(lock, WATCH_PERIOD, [this] { return watchEnds; })) {
        const auto stuck = jackGate().findStuck(JackCallGate::STUCK_AFTER);
        if (!stuck) continue;
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "JACK call " << stuck->call << " for " << stuck->what << " has not returned in "
                                << std::chrono::duration_cast<std::chrono::seconds>(stuck->age).count()
                                << " s: control surfaces stay stopped until the service is restarted (the "
                                   "supervisor's restart-service does that).");
    }
}

uint64_t RtMidiBackend::serverLosses() { return losses->load(); }

bool RtMidiBackend::stuckIn(std::thread::id thread, std::chrono::milliseconds age) {
    return jackGate().stuck(thread, age);
}

void RtMidiBackend::leave(std::thread::id thread) { jackGate().leave(thread); }

bool RtMidiBackend::givenUp() { return jackGate().givenUp(); }

bool RtMidiBackend::watchServer(JackCallGate::Section& section) {
    if (api != RtMidi::UNIX_JACK) return true;
    if (life && !serverAnswers(life, section)) {
        if (jackGate().givenUp()) return false;
        dropServer();
    }
    if (life) return true;
    // libjack frees the old clients in the next open and cancels their
    // threads wherever they are; one that is still ending (it takes a lock
    // on a client's coming and going) would leave that lock held for good.
    // A moment after the loss they have all ended.
    if (std::chrono::steady_clock::now() - droppedAt < SETTLE_AFTER_LOSS) return false;
    jack_status_t status{};
    jack_client_t* client = nullptr;
    for (int tries = 1; client == nullptr && tries <= OPEN_TRIES; ++tries) {
        if (!section.call("jack_client_open")) return false;
        client = opening([&] { return jack_client_open(WATCH_CLIENT, JackNoStartServer, &status); });
        // No server to connect to: nothing to try again.
        if ((status & JackServerFailed) != 0) break;
    }
    if (client == nullptr && (status & JackServerFailed) == 0) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "The JACK server refused our watching client " << OPEN_TRIES << " times (status " << status
                                                                  << "): no MIDI ports until a later listing.");
        return false;
    }
    if (client == nullptr) {
        if (!reportedDown) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                       "No JACK server is running: no MIDI ports until one is up.");
            reportedDown = true;
        }
        return false;
    }
    if (!section.call("jack_on_info_shutdown")) return false;
    auto fresh = std::make_shared<ServerLife>();
    fresh->losses = losses;
    fresh->watcher = client;
    // The notice comes on libjack's thread; the client needs no activation for it.
    jack_on_info_shutdown(client, &onServerShutdown, fresh.get());
    serversUp().push_back(fresh);
    life = std::move(fresh);
    reportedDown = false;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
               "JACK server is up (" << jack_get_sample_rate(client) << " Hz), MIDI ports are listed on it.");
    // A server gone before the notice was asked for is found by the next round trip.
    return true;
}

void RtMidiBackend::dropServer() {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
               "The JACK server has gone: its MIDI clients are dropped unclosed, new ones are made once a server "
               "is up.");
    abandon(inLister);
    abandon(outLister);
    // Its notice may still be on its way: what it points at stays.
    keepForever(new std::shared_ptr<ServerLife>(life));
    life.reset();
    droppedAt = std::chrono::steady_clock::now();
}

RtMidi::Api RtMidiBackend::chooseApi(const std::string& configured, bool sequencerPresent) {
    const std::string value = lowerCase(configured);
    if (value == "alsa") return RtMidi::LINUX_ALSA;
    if (value == "jack") return RtMidi::UNIX_JACK;
    return sequencerPresent ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

RtMidi::Api RtMidiBackend::configuredApi() {
    std::string configured;
    try {
        configured = ConfigReader::GetInstance()->getStringValue(ConfigReader::XML_PATHS::MIDI_API, false,
                                                                 ConfigReader::USER_VAULT);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    std::error_code ec;
    const bool sequencer = std::filesystem::exists(SEQUENCER_DEVICE, ec);
    const std::string value = lowerCase(configured);
    if (!value.empty() && value != "alsa" && value != "jack") {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "Unknown MIDI API in " << ConfigReader::XML_PATHS::MIDI_API << ": " << configured
                                          << ", choosing by the system.");
    }
    const RtMidi::Api api = chooseApi(configured, sequencer);
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
               "MIDI API: " << apiName(api)
                            << (value == "alsa" || value == "jack"
                                    ? " (set in " + ConfigReader::XML_PATHS::MIDI_API + ")"
                                    : std::string(sequencer ? " (ALSA sequencer present)"
                                                            : " (no ALSA sequencer at /dev/snd/seq)")));
    return api;
}

std::string RtMidiBackend::apiName(RtMidi::Api api) {
    switch (api) {
        case RtMidi::LINUX_ALSA: return "ALSA";
        case RtMidi::UNIX_JACK: return "JACK";
        default: return "API " + std::to_string(static_cast<int>(api));
    }
}

std::string RtMidiBackend::getApiName() { return apiName(api); }

std::vector<std::string> RtMidiBackend::getInputPortNames() {
    JackBoundLock::Hold lock(listMutex, jackGate());
    if (!lock) return {};
    JackCallGate::Section section(jackGate(), "jack_get_ports", "the MIDI port listing (IN)");
    if (!section || !watchServer(section)) return {};
    try {
        return opening([&] {
            return listWith(
                inLister, life, [&] { return std::make_unique<RtMidiIn>(api, ENUM_IN_CLIENT, ENUM_IN_QUEUE); },
                section);
        });
    } catch (const RtMidiError& e) {
        inLister.reset();
        throw toMidiError(e);
    }
}

std::vector<std::string> RtMidiBackend::getOutputPortNames() {
    JackBoundLock::Hold lock(listMutex, jackGate());
    if (!lock) return {};
    JackCallGate::Section section(jackGate(), "jack_get_ports", "the MIDI port listing (OUT)");
    if (!section || !watchServer(section)) return {};
    try {
        return opening([&] {
            return listWith(
                outLister, life, [&] { return std::make_unique<RtMidiOut>(api, ENUM_OUT_CLIENT); }, section);
        });
    } catch (const RtMidiError& e) {
        outLister.reset();
        throw toMidiError(e);
    }
}

namespace {

// Opens a port made on the current server; null, with the reason in the log,
// when it did not open.
template <typename Port>
std::unique_ptr<Port> openedOrNull(std::unique_ptr<Port> port, RtMidi::Api api, const MidiPortOptions& options,
                                   const std::string& name, const char* direction) {
    Opened opened = Opened::NOT_LISTED;
    try {
        opened = port->open(api, options);
    } catch (const RtMidiError& e) {
        throw toMidiError(e);
    }
    if (opened == Opened::OPEN) return port;
    // Said once, when the call that never returned was found.
    if (opened == Opened::GIVEN_UP) return nullptr;
    if (opened == Opened::SERVER_GONE) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "MIDI port " << direction << " " << name << " not opened: its JACK server has gone.");
    } else {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "No MIDI port " << direction << " listed as: " << name);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<IMidiInput> RtMidiBackend::openInput(const std::string& name, const MidiPortOptions& options,
                                                     MidiInputCallback onMessage, MidiErrorCallback onError) {
    std::shared_ptr<ServerLife> server;
    {
        JackBoundLock::Hold lock(listMutex, jackGate());
        if (!lock) return nullptr;
        JackCallGate::Section section(jackGate(), "jack_get_uuid_for_client_name", "the JACK server watch");
        if (!section || !watchServer(section)) return nullptr;
        server = life;
    }
    return openedOrNull(
        std::make_unique<RtMidiInput>(name, std::move(server), std::move(onMessage), std::move(onError)), api,
        options, name, "IN");
}

std::unique_ptr<IMidiOutput> RtMidiBackend::openOutput(const std::string& name, const MidiPortOptions& options,
                                                       MidiErrorCallback onError) {
    std::shared_ptr<ServerLife> server;
    {
        JackBoundLock::Hold lock(listMutex, jackGate());
        if (!lock) return nullptr;
        JackCallGate::Section section(jackGate(), "jack_get_uuid_for_client_name", "the JACK server watch");
        if (!section || !watchServer(section)) return nullptr;
        server = life;
    }
    return openedOrNull(std::make_unique<RtMidiOutput>(name, std::move(server), std::move(onError)), api, options,
                        name, "OUT");
}

}  // namespace Qiv
