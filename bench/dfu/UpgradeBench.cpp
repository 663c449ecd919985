// qiv_upgrade_bench: firmware upgrades of 16, 64 and 256 KiB through the
// device-protocol tunnel, as the firmware tool makes them: a client-mode
// runtime reaching a simulated unit in its bootloader over UDP on loopback,
// the agent's boot pass (search, identity, erase, write, read-back, start).
// Beside each upgrade, in the same run, the same number of raw loopback UDP
// round trips with datagrams of the same sizes. Run inside a private network
// namespace.
//
// usage: qiv_upgrade_bench [--runs N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimUdp.h"
#include "helpers/UpgradeContext.h"
#include "connectors/IConnectionManagerExt.h"
#include "dfu/DFUAgent.h"
#include "dfu/DFUConfigurator.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "proxy/messages/ReplyInterfaces.h"
#include "proxy/messages/SendMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The simulated unit, its bootloader identity and the lookups in the manager must agree on this
// id.
constexpr uint32_t kUnit = 0x4100;
constexpr uint16_t kType = 3;  // an atxmega256a3u unit
// Used twice: the simulated server listens on it and makeRoot() writes it into the runtime's
// configuration.
constexpr uint16_t kPort = 29030;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system time of the whole process, with its threads. The difference of two calls is the
// CPU time spent in between; on several cores it can exceed the wall time.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// True when /proc/net/dev lists lo and nothing else. An unreadable file leaves the count at 0 and
// gives false, so the bench does not start on a doubtful network.
bool onlyLoopback() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    for (int row = 0; std::getline(in, line); ++row) {
        // The first two lines of the file are column headings.
        if (row < 2) continue;
        const std::string name = line.substr(0, line.find(':'));
        if (name.find_first_not_of(' ') == std::string::npos) continue;
        // Names are padded with blanks on the left, so the comparison starts at the first other
        // character.
        if (name.substr(name.find_first_not_of(' ')) != "lo") return false;
        ++interfaces;
    }
    return interfaces == 1;
}

// Creates a fresh install root with its folders and the configuration for this bench. The endpoint
// written here must be the address under which main() adds the simulated unit, and the port must
// be the server's.
std::string makeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qiv-upgrade-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp needs a writable string that ends in NUL, which it changes in place.
    buffer.push_back('\0');
    const std::string root = ::mkdtemp(buffer.data());
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/logs");
    std::filesystem::create_directories(root + "/queues");
    // The stream is a temporary, so the file is complete and closed before the path is returned.
    std::ofstream(root + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>3</level>\n\t</logs>\n\t<core>\n\t\t<protocols>\n\t\t\t<usb>0</usb>\n"
           "\t\t</protocols>\n\t</core>\n\t<network>\n\t\t<endpoint>127.0.0.2</endpoint>\n\t\t<port>"
        << kPort
        << "</port>\n\t\t<udp-discovery-status>0</udp-discovery-status>\n\t\t<client-direct>1</client-direct>\n"
           "\t\t<client-service>0</client-service>\n\t\t<refresh-connection>300</refresh-connection>\n"
           "\t</network>\n</qiv-config>\n";
    return root;
}

// An application of n random bytes from address 0, as an Intel HEX file.
std::string applicationFile(const std::string& folder, std::size_t n) {
    // Seeded with the size, so a given size gives the same file in each run of the bench. n has to
    // be a multiple of 16, since the loop writes full 16-byte records.
    std::mt19937 gen(static_cast<uint32_t>(n));
    const std::string path = folder + "/app" + std::to_string(n / 1024) + "k.hex";
    std::ofstream out(path, std::ios::binary);
    char line[64];
    uint32_t segment = 0;
    for (std::size_t at = 0; at < n; at += 16) {
        const uint32_t address = static_cast<uint32_t>(at);
        // A data record holds just the low 16 address bits, so a type 04 record must announce each
        // new upper half. The first 64 KiB need none because segment starts at 0; a 256 KiB file
        // gets three. For 0x10000 the bytes 02, 00, 00, 04, 00 and 01 sum to 7, so the checksum is
        // F9.
        if ((address & 0xFFFF0000) != segment) {
            segment = address & 0xFFFF0000;
            const unsigned hi = segment >> 24, lo = (segment >> 16) & 0xFF;
            std::snprintf(line, sizeof line, ":02000004%02X%02X%02X\r\n", hi, lo,
                          static_cast<unsigned>(static_cast<uint8_t>(-(2 + 4 + hi + lo))));
            out << line;
        }
        // The checksum covers the length, both address bytes and the data. The record type is 0
        // and adds nothing. At address 0x0010 the sum starts at 16 + 0 + 16 = 32.
        unsigned sum = 16 + ((address >> 8) & 0xFF) + (address & 0xFF);
        std::snprintf(line, sizeof line, ":10%04X00", address & 0xFFFF);
        out << line;
        for (int k = 0; k < 16; ++k) {
            const unsigned b = gen() & 0xFF;
            sum += b;
            std::snprintf(line, sizeof line, "%02X", b);
            out << line;
        }
        // The two's complement of the sum, cut to a byte, so that the bytes of the whole record
        // add up to 0 modulo 256.
        std::snprintf(line, sizeof line, "%02X\r\n", static_cast<unsigned>(static_cast<uint8_t>(-sum)));
        out << line;
    }
    // The end-of-file record, without which the HEX file would be incomplete.
    out << ":00000001FF\r\n";
    return path;
}

