// Whole-service measurements, run inside a private network namespace:
//  1. latency from a parameter change pushed on a unit's proxy to the frame's
//     arrival at a simulated unit, beside the raw loopback UDP round trip;
//  2. latency from a local client's datagram on its bridge to the frame's
//     arrival at the unit, through qiv_sa_process, beside the same round trip;
//  3. CPU use and resident memory of qiv_sa_process with 16 and 64 idle units.
//
// usage: qiv_service_bench [--messages N] [--idle-seconds S] [--log-level L] [--skip-latency] [--skip-bridge]
//                          [--skip-idle]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IpcClient.h"
#include "SimUdp.h"
#include "connectors/IConnectionManagerExt.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "proxy/messages/SendMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The switches of main() change these values, except warmup. Warm-up messages are sent in addition
// to the measured ones and their times are dropped.
struct Options {
    int messages = 10000;
    int warmup = 1000;
    int idleSeconds = 30;
    int logLevel = 3;
    bool latency = true;
    bool bridge = true;
    bool idle = true;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// In microseconds.
Percentiles percentiles(std::vector<double> samples) {
    // Sorts its own copy. The list must not be empty, because size() - 1 would wrap around.
    std::sort(samples.begin(), samples.end());
    // The position is cut down to a whole index, without interpolation: for 10000 samples p50 is
    // index 4999 and p99 is index 9899.
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Creates a fresh install root for a runtime or service. Several endpoints are given as one
// comma-separated string. extra goes unchanged into the network section, so it has to be
// well-formed XML with its own tabs and newline.
std::string makeRoot(const std::string& endpoints, uint16_t port, int logLevel, const std::string& extra = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp wants a writable string ending in NUL and fills in the X characters there.
    buffer.push_back('\0');
    const std::string root = ::mkdtemp(buffer.data());
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/logs");
    std::ofstream(root + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>" << logLevel << "</level>\n\t</logs>\n\t<network>\n\t\t<endpoint>"
        << endpoints << "</endpoint>\n\t\t<port>" << port
        << "</port>\n\t\t<udp-discovery-status>0</udp-discovery-status>\n" << extra
        << "\t</network>\n</qiv-config>\n";
    std::filesystem::create_directories(root + "/queues");
    return root;
}

// Binds a UDP socket to the address; the port is in host byte order, and 0 leaves the choice to
// the kernel. Failure ends the process, so the callers do not check the result.
int udpSocket(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    // 200 ms. Threads that read from such a socket come back to check their running flag, and a
    // lost echo does not block its sender.
    timeval timeout{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Needed after a bind to port 0, to learn which port the kernel chose.
sockaddr_in localAddress(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return a;
}

// Raw loopback round trips of a 16-byte datagram through an echo thread;
// kept open so that they can be taken in turn with other samples.
class LoopbackEcho {
public:
    // echoAddress is read from the echo socket, so it must be initialised after it; the
    // declaration order of the members ensures that. The thread starts last, in the body.
    LoopbackEcho() : echo(udpSocket("127.0.0.1", 0)), client(udpSocket("127.0.0.1", 0)), echoAddress(localAddress(echo)) {
        echoer = std::thread([this] {
            uint8_t buffer[64];
            while (running) {
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t n =
                    ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n > 0) {
                    ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
                }
            }
        });
    }
    ~LoopbackEcho() {
        // Stop, join, then close: the thread may be inside recvfrom on the socket, and it returns
        // within the 200 ms timeout.
        running = false;
        echoer.join();
        ::close(echo);
        ::close(client);
    }

    // One round trip in microseconds; negative when the echo was lost.
    double sample() {
        uint8_t frame[16] = {};
        uint8_t reply[64];
        const auto start = Clock::now();
        ::sendto(client, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&echoAddress), sizeof echoAddress);
        // A timeout or error gives -1, which callers must leave out of their samples.
        if (::recv(client, reply, sizeof reply, 0) <= 0) return -1;
        return micros(Clock::now() - start);
    }

private:
    int echo;
    int client;
    sockaddr_in echoAddress;
    std::atomic<bool> running{true};
    std::thread echoer;
};

// Lost round trips are left out, so the result can hold fewer than count values.
std::vector<double> loopbackRoundTrips(int count) {
    LoopbackEcho echo;
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const double rtt = echo.sample();
        if (rtt >= 0) samples.push_back(rtt);
    }
    return samples;
}

// Plays one unit: answers through the simulated unit's logic and stamps the
// arrival of every parameter frame.
class StampingUnit {
public:
    // Takes over the unit's address itself instead of using the simulated server, so that it can
    // stamp arrivals directly. The id 4096 is the one latency() looks up and bridgeLatency() puts
    // in its frames.
    StampingUnit(const char* address, uint16_t port)
        : fd(udpSocket(address, port)), unit([] {
              QivSim::UnitConfig config;
              config.name = "bench";
              config.root.id = 4096;
              config.root.hwType = 21;
              return config;
          }()) {
        worker = std::thread([this] { run(); });
    }
    ~StampingUnit() {
        running = false;
        worker.join();
        ::close(fd);
    }

    // Senders read this counter before a message and wait until it changes.
    std::atomic<unsigned> arrivals{0};
    // Clock ticks of the last parameter frame. It is stored before arrivals is raised, so whoever
    // has seen the new count also reads the stamp that belongs to it.
    std::atomic<Clock::rep> lastArrival{0};

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        while (running) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            // Taken directly after the receive, so neither the checks below nor the unit's logic
            // add to the latency.
            const auto now = Clock::now();
            // Covers timeouts, errors and datagrams too short for the type byte at index 1.
            if (n <= 1) continue;
            // Parameter frames end here: they are stamped and counted but not answered or passed
            // to the unit. The other frames go to the simulated unit, whose replies are sent back
            // to the sender.
            if (static_cast<std::size_t>(n) >= QivSim::kHeaderSize && buffer[1] == QivSim::PARAMETER_CHANGE) {
                lastArrival = now.time_since_epoch().count();
                ++arrivals;
                continue;
            }
            for (const auto& reply : unit.receive(buffer.data(), static_cast<std::size_t>(n))) {
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        }
    }

    int fd;
    QivSim::SimUnit unit;
    std::atomic<bool> running{true};
    std::thread worker;
};

// Runs the runtime inside this process and pushes one message at a time, so that the start and the
// arrival are read from the same clock and at most one measured message is under way.
bool latency(const Options& options) {
    const uint16_t port = 29020;
    const std::string root = makeRoot("127.0.0.2", port, options.logLevel);
    ::setenv("QIV_INSTALL_ROOT", root.c_str(), 1);

    std::printf("== Push-to-unit latency (%d messages, log level %d) ==\n", options.messages, options.logLevel);
    // Measured before the runtime is started, so the reference is not slowed by its threads. The
    // warm-up round trips stay in these samples.
    const auto rtt = percentiles(loopbackRoundTrips(options.messages + options.warmup));

    // The unit must listen before the runtime initialises, as waitForConnectionInit() is expected
    // to find it.
    StampingUnit unit("127.0.0.2", port);
    Qiv::QivInitializer::init();
    Qiv::IConnectionManagerExt* manager = Qiv::ZorvContextExt::getConnectionManagerExt();
    if (manager == nullptr || !manager->initialize(true, false, nullptr, nullptr) ||
        !manager->waitForConnectionInit()) {
        std::fprintf(stderr, "runtime did not come up\n");
        return false;
    }
    std::shared_ptr<Qiv::IConnectionProxy> proxy = manager->getConnection(4096);
    if (!proxy) {
        std::fprintf(stderr, "the unit was not connected\n");
        return false;
    }
    const uint32_t client = Qiv::ZorvContext::createElementId();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(options.messages));
    for (int i = 0; i < options.messages + options.warmup; ++i) {
        // The low seven bits of i and the bits above them go into separate bytes: i = 300 gives 44
        // and 2. The pair does not repeat before i reaches 32768.
        Qiv::ParamChangeMsg message(client, 4096, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>(i >> 7));
        // Read before the push; read afterwards, a fast arrival could already be included and the
        // wait would run into its deadline.
        const unsigned before = unit.arrivals;
        const auto start = Clock::now();
        proxy->pushMessage(message);
        // One second per message. The wait yields instead of sleeping, as a sleep would add a
        // pause between messages; a lost message is reported and gives no sample.
        const auto deadline = start + 1s;
        while (unit.arrivals == before && Clock::now() < deadline) std::this_thread::yield();
        if (unit.arrivals == before) {
            std::fprintf(stderr, "message %d lost\n", i);
            continue;
        }
        if (i >= options.warmup) {
            // Turns the stored ticks back into a time point. The difference is the time up to the
            // arrival, not up to the moment this thread noticed it.
            samples.push_back(micros(Clock::time_point(Clock::duration(unit.lastArrival.load())) - start));
        }
    }
    // The proxy belongs to the runtime, so it is let go before the runtime is taken down.
    proxy.reset();
    Qiv::QivInitializer::destroy();
    std::filesystem::remove_all(root);

