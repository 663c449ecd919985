// Feeds arbitrary bytes to the inter-process client as the stream it reads
// from the service: headers, payloads of the announced size (an exact-size
// copy each), the checks of each payload against its type and the handling of
// every message. The client is never connected: its reads are served from
// the input.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connectors/service/InterProcessClient.h"
#include "core/LoggerQiv.h"

namespace {

class StreamClient : public Qiv::InterProcessClient {
public:
    void feed(const uint8_t* data, size_t size) {
        input = data;
        left = size;
        uint8_t header[20];
        while (receive(header, sizeof header) == sizeof header) {
            headerReceived(header, sizeof header);
        }
    }

    uint32_t receive(uint8_t* buffer, uint32_t length) override {
        if (left < length) {
            left = 0;
            return 0;
        }
        std::memcpy(buffer, input, length);
        input += length;
        left -= length;
        return length;
    }

private:
    const uint8_t* input = nullptr;
    size_t left = 0;
};

// A port on which nothing listens (bound, never listening), so that the
// client's one connect attempt is refused whatever runs on this machine.
uint16_t refusingPort() {
    static const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

std::unique_ptr<StreamClient> client;
std::string root;

void cleanUp() {
    client.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/qiv-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    root = folder;
    std::atexit(cleanUp);
    ::mkdir((root + "/config").c_str(), 0755);
    std::ofstream(root + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<network>\n\t\t<service-port>" << refusingPort()
        << "</service-port>\n\t</network>\n</qiv-config>\n";
    ::setenv("QIV_INSTALL_ROOT", folder, 1);
    // Every refused payload is an error line; keep the run quiet.
    Qiv::LoggerQiv::GetInstance()->setLevel(static_cast<Qiv::ILoggerLevel::Level>(0));
    client = std::make_unique<StreamClient>();
    if (client->isConnected(false)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    client->feed(data, size);
    Qiv::InterProcessMode::MODE mode = Qiv::InterProcessMode::MODE_UDP;
    const std::vector<uint32_t> ids = client->getIDs(mode);
    if (ids.size() > Qiv::InterProcessBase::kMaxPayloadSize / 4) std::abort();
    (void)client->getAlarms();
    (void)client->getSWIncompatibilityFlag();
    return 0;
}