// Raw loopback round trips: each datagram carries the size of its answer in
// its first two bytes, which an echo thread sends back.
class SizedEcho {
public:
    // Both sockets are bound to port 0, so the kernel picks the ports and the echo address has to
    // be read back. That happens before the thread starts and before the first round trip needs
    // it.
    SizedEcho() : echo(socketOn()), client(socketOn()) {
        socklen_t size = sizeof echoAddress;
        ::getsockname(echo, reinterpret_cast<sockaddr*>(&echoAddress), &size);
        worker = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            // Looked at again at least every 200 ms when nothing arrives, because the socket's
            // receive timeout ends the wait.
            while (running) {
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const ssize_t got = ::recvfrom(echo, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &n);
                if (got >= 2) {
                    // Low byte first, as roundTrip() writes it: 274 travels as 0x12, 0x01. The
                    // largest value, 65535, stays inside the buffer. The content of the answer
                    // does not matter, just its size.
                    const std::size_t answer = buffer[0] | buffer[1] << 8;
                    ::sendto(echo, buffer.data(), answer, 0, reinterpret_cast<sockaddr*>(&from), n);
                }
            }
        });
    }
    // The thread must have ended before the sockets are closed, or it could still be using a
    // closed descriptor. The join takes up to one receive timeout.
    ~SizedEcho() {
        running = false;
        worker.join();
        ::close(echo);
        ::close(client);
    }

    // One round trip; false when the answer was lost.
    bool roundTrip(std::size_t out, std::size_t back) {
        // At least two bytes, so that the size of the answer fits even for a smaller request.
        std::vector<uint8_t> frame(std::max<std::size_t>(out, 2));
        frame[0] = static_cast<uint8_t>(back);
        frame[1] = static_cast<uint8_t>(back >> 8);
        uint8_t reply[65536];
        ::sendto(client, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&echoAddress),
                 sizeof echoAddress);
        // An answer of zero bytes still counts as received; a timeout returns -1 and so gives
        // false after 200 ms.
        return ::recv(client, reply, sizeof reply, 0) >= 0;
    }

private:
    // A UDP socket on loopback with a port of the kernel's choice. Failure ends the process, so
    // callers need no check.
    static int socketOn() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("bind");
            std::exit(1);
        }
        // 200 ms. It bounds the wait for a lost answer and lets the echo thread notice the end.
        timeval timeout{0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return fd;
    }

    int echo;
    int client;
    sockaddr_in echoAddress{};
    // Written by the destructor and read by the echo thread, hence atomic.
    std::atomic<bool> running{true};
    std::thread worker;
};

// The measurements of one upgrade; times are in seconds. main() takes the median of each time
// separately.
struct Sample {
    double wall = 0;
    double cpu = 0;
    double load = 0;       // one load and check of the image, which an upgrade makes twice
    double replay = 0;     // the same request frames through the runtime, one at a time
    double reference = 0;  // the same exchanges as raw UDP round trips
    std::size_t frames = 0;
};

// Sends a recorded request frame again through the unit's executor and waits
// for its answer, as the engine's requests do.
bool replay(Qiv::IConnectionExecutor& executor, const std::vector<uint8_t>& frame) {
    // Memory from malloc has to go back through free, so the shared pointer is given that deleter.
    // The local copy keeps the bytes alive until the answer is there or the wait is over.
    std::shared_ptr<char> copy(static_cast<char*>(std::malloc(frame.size())), std::free);
    std::copy(frame.begin(), frame.end(), copy.get());
    Qiv::DefaultSendMsg message(copy, static_cast<uint32_t>(frame.size()));
    return executor.sendSWUpgradeMsg(&message, 3000) != nullptr;
}

