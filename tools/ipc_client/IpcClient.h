#pragma once

// A local client of the service's inter-process link, written from the wire
// format alone (apart from the runtime's codec, so that each checks the
// other): the TCP control channel on 127.0.0.1 with its 20-byte headers, and
// the UDP bridges that carry device frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QivIpc {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderSize = 20;
// More than any message of the link; a larger announcement is a broken peer.
constexpr uint32_t kMaxPayload = 1u << 20;

enum Type : uint32_t {
    CONNECTIONS_REQUEST = 0,
    QUEUE_INFO = 1,
    UDP_INFO = 2,
    CLIENT_END = 4,
    SW_INCOMPATIBILITY = 5,
    MONITOR = 6,
    TERMINATE_SERVICE = 7,
    SHUTDOWN_SERVICE = 8,
    START_SERVICE = 9,
    RESTART_SERVICE = 10,
    TERMINATE_CONTROL = 11,
    ALARM = 12,
    RESTART_MIDI_ENGINE = 13,
};

inline void put32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A header: interface version, payload size, type, two reserved words.
inline Bytes header(uint32_t type, uint32_t payloadSize = 0, uint32_t ifVersion = 1) {
    Bytes out;
    put32(out, ifVersion);
    put32(out, payloadSize);
    put32(out, type);
    put32(out, 0xFFFFFFFFu);
    put32(out, 0xFFFFFFFFu);
    return out;
}

struct Message {
    uint32_t ifVersion = 0;
    uint32_t type = 0;
    Bytes payload;

    uint32_t word(std::size_t index) const {
        return payload.size() >= 4 * (index + 1) ? get32(payload.data() + 4 * index) : 0;
    }
};

