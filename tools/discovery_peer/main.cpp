// Simulated unit for discovery tests: answers every 19-byte query on the
// discovery port with a reply that announces a given address and MAC.
//
//   qiv_discovery_peer --port 9021 --announce 10.99.0.2 --mac 00:1A:2B:03:4C:5D
//                      [--source 10.99.0.3] [--replies 2] [--flood-ms 3000] [--ready FILE]
//
// --source sends the replies from that local address (on the discovery
// port, as a unit does) instead of the listening socket; --flood-ms repeats the reply every 50 ms for that long;
// --ready names a file created once the port is bound. The peer ends on
// SIGTERM, and after two minutes in any case, so a crashed test leaves
// nothing running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

namespace {

// The type a signal handler may write; both loops in main test it.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Needs six hex numbers of at most 255 each: "1A" becomes 26, while "100" is 256 and is refused.
// On failure mac may be partly filled, so callers must not use it then.
bool parseMac(const std::string& text, uint8_t mac[6]) {
    unsigned parts[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (parts[i] > 255) return false;
        mac[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

// Returns exit status 2, which sets bad arguments apart from the 1 of a socket failure.
int usage() {
    std::fprintf(stderr,
                 "usage: qiv_discovery_peer --port N --announce IPV4 --mac XX:XX:XX:XX:XX:XX "
                 "[--source IPV4] [--replies N] [--flood-ms MS] [--ready FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::string announce, macText, source, ready;
    unsigned long replies = 1;
    unsigned long floodMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--port") port = std::strtoul(value.c_str(), nullptr, 10);
        else if (option == "--announce") announce = value;
        else if (option == "--mac") macText = value;
        else if (option == "--source") source = value;
        else if (option == "--replies") replies = std::strtoul(value.c_str(), nullptr, 10);
        else if (option == "--flood-ms") floodMs = std::strtoul(value.c_str(), nullptr, 10);
        else if (option == "--ready") ready = value;
        else return usage();
    }
    in_addr announced{};
    uint8_t mac[6];
    // strtoul gives 0 for text without digits, so the zero checks refuse such values too. A port
    // other than 0 is also needed for the modulo below.
    if (port == 0 || port > 65535 || inet_pton(AF_INET, announce.c_str(), &announced) != 1 ||
        !parseMac(macText, mac) || replies == 0 || replies > 100) {
        return usage();
    }

    struct sigaction action {};
    // The flags stay zero, without SA_RESTART, so a signal makes a blocked recvfrom return EINTR
    // instead of waiting on.
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // SIGALRM has no handler here, so its default action ends the process even while it is blocked
    // in recvfrom.
    alarm(120);

    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    // Must be set before bind, and on both sockets: with --source the second one binds the same
    // port while this one holds it on all addresses.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        std::perror("bind");
        return 1;
    }
    int sender = listener;
    if (!source.empty()) {
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            std::perror("source");
            return 1;
        }
    }
    // Comes after the binds, so a query sent once the file exists is queued by the socket even if
    // the loop has not started.
    if (!ready.empty()) {
        std::ofstream(ready) << "ready\n";
    }

    while (!stopRequested) {
        uint8_t request[64];
        sockaddr_in asker{};
        socklen_t askerLength = sizeof(asker);
        const ssize_t n = recvfrom(listener, request, sizeof(request), 0,
                                   reinterpret_cast<sockaddr*>(&asker), &askerLength);
        if (n < 0) {
            // Goes back to the loop condition, which ends the program if the signal asked for it.
            if (errno == EINTR) continue;
            std::perror("recvfrom");
            return 1;
        }
        // The buffer is larger than a query, so a longer datagram shows a length other than 19 and
        // is dropped, not cut down to look valid.
        if (n != 19 || request[0] != 1) continue;
        uint8_t reply[19] = {};
        reply[0] = 1;
        std::memcpy(reply + 1, request + 1, 4);
        // Reads bytes 1 to 4 as a little-endian number and sends back its remainder by the port in
        // the same order. With port 9021, bytes 10 27 00 00 are 10000, the remainder is 979, and
        // the reply carries D3 03 00 00.
        uint32_t stamp = static_cast<uint32_t>(request[1]) | static_cast<uint32_t>(request[2]) << 8 |
                         static_cast<uint32_t>(request[3]) << 16 | static_cast<uint32_t>(request[4]) << 24;
        stamp %= static_cast<uint32_t>(port);
        for (int i = 0; i < 4; ++i) reply[5 + i] = static_cast<uint8_t>(stamp >> (8 * i));
        std::memcpy(reply + 9, &announced.s_addr, 4);  // network order: first octet first
        std::memcpy(reply + 13, mac, 6);
        for (unsigned long i = 0; i < replies; ++i) {
            sendto(sender, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&asker), askerLength);
        }
        // With floodMs at 0 the end is already reached and the loop is skipped; 3000 gives about
        // 60 repeats. No query is read meanwhile, so new ones wait in the socket's queue. A stop
        // request is noticed after the current 50 ms sleep and one more send.
        const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(floodMs);
        while (!stopRequested && std::chrono::steady_clock::now() < floodEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sendto(sender, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&asker), askerLength);
        }
    }
    return 0;
}
