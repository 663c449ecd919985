#pragma once

// Simulated units over UDP: one datagram socket per unit on its own address
// and the data port, and the discovery responder on the discovery port.
// Binds to loopback addresses only, or to other addresses when the process
// runs in a network namespace of its own (one a test created).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimFrames.h"
#include "SimUnit.h"

namespace QivSim {

using Mac = std::array<uint8_t, 6>;

constexpr std::size_t kDiscoverySize = 19;
// A datagram of this one byte ends a link, from either side.
constexpr uint8_t kUnitDisconnectByte = 0xFA;

// The 19-byte discovery reply of one unit to a request stamped timeStamp.
inline Bytes discoveryReply(uint32_t timeStamp, uint16_t discoveryPort, uint32_t addressHostOrder, const Mac& mac) {
    Bytes out{1};
    put32(out, timeStamp);
    put32(out, discoveryPort == 0 ? 0 : timeStamp % discoveryPort);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(addressHostOrder >> shift));
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

inline bool isLoopback(uint32_t addressHostOrder) { return (addressHostOrder >> 24) == 127; }

// True when this process does not share the network namespace of process 1,
// so that whatever it binds stays inside a namespace made for a test.
inline bool inOwnNetNamespace() {
    struct stat self {};
    struct stat init {};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

inline bool parseAddress(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

inline std::string addressText(uint32_t addressHostOrder) {
    in_addr a{};
    a.s_addr = htonl(addressHostOrder);
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    return buffer;
}

class SimUdpServer {
public:
    using Log = std::function<void(const std::string&)>;

    // dataPort 0 gives every unit a port of the system's choice; the
    // discovery port is dataPort + 1 unless set.
    explicit SimUdpServer(uint16_t dataPort, Log log = {}) : port(dataPort), logger(std::move(log)) {}
    ~SimUdpServer() { stop(); }

    SimUdpServer(const SimUdpServer&) = delete;
    SimUdpServer& operator=(const SimUdpServer&) = delete;

    void setDiscoveryPort(uint16_t p) { discoveryPortWanted = p; }

    // Before start only.
    void addUnit(std::shared_ptr<SimUnit> unit, const std::string& address, const Mac& mac) {
        Slot slot;
        slot.unit = std::move(unit);
        slot.addressText = address;
        slot.mac = mac;
        slots.push_back(std::move(slot));
    }

    bool start(std::string& error) {
        const bool ownNamespace = inOwnNetNamespace();
        for (Slot& s : slots) {
            if (!parseAddress(s.addressText, s.address)) {
                error = "not an IPv4 address: " + s.addressText;
                return false;
            }
            if (!isLoopback(s.address) && !ownNamespace) {
                error = "refusing " + s.addressText + ": outside loopback and not in a network namespace of its own";
                return false;
            }
        }
        for (Slot& s : slots) {
            s.fd = openBound(s.address, port, error);
            if (s.fd < 0) return false;
            s.port = boundPort(s.fd);
        }
        uint16_t dport = discoveryPortWanted != 0 ? discoveryPortWanted
                         : port != 0             ? static_cast<uint16_t>(port + 1)
                                                 : 0;
        if (!openDiscovery(dport, error)) return false;
        for (Slot& s : slots) {
            // Discovery replies leave from the unit's own address and the
            // discovery port, which the transport checks. A unit on a
            // group's own address answers through that group's socket.
            for (const Discovery& d : discovery) {
                if (d.address == s.address) s.discoveryFd = d.fd;
            }
            if (s.discoveryFd < 0) {
                s.discoveryFd = openBound(s.address, discoveryPort, error);
                if (s.discoveryFd < 0) return false;
                s.ownsDiscoveryFd = true;
            }
        }
        if (::pipe(wake) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        running = true;
        worker = std::thread([this] { run(); });
        for (const Slot& s : slots) {
            log(s.unit->config().name + " on " + s.addressText + ":" + std::to_string(s.port) + ", discovery port " +
                std::to_string(discoveryPort));
        }
        return true;
    }

    void stop() {
        if (running.exchange(false)) {
            const char byte = 0;
            (void)!::write(wake[1], &byte, 1);
            worker.join();
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (Slot& s : slots) {
            closeFd(s.fd);
            if (s.ownsDiscoveryFd) closeFd(s.discoveryFd);
            s.discoveryFd = -1;
            s.ownsDiscoveryFd = false;
        }
        for (Discovery& d : discovery) closeFd(d.fd);
        discovery.clear();
        closeFd(wake[0]);
        closeFd(wake[1]);
    }

    uint16_t dataPort(std::size_t unit) const { return slots.at(unit).port; }
    uint16_t getDiscoveryPort() const { return discoveryPort; }
    std::size_t unitCount() const { return slots.size(); }

    // A frame the unit sends by itself, to the host it last heard from.
    bool sendFromUnit(std::size_t unit, const Bytes& f) {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& s = slots.at(unit);
        if (s.fd < 0 || !s.hasPeer) {
            log(s.unit->config().name + ": no host to send to");
            return false;
        }
        return sendTo(s.fd, s.peer, f);
    }

    // The unit leaves the network for a while: its socket closes and it
    // answers no discovery until it comes back.
    void disappear(std::size_t unit, std::chrono::milliseconds time) {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& s = slots.at(unit);
        s.unit->disappearFor(time);
        leave(s, time);
    }

private:
    struct Slot {
        std::shared_ptr<SimUnit> unit;
        std::string addressText;
        uint32_t address = 0;
        Mac mac{};
        int fd = -1;
        int discoveryFd = -1;
        bool ownsDiscoveryFd = false;
        uint16_t port = 0;
        sockaddr_in peer{};
        bool hasPeer = false;
        bool away = false;
        std::chrono::steady_clock::time_point reopenAt{};
    };
    struct Discovery {
        int fd = -1;
        uint32_t address = 0;
    };

    void log(const std::string& line) {
        if (logger) logger(line);
    }

    // The unit's socket closes (a host that sends gets refused) and opens
    // again after time.
    static void leave(Slot& s, std::chrono::milliseconds time) {
        closeFd(s.fd);
        s.hasPeer = false;
        s.reopenAt = std::chrono::steady_clock::now() + time;
        s.away = true;
    }

    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    static int openBound(uint32_t address, uint16_t p, std::string& error) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return -1;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A host may send a burst of small datagrams faster than one thread
        // answers them; a unit on a LAN would have its own buffer for that.
        // Best effort: the forced size needs the network-admin capability.
        int buffer = 4 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = "bind " + addressText(address) + ":" + std::to_string(p) + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static uint16_t boundPort(int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    // Requests arrive by unicast on the address of a unit group and by
    // broadcast on the group's class broadcast address (127.255.255.255 on
    // loopback), which is where the transport sends them.
    bool openDiscovery(uint16_t dport, std::string& error) {
        std::vector<uint32_t> groups;
        for (const Slot& s : slots) {
            const uint32_t group = isLoopback(s.address) ? 0x7F000001u : s.address;
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
        }
        for (uint32_t group : groups) {
            Discovery unicast;
            unicast.fd = openBound(group, dport, error);
            unicast.address = group;
            if (unicast.fd < 0) return false;
            if (dport == 0) dport = boundPort(unicast.fd);
            discovery.push_back(unicast);
            const uint32_t broadcast = classBroadcast(group);
            std::string ignored;
            Discovery bc;
            bc.fd = openBound(broadcast, dport, ignored);
            bc.address = broadcast;
            if (bc.fd < 0) {
                log("no broadcast socket on " + addressText(broadcast) + ": " + ignored);
            } else {
                discovery.push_back(bc);
            }
        }
        discoveryPort = dport;
        return true;
    }

    static uint32_t classBroadcast(uint32_t address) {
        const uint32_t first = address >> 24;
        const uint32_t mask = first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : first < 224 ? 0xFFFFFF00u
                                                                                                 : 0xFFFFFFFFu;
        return address | ~mask;
    }

    bool sendTo(int fd, const sockaddr_in& to, const Bytes& data) {
        const ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n < 0) {
            log(std::string("sendto: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (running) {
            std::vector<pollfd> fds;
            std::vector<int> roles;  // -1 wake, -2 - d discovery, i unit
            {
                std::lock_guard<std::mutex> lock(mutex);
                reopenDue();
                fds.push_back({wake[0], POLLIN, 0});
                roles.push_back(-1);
                for (std::size_t d = 0; d < discovery.size(); ++d) {
                    fds.push_back({discovery[d].fd, POLLIN, 0});
                    roles.push_back(-2 - static_cast<int>(d));
                }
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    if (slots[i].fd < 0) continue;
                    fds.push_back({slots[i].fd, POLLIN, 0});
                    roles.push_back(static_cast<int>(i));
                }
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!(fds[k].revents & POLLIN)) continue;
                if (roles[k] == -1) return;
                std::lock_guard<std::mutex> lock(mutex);
                // A unit that disappeared meanwhile has closed its socket.
                if (roles[k] >= 0 && slots[static_cast<std::size_t>(roles[k])].fd != fds[k].fd) continue;
                sockaddr_in from{};
                socklen_t fromSize = sizeof from;
                const ssize_t n = ::recvfrom(fds[k].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (n < 0) continue;
                if (roles[k] <= -2) {
                    answerDiscovery(buffer.data(), static_cast<std::size_t>(n), from);
                } else {
                    onData(slots[static_cast<std::size_t>(roles[k])], buffer.data(), static_cast<std::size_t>(n), from);
                }
            }
        }
    }

    void reopenDue() {
        const auto now = std::chrono::steady_clock::now();
        for (Slot& s : slots) {
            if (!s.away || now < s.reopenAt) continue;
            std::string error;
            s.fd = openBound(s.address, s.port, error);
            if (s.fd < 0) {
                log(s.unit->config().name + ": cannot come back: " + error);
                s.reopenAt = now + std::chrono::milliseconds(200);
                continue;
            }
            s.away = false;
            log(s.unit->config().name + " is back on " + s.addressText + ":" + std::to_string(s.port));
        }
    }

    void answerDiscovery(const uint8_t* data, std::size_t n, const sockaddr_in& from) {
        const std::string who = addressText(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port));
        if (n != kDiscoverySize) {
            log("discovery: " + std::to_string(n) + "-byte request from " + who + " ignored");
            return;
        }
        const uint32_t stamp = get32(data + 1);
        if (data[0] != 1 || get32(data + 5) != stamp % discoveryPort) {
            log("discovery: request from " + who + " with a bad version or stamp, answered all the same");
        } else {
            log("discovery: request from " + who);
        }
        for (Slot& s : slots) {
            if (s.away || s.unit->isAbsent()) continue;
            sendTo(s.discoveryFd, from, discoveryReply(stamp, discoveryPort, s.address, s.mac));
        }
    }

    void onData(Slot& s, const uint8_t* data, std::size_t n, const sockaddr_in& from) {
        if (n <= 1) {
            // The transport's disconnect datagram.
            log(s.unit->config().name + ": host disconnected (" + std::to_string(n) + "-byte datagram)");
            s.hasPeer = false;
            return;
        }
        s.peer = from;
        s.hasPeer = true;
        for (const Bytes& reply : s.unit->receive(data, n)) sendTo(s.fd, s.peer, reply);
        if (const auto reboot = s.unit->takeReboot(); reboot.count() > 0) {
            // A unit going down says so with a one-byte datagram.
            log(s.unit->config().name + " reboots");
            sendTo(s.fd, s.peer, Bytes{kUnitDisconnectByte});
            leave(s, reboot);
        }
    }

    uint16_t port;
    uint16_t discoveryPortWanted = 0;
    uint16_t discoveryPort = 0;
    Log logger;
    std::vector<Slot> slots;
    std::vector<Discovery> discovery;
    std::mutex mutex;
    std::atomic<bool> running{false};
    int wake[2] = {-1, -1};
    std::thread worker;
};

}  // namespace QivSim
