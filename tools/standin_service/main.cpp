// qiv_standin_service: takes the service's place under the supervisor in
// tests. It listens on the service port, notes every connection it takes and
// every message in logs/standin.log under the install root and acts on none,
// ignores SIGTERM
// and SIGINT, and so only ends when killed. With QIV_STANDIN_EXIT_AFTER_MS it
// exits by itself after that long, with status QIV_STANDIN_EXIT_CODE (default 3).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Treats an unset variable like an empty one, so callers need only test for empty text.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Opens, appends and closes on each call, so lines already noted survive when the process is
// killed. The logs directory must exist, as ofstream does not create it; otherwise the line is
// lost silently.
void note(const std::string& line) {
    std::ofstream out(env("QIV_INSTALL_ROOT") + "/logs/standin.log", std::ios::app);
    out << line << std::endl;
}

}  // namespace

int main() {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    note("started " + std::to_string(::getpid()));

    const std::string exitAfter = env("QIV_STANDIN_EXIT_AFTER_MS");
    const auto started = std::chrono::steady_clock::now();
    // -1 means no timed exit, while 0 leaves on the first pass of the loop.
    const long exitMs = exitAfter.empty() ? -1 : std::atol(exitAfter.c_str());
    const std::string codeText = env("QIV_STANDIN_EXIT_CODE");
    const int exitCode = codeText.empty() ? 3 : std::atoi(codeText.c_str());

    // Entry 0 is the listener and the rest are clients. Without a port the list stays empty and
    // poll merely sleeps.
    std::vector<pollfd> fds;
    const std::string portText = env("QIV_STANDIN_SERVICE_PORT");
    if (!portText.empty()) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(portText.c_str())));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) {
            note("cannot listen on " + portText);
            return 1;
        }
        fds.push_back({listener, POLLIN, 0});
    }
    // Runs parallel to fds; the first buffer belongs to the listener and stays unused, keeping the
    // indexes equal.
    std::vector<std::vector<uint8_t>> pending(1);
    for (;;) {
        if (exitMs >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exitMs)) {
            note("exiting");
            return exitCode;
        }
        // The 20 ms timeout lets the exit time above be checked even when nothing arrives.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 0) {
                const int client = ::accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    // The new entry has revents 0, so this same pass skips it and the next poll
                    // fills it in.
                    fds.push_back({client, POLLIN, 0});
                    pending.emplace_back();
                    note("connection taken");
                }
                continue;
            }
            uint8_t chunk[256];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                pending.erase(pending.begin() + static_cast<long>(i));
                // Erasing moved the next client to this index; stepping back keeps it from being
                // skipped. i is at least 1 here.
                --i;
                continue;
            }
            auto& buffer = pending[i];
            buffer.insert(buffer.end(), chunk, chunk + n);
            // Counts each 20 bytes as one message, with its type in bytes 8 to 11, lowest first:
            // 05 01 00 00 gives 261. After 50 bytes two are noted and 10 wait for more.
            while (buffer.size() >= 20) {
                const uint32_t type = buffer[8] | (buffer[9] << 8) | (buffer[10] << 16) |
                                      (static_cast<uint32_t>(buffer[11]) << 24);
                note("message " + std::to_string(type) + " ignored");
                buffer.erase(buffer.begin(), buffer.begin() + 20);
            }
        }
    }
}