    const auto push = percentiles(samples);
    std::printf("push -> unit arrival (one way): p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", push.p50, push.p99,
                samples.size());
    std::printf("raw loopback UDP round trip:    p50 %8.1f us   p99 %8.1f us\n", rtt.p50, rtt.p99);
    // Compares one way with a full round trip: at 1.0 a push takes as long as a datagram there and
    // back.
    std::printf("ratio push / round trip:        p50 %8.2f      p99 %8.2f\n\n", push.p50 / rtt.p50,
                push.p99 / rtt.p99);
    return true;
}

pid_t launchService(const std::string& root) {
    // Set before the fork: the child only execs.
    ::setenv("QIV_INSTALL_ROOT", root.c_str(), 1);
    const pid_t pid = ::fork();
    // In the child. execl returns just on failure; _exit then leaves without flushing the output
    // buffers inherited from the parent, which would print their content twice.
    if (pid == 0) {
        ::execl(QIV_SA_PROCESS_PATH, "qiv_sa_process", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Asks the service to end and waits for it, so no zombie remains and its ports are free again. It
// must exit by itself with status 0; being killed by the signal counts as failure. The number
// printed is the raw wait status, in which exit code 1 appears as 256.
bool stopService(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "qiv_sa_process ended with status %d\n", status);
        return false;
    }
    return true;
}

// A local client sends parameter changes as datagrams on its bridge; the unit
// stamps their arrival. Client and unit share this process's clock.
bool bridgeLatency(const Options& options) {
    const uint16_t port = 29040;
    // Written into the service's configuration through extra and used by the client to connect, so
    // both sides share this value.
    const uint16_t servicePort = 29042;
    const std::string root = makeRoot("127.0.0.2", port, options.logLevel,
                                      "\t\t<service-port>" + std::to_string(servicePort) + "</service-port>\n");
    std::printf("== Bridge-to-unit latency through qiv_sa_process (%d frames, log level %d) ==\n", options.messages,
                options.logLevel);
    // Taken in turn with the bridge samples, so both see the same load.
    LoopbackEcho echo;
    std::vector<double> roundTrips;

    StampingUnit unit("127.0.0.2", port);
    const pid_t pid = launchService(root);
    QivIpc::Client client;
    std::optional<std::vector<uint32_t>> ports;
    const auto launched = Clock::now();
    std::string error;
    // Tries for up to 30 s, as the service needs time to start and to find the unit. Once the
    // client is open, later rounds repeat just the request. The loop ends when exactly one
    // connection is listed.
    while (Clock::now() - launched < 30s) {
        if ((client.isOpen() || client.connect(servicePort, error)) && (ports = client.requestConnections(1s)) &&
            ports->size() == 1) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    QivIpc::BridgeSocket bridge;
    // The bridge is opened only after a port was found; the two tests before it also protect the
    // access to (*ports)[0] below.
    bool ok = ports && ports->size() == 1 && bridge.open(error);
    if (!ok) std::fprintf(stderr, "no bridge to the unit within 30 s %s\n", error.c_str());

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(options.messages));
    // A failed set-up skips the loop but not the clean-up after it, so the service is stopped in
    // both cases.
    for (int i = 0; ok && i < options.messages + options.warmup; ++i) {
        // The counter byte wraps after 256 frames; the pair carries index i & 0x7F with value 1.
        const QivSim::Bytes frame = QivSim::paramBulk(QivSim::PARAMETER_CHANGE, 4096, 0x2001,
                                                      static_cast<uint8_t>(i), {{static_cast<uint8_t>(i & 0x7F), 1}});
        const unsigned before = unit.arrivals;
        const auto start = Clock::now();
        bridge.sendTo((*ports)[0], frame);
        const auto deadline = start + 1s;
        while (unit.arrivals == before && Clock::now() < deadline) std::this_thread::yield();
        // A frame that did not arrive within a second is left out, together with the echo sample
        // that would have followed it.
        if (unit.arrivals == before) {
            std::fprintf(stderr, "frame %d lost\n", i);
            continue;
        }
        if (i >= options.warmup) {
            samples.push_back(micros(Clock::time_point(Clock::duration(unit.lastArrival.load())) - start));
        }
        // Taken between two frames, after the latency has been stored, so it does not add to the
        // bridge figure. The warm-up is dropped here as well.
        const double rtt = echo.sample();
        if (i >= options.warmup && rtt >= 0) roundTrips.push_back(rtt);
    }
    client.close();
    // stopService() stands first so that it runs even when ok is already false; otherwise the
    // child would be left running.
    ok = stopService(pid) && ok;
    std::filesystem::remove_all(root);
    // percentiles() needs at least one value, so empty lists have to end here.
    if (!ok || samples.empty() || roundTrips.empty()) return false;

    const auto through = percentiles(samples);
    const auto rtt = percentiles(roundTrips);
    std::printf("bridge datagram -> unit arrival: p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", through.p50,
                through.p99, samples.size());
    std::printf("raw loopback UDP round trip:     p50 %8.1f us   p99 %8.1f us\n", rtt.p50, rtt.p99);
    std::printf("ratio bridge / round trip:       p50 %8.2f      p99 %8.2f\n\n", through.p50 / rtt.p50,
                through.p99 / rtt.p99);
    return true;
}

// utime + stime of a process in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in field 2 is in parentheses and may itself contain blanks or parentheses,
    // so the search is for the last one. Two characters further on, field 3 begins.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Counts from 3 to match the field numbers of the proc manual, where utime is 14 and stime is
    // 15.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// Finds the line that starts with the key and a colon and returns its number: "VmRSS:    5120 kB"
// gives 5120. stol skips the blanks and stops before the unit. For Threads the result is a plain
// count, and a missing key gives -1.
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Starts unitCount simulated units on addresses of their own, launches the service against them
// and measures it over a span without parameter traffic.
bool idle(int unitCount, const Options& options) {
    const uint16_t port = 31020;
    std::vector<std::string> addresses;
    std::string endpoints;
    for (int i = 0; i < unitCount; ++i) {
        addresses.push_back("127.0.1." + std::to_string(i + 1));
        // Puts a comma before each address except the first, as makeRoot() expects.
        endpoints += (i ? "," : "") + addresses.back();
    }
    const std::string root = makeRoot(endpoints, port, options.logLevel);

    QivSim::SimUdpServer server(port);
    std::vector<std::shared_ptr<QivSim::SimUnit>> units;
    for (int i = 0; i < unitCount; ++i) {
        QivSim::UnitConfig config;
        config.name = "unit" + std::to_string(i);
        // Ids run from 4096 upwards, so no two units share one.
        config.root.id = 4096 + static_cast<uint32_t>(i);
        config.root.hwType = 21;
        units.push_back(std::make_shared<QivSim::SimUnit>(config));
        server.addUnit(units.back(), addresses[static_cast<std::size_t>(i)],
                       {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i + 1)});
    }
    std::string error;
    // The units have to be listening before the service is launched and starts looking for them.
    if (!server.start(error)) {
        std::fprintf(stderr, "simulated units: %s\n", error.c_str());
        return false;
    }

    // This process's own paths were fixed long ago.
    const auto launched = Clock::now();
    const pid_t pid = launchService(root);
    // True once each unit has received at least one heartbeat, which serves as the sign that the
    // service is connected to it.
    auto allAlive = [&] {
        for (auto& u : units) {
            if (u->count(QivSim::HEARTBEAT) == 0) return false;
        }
        return true;
    };
    while (!allAlive() && Clock::now() - launched < 60s) std::this_thread::sleep_for(50ms);
    bool ok = allAlive();
    if (!ok) {
        std::fprintf(stderr, "not every unit got a heartbeat within 60 s\n");
    } else {
        // The check runs every 50 ms, so this time can be too long by about that much.
        const double connectSeconds = std::chrono::duration<double>(Clock::now() - launched).count();
        // Lets the work of connecting fade out before the idle span begins.
        std::this_thread::sleep_for(2s);
        // Counters and CPU ticks have been running since the start, so both are read before and
        // after the span and subtracted.
        unsigned beatsBefore = 0;
        for (auto& u : units) beatsBefore += u->count(QivSim::HEARTBEAT);
        const long long ticksBefore = cpuTicks(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
        const long long ticks = cpuTicks(pid) - ticksBefore;
        // The measured length, since a sleep may last longer than requested.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        unsigned beats = 0;
        for (auto& u : units) beats += u->count(QivSim::HEARTBEAT);
        beats -= beatsBefore;
        // Ticks divided by ticks per second give CPU seconds, and divided by the span a share of
        // one core: 30 ticks at 100 per second over 30 s make 1 %. Several busy threads could
        // exceed 100 %.
        const double cpu = 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        // Memory and threads are read at the end of the span. VmHWM is the peak since launch, so
        // it includes the start-up.
        std::printf("%2d units idle %.0f s: CPU %5.2f %% of one core, RSS %6ld kB (peak %6ld kB), threads %ld, "
                    "heartbeats/unit/s %.2f, all heartbeating %.1f s after launch\n",
                    unitCount, seconds, cpu, statusKb(pid, "VmRSS"), statusKb(pid, "VmHWM"),
                    statusKb(pid, "Threads"), beats / seconds / unitCount, connectSeconds);
    }
    // The service is stopped while its units are still there; the server follows. The call stands
    // first so that it also runs after a failed start.
    ok = stopService(pid) && ok;
    server.stop();
    std::filesystem::remove_all(root);
    return ok;
}

// True when the network namespace holds nothing but loopback.
bool onlyLoopback() {
    // If this cannot be read, no interface is counted and the result is false.
    std::ifstream in("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    for (int row = 0; std::getline(in, line); ++row) {
        // Skips the two heading lines.
        if (row < 2) continue;
        const std::string name = line.substr(0, line.find(':'));
        if (name.find_first_not_of(' ') == std::string::npos) continue;
        // The names are right-aligned, so leading blanks are cut off before the comparison.
        if (name.substr(name.find_first_not_of(' ')) != "lo") return false;
        ++interfaces;
    }
    return interfaces == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and moves i past it. Without one, or with text that is not
        // a number, it gives 0, which the callers for messages and seconds raise to 1.
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--messages") options.messages = std::max(1, next());
        else if (a == "--idle-seconds") options.idleSeconds = std::max(1, next());
        else if (a == "--log-level") options.logLevel = next();
        else if (a == "--skip-latency") options.latency = false;
        else if (a == "--skip-bridge") options.bridge = false;
        else if (a == "--skip-idle") options.idle = false;
        else {
            std::fprintf(stderr, "usage: %s [--messages N] [--idle-seconds S] [--log-level L] [--skip-latency] "
                                 "[--skip-bridge] [--skip-idle]\n", argv[0]);
            return 2;
        }
    }
    // Checked before anything is created, because the measurements use fixed loopback addresses
    // and ports.
    if (!onlyLoopback()) {
        std::fprintf(stderr, "run me inside a private network namespace: "
                             "unshare -n sh -c 'ip link set lo up; %s'\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    // The measurement is called before ok is tested, so a failure does not keep the later ones
    // from running, yet it still decides the exit status.
    if (options.latency) ok = latency(options) && ok;
    if (options.bridge) ok = bridgeLatency(options) && ok;
    if (options.idle) {
        std::printf("== Idle service (log level %d) ==\n", options.logLevel);
        // One after the other, since both rounds use the same port and overlapping addresses.
        // Comparing them shows what additional units cost.
        for (int count : {16, 64}) ok = idle(count, options) && ok;
    }
    return ok ? 0 : 1;
}