inline std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline bool fromHex(const std::string& text, Bytes& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':') digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Waits until fd is readable or the deadline passes.
inline bool readable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// The TCP control channel.
class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(uint16_t port, std::string& error) {
        close();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        const sockaddr_in to = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            error = "connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
            close();
            return false;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        buffer.clear();
        closedByPeer = false;
        staleEchoes = 0;
    }

    bool isOpen() const { return fd >= 0; }

    bool sendRaw(const uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    bool sendRaw(const Bytes& bytes) { return sendRaw(bytes.data(), bytes.size()); }
    // A header-only message.
    bool send(uint32_t type) { return sendRaw(header(type)); }

    // The next message, or none when the wait is over or the stream ended.
    std::optional<Message> read(milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            if (auto message = take()) return message;
            if (closedByPeer || fd < 0 || !readable(fd, deadline)) return std::nullopt;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closedByPeer = true;
                return std::nullopt;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
    }

    // Reads until a message of that type arrives; alarms met on the way are kept.
    std::optional<Message> await(uint32_t type, milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto message = read(left.count() > 0 ? left : milliseconds(0));
            if (!message) return std::nullopt;
            if (message->type == type) return message;
            if (message->type == ALARM) alarms.emplace_back(message->word(0), message->word(1) != 0);
        }
    }

    // The bridge ports the service opened for this client, in the order of
    // its controllers' ids.
    std::optional<std::vector<uint32_t>> requestConnections(milliseconds wait) {
        if (!send(CONNECTIONS_REQUEST)) return std::nullopt;
        auto reply = await(UDP_INFO, wait);
        if (!reply || reply->payload.size() < 4) return std::nullopt;
        const uint32_t count = reply->word(0);
        if (reply->payload.size() != 4 + 4 * static_cast<std::size_t>(count)) return std::nullopt;
        std::vector<uint32_t> ports;
        for (uint32_t i = 0; i < count; ++i) ports.push_back(reply->word(1 + i));
        return ports;
    }

    // What became of a request that changes something.
    enum class Outcome { taken, refused, ended, noAnswer, notSent };

    // Sends a request that the server answers, with a message of its own
    // type, only once it has taken it, and a heartbeat right behind it. The
    // server reads a connection in order: the heartbeat's echo before that
    // answer means the request was read and not taken. The connection is
    // needed until then, as a peer that has gone before the server took its
    // connection is an unknown user, whose requests are refused.
    Outcome request(uint32_t type, milliseconds wait) {
        Bytes both = header(type);
        const Bytes heartbeat = header(MONITOR);
        both.insert(both.end(), heartbeat.begin(), heartbeat.end());
        if (!sendRaw(both)) return Outcome::notSent;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto message = read(left.count() > 0 ? left : milliseconds(0));
            if (!message) {
                ++staleEchoes;
                return closedByPeer ? Outcome::ended : Outcome::noAnswer;
            }
            if (message->type == type) {
                ++staleEchoes;  // the heartbeat's echo is still to come
                return Outcome::taken;
            }
            if (message->type == MONITOR) return Outcome::refused;
            if (message->type == ALARM) alarms.emplace_back(message->word(0), message->word(1) != 0);
        }
    }

    bool monitor(milliseconds wait) {
        if (!send(MONITOR)) return false;
        auto reply = await(MONITOR, wait);
        return reply && reply->payload.empty();
    }

    std::optional<bool> swIncompatibility(milliseconds wait) {
        if (!send(SW_INCOMPATIBILITY)) return std::nullopt;
        auto reply = await(SW_INCOMPATIBILITY, wait);
        if (!reply || reply->payload.size() != 4) return std::nullopt;
        return reply->word(0) != 0;
    }

    // The next alarm (one kept from earlier first).
    std::optional<std::pair<uint32_t, bool>> nextAlarm(milliseconds wait) {
        if (alarms.empty()) {
            auto message = await(ALARM, wait);
            if (!message) return std::nullopt;
            return std::make_pair(message->word(0), message->word(1) != 0);
        }
        auto alarm = alarms.front();
        alarms.pop_front();
        return alarm;
    }

    // True once the service has closed the connection.
    bool closedWithin(milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (!closedByPeer && Clock::now() < deadline) {
            read(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        }
        return closedByPeer;
    }

    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    std::deque<std::pair<uint32_t, bool>> alarms;

private:
    std::optional<Message> take() {
        for (;;) {
            if (buffer.size() < kHeaderSize) return std::nullopt;
            const uint32_t payloadSize = get32(buffer.data() + 4);
            if (payloadSize > kMaxPayload) {
                closedByPeer = true;  // nothing of this stream can be trusted any more
                return std::nullopt;
            }
            if (buffer.size() < kHeaderSize + payloadSize) return std::nullopt;
            Message message;
            message.ifVersion = get32(buffer.data());
            message.type = get32(buffer.data() + 8);
            message.payload.assign(buffer.begin() + kHeaderSize, buffer.begin() + kHeaderSize + payloadSize);
            buffer.erase(buffer.begin(), buffer.begin() + kHeaderSize + payloadSize);
            if (message.type == MONITOR && message.payload.empty() && staleEchoes > 0) {
                --staleEchoes;  // the echo behind a request already settled
                continue;
            }
            return message;
        }
    }

    int fd = -1;
    Bytes buffer;
    bool closedByPeer = false;
    // Echoes still to come of heartbeats sent behind requests that were
    // settled without them; they come before any later heartbeat's.
    std::size_t staleEchoes = 0;
};

// A UDP socket on 127.0.0.1 that talks to bridges.
class BridgeSocket {
public:
    BridgeSocket() = default;
    ~BridgeSocket() {
        if (fd >= 0) ::close(fd);
    }
    BridgeSocket(const BridgeSocket&) = delete;
    BridgeSocket& operator=(const BridgeSocket&) = delete;

    bool open(std::string& error) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            error = std::string("bridge socket: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool sendTo(uint32_t port, const Bytes& datagram) {
        const sockaddr_in to = loopback(static_cast<uint16_t>(port));
        return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }

    // The next datagram and the port it came from.
    std::optional<std::pair<Bytes, uint16_t>> receive(milliseconds wait) {
        if (!readable(fd, Clock::now() + wait)) return std::nullopt;
        Bytes datagram(65536);
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) return std::nullopt;
        datagram.resize(static_cast<std::size_t>(n));
        return std::make_pair(std::move(datagram), ntohs(from.sin_port));
    }

    // The next datagram whose device-frame type (byte 1) is `type`.
    std::optional<Bytes> receiveType(uint8_t type, milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto got = receive(left.count() > 0 ? left : milliseconds(0));
            if (!got) return std::nullopt;
            if (got->first.size() >= 2 && got->first[1] == type) return got->first;
        }
    }

    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    int fd = -1;
};

}  // namespace QivIpc
