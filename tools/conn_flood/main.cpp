// Connect/close flood against a TCP port on 127.0.0.1:
//
//   qiv_conn_flood --port N [--seconds S] [--send-bytes B]
//
// For S seconds (default 10) it connects, optionally sends B bytes, and closes
// at once, over and over; it then prints "connections: C, failed: F" and
// exits 0 when at least one connection was made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: qiv_conn_flood --port N [--seconds S] [--send-bytes B]\n");
    return 2;
}

bool number(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    unsigned long seconds = 10;
    unsigned long sendBytes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        bool ok = false;
        if (option == "--port") {
            ok = number(value, 65535, port) && port != 0;
        } else if (option == "--seconds") {
            ok = number(value, 3600, seconds);
        } else if (option == "--send-bytes") {
            ok = number(value, 1u << 20, sendBytes);
        }
        if (!ok) return usage();
    }
    if (port == 0) return usage();

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<char> payload(sendBytes, 'x');
    unsigned long made = 0;
    unsigned long failed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            ++made;
            if (!payload.empty()) (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        } else {
            ++failed;
        }
        ::close(fd);
    }
    std::printf("connections: %lu, failed: %lu\n", made, failed);
    return made > 0 ? 0 : 1;
}