// Takes a copy because it sorts. The list must not be empty; with an even count the upper of the
// two middle values is returned, so two runs report the slower one.
template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            // Text that is not a number becomes 0 and is raised to 1, so a finished size has at
            // least one sample. A --runs without a value ends in the usage message.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (!onlyLoopback()) {
        std::fprintf(stderr, "run me inside a private network namespace: unshare -n sh -c 'ip link set lo up; %s'\n",
                     argv[0]);
        return 2;
    }
    // The root is made and put into the environment before this process starts a thread, since
    // changing the environment is not safe beside threads that read it.
    const std::string root = makeRoot();
    ::setenv("QIV_INSTALL_ROOT", root.c_str(), 1);

    // Id and type are repeated in the bootloader identity below and have to match it.
    QivSim::UnitConfig config;
    config.name = "boot";
    config.root.id = kUnit;
    config.root.hwType = kType;
    config.root.fwMajor = 0xFFFF;
    config.root.fwMinor = 0xFFFF;
    config.root.swStatus = 0;
    auto unit = std::make_shared<QivSim::SimUnit>(config);
    auto core = std::make_shared<QivSimBoot::SimBoot>();
    core->setIdentity({1, kUnit, kType, 1, 0, 0xFF});
    // Kept for the whole bench: its record of frames tells how many requests an upgrade made, and
    // of what sizes.
    std::shared_ptr<QivSimBoot::Tunnel> tunnel = unit->enterBootloader(core);
    QivSim::SimUdpServer server(kPort);
    server.addUnit(unit, "127.0.0.2", QivSim::Mac{0x02, 0, 0, 0, 0x41, 0});
    std::string error;
    // The unit has to be reachable before the runtime starts to connect.
    if (!server.start(error)) {
        std::fprintf(stderr, "simulated unit: %s\n", error.c_str());
        return 1;
    }

    Qiv::QivInitializer::init();
    Qiv::IConnectionManagerExt* manager = Qiv::ZorvContextExt::getConnectionManagerExt();
    if (manager == nullptr || !manager->initialize(false, false, "upgrade", nullptr)) {
        std::fprintf(stderr, "runtime did not come up\n");
        return 1;
    }
    // The result is not used. What counts is whether the unit gets an executor, which the loop
    // below polls for up to 5 s.
    manager->waitForConnectionInit();
    for (const auto until = Clock::now() + 5s; !manager->getConnectionExecutor(kUnit) && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    if (!manager->getConnectionExecutor(kUnit)) {
        std::fprintf(stderr, "the unit was not connected\n");
        return 1;
    }

    // The fixed waits of one boot pass over one element: one search poll,
    // the pause after the application start, the stop's pause and the pause
    // after the element.
    const Qiv::DFUAgent::Timing waits = Qiv::DFUAgent::timing();
    // The waits come from the agent and the configurator themselves, so the sum follows their
    // settings. They are in milliseconds, and the division turns them into seconds.
    const double fixed =
        (waits.pollMs + waits.afterLaunchMs + waits.afterElementMs + Qiv::DFUConfigurator::timing().stopPauseMs) /
        1000.0;

    SizedEcho echo;
    std::printf("== Boot-pass upgrade through the tunnel, client-mode runtime, UDP on loopback (median of %d) ==\n",
                runs);
    std::printf("%8s %8s %7s %7s %7s %8s %6s %8s %6s %8s %6s %7s %7s %7s\n", "image", "total s", "fixed", "rest",
                "KiB/s", "rest KiB/s", "frames", "replay s", "ratio", "raw UDP", "ratio", "CPU s", "CPU/rest",
                "load ms");
    bool ok = true;
    for (std::size_t kib : {16, 64, 256}) {
        // Written once per size and outside the timing; the runs of that size share it.
        const std::string file = applicationFile(root, kib * 1024);
        std::vector<Sample> samples;
        for (int r = 0; r < runs && ok; ++r) {
            // Drops what is stored for the unit, so that a run does not start from the context of
            // the one before.
            Qiv::UpgradeContext::removeFromStorage(kUnit);
            // The tunnel's record keeps growing over the runs, so the frames of this upgrade are
            // those from this index on.
            const std::size_t before = tunnel->frames().size();
            Qiv::DFUAgent agent;
            std::vector<uint32_t> ids;
            const double cpu0 = cpuSeconds();
            const auto start = Clock::now();
            // Success also requires that exactly the one simulated unit is reported as upgraded.
            ok = agent.upgradeAllBoot(1, manager, {"_orvel"}, file, kType, 1, ids, false, false) &&
                 ids == std::vector<uint32_t>{kUnit};
            Sample s;
            s.wall = seconds(Clock::now() - start);
            s.cpu = cpuSeconds() - cpu0;
            // The same exchanges as raw round trips: each request frame out,
            // an answer of the size the unit gave back.
            const std::vector<QivSimBoot::TunnelFrame> frames = tunnel->frames();
            // Taken from the copy made right after the upgrade, so later traffic cannot change the
            // count.
            s.frames = frames.size() - before;
            const auto refStart = Clock::now();
            for (std::size_t i = before; i < frames.size(); ++i) {
                const QivSimBoot::TunnelFrame& f = frames[i];
                // An answer is counted as 18 bytes, plus wLength for request type 0xA1: with a
                // wLength of 256 that makes 274 bytes, otherwise 18.
                const std::size_t back = 18 + (f.requestType == 0xA1 ? f.wLength : 0);
                // The result is ignored, so a lost answer shows up as 200 ms more in the reference
                // time.
                echo.roundTrip(f.size, back);
            }
            s.reference = seconds(Clock::now() - refStart);
            // A copy taken before the replay. The replayed frames go through the same unit and
            // must not lengthen the loop that sends them.
            const std::vector<std::vector<uint8_t>> raw = tunnel->rawFrames();
            std::shared_ptr<Qiv::IConnectionExecutor> executor = manager->getConnectionExecutor(kUnit);
            const auto replayStart = Clock::now();
            for (std::size_t i = before; i < raw.size() && executor; ++i) {
                // A missing answer is reported but does not fail the bench; the time spent waiting
                // for it stays in the replay figure.
                if (!replay(*executor, raw[i])) std::fprintf(stderr, "replayed frame %zu got no answer\n", i);
            }
            s.replay = seconds(Clock::now() - replayStart);
            const auto loadStart = Clock::now();
            std::string why;
            // Run just for its duration; the upgrade above has already shown that the image is
            // accepted.
            Qiv::DFUConfigurator::checkFLASHImage(Qiv::QivDev::ATXMEGA256A3U, file, why);
            s.load = seconds(Clock::now() - loadStart);
            samples.push_back(s);
        }
        // Leaves the loop without printing a row for this size. The clean-up below still runs and
        // the exit status becomes 1.
        if (!ok) {
            std::fprintf(stderr, "upgrade of %zu KiB failed\n", kib);
            break;
        }
        std::vector<double> wall, cpu, reference, replays, loads;
        // Each column gets its own median, so the figures of one row may come from different runs.
        for (const Sample& s : samples) {
            wall.push_back(s.wall);
            cpu.push_back(s.cpu);
            reference.push_back(s.reference);
            replays.push_back(s.replay);
            loads.push_back(s.load);
        }
        const double total = median(wall);
        // What the engine can influence. With a total of 5 s and fixed waits of 3 s, 2 s remain,
        // and 64 KiB then give 32 KiB/s in the rest column.
        const double rest = total - fixed;
        const double ref = median(reference);
        const double rep = median(replays);
        // The frame count is that of the first run. A ratio of 1 would mean that the upgrade cost
        // no more than its bare exchanges.
        std::printf("%4zu KiB %8.3f %7.3f %7.3f %7.1f %8.1f %6zu %8.3f %6.2f %8.3f %6.2f %7.3f %6.1f%% %7.1f\n", kib,
                    total, fixed, rest, kib / total, kib / rest, samples.front().frames, rep, rest / rep, ref,
                    rest / ref, median(cpu), 100.0 * median(cpu) / rest, 1000.0 * median(loads));
    }
    std::printf("fixed: the Part's waits of one boot pass (poll, application start, stop, after the element); "
                "rest: total - fixed\nframes: type-19 requests of one upgrade (the read-back always covers the "
                "whole 256 KiB application range)\nreplay: the same request frames sent again through the runtime "
                "one at a time, each awaiting its answer; raw UDP: the same exchanges as raw loopback round "
                "trips; ratio: rest / that\nCPU: user + system time of the whole process (simulated unit "
                "included) during the upgrade; load: one load and check of the image file (an upgrade makes two)\n");
    // The runtime goes down first, while the simulated unit can still answer it; then the server
    // stops and the files are removed.
    Qiv::QivInitializer::destroy();
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return ok ? 0 : 1;
}
