// Feeds arbitrary bytes to the inter-process endpoint (the supervisor's) as
// the stream one client connection delivers: chunks of at most a header, the
// rest of a header and the payload read on demand. Every message handed on
// must be whole: a header-only one, or one whose payload has the announced
// size within the cap.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "connectors/service/InterProcessServerBase.h"
#include "core/LoggerQiv.h"

namespace {

class Input : public Qiv::ITCPReceiver {
public:
    uint32_t receive(uint8_t* buffer, uint32_t size) override {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, left));
        std::memcpy(buffer, data, n);
        data += n;
        left -= n;
        return n;
    }
    const uint8_t* data = nullptr;
    size_t left = 0;
};

class Endpoint : public Qiv::InterProcessServerBase {
public:
    explicit Endpoint(const std::string& portFile) : InterProcessServerBase(0, portFile, false) { openRequests(); }
    ~Endpoint() override { stopTCPServer(); }

    void feed(const uint8_t* data, size_t size) {
        input.data = data;
        input.left = size;
        uint8_t chunk[20];
        for (;;) {
            const uint32_t n = input.receive(chunk, getHeaderSize());
            if (n == 0) break;
            receive(chunk, n, nullptr, 0, &input);
        }
    }

    void parseMsg(const Qiv::InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t size,
                  Qiv::TCPConnectionProxy*, uint32_t) override {
        if (size != header.payloadSize || size == 0 || size > kMaxPayloadSize) std::abort();
        volatile uint8_t last = payload[size - 1];  // the whole payload is there
        (void)last;
    }
    void parseNotification(const Qiv::InterProcessTypes::MsgHeader& header, Qiv::TCPConnectionProxy*,
                           uint32_t) override {
        if (header.payloadSize != 0) std::abort();
    }
    void disconnectClient(uint32_t) override {}

private:
    Input input;
};

std::unique_ptr<Endpoint> endpoint;
std::string root;

void cleanUp() {
    endpoint.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/qiv-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    root = folder;
    ::mkdir((root + "/config").c_str(), 0755);
    ::mkdir((root + "/queues").c_str(), 0755);
    std::ofstream(root + "/config/qivconfig.xml") << "<qiv-config>\n</qiv-config>\n";
    ::setenv("QIV_INSTALL_ROOT", folder, 1);
    // Every refused payload is an error line; keep the run quiet.
    Qiv::LoggerQiv::GetInstance()->setLevel(static_cast<Qiv::ILoggerLevel::Level>(0));
    endpoint = std::make_unique<Endpoint>(root + "/queues/endpoint_port.dat");
    // After the endpoint has made the shared I/O service, so that it goes first.
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    endpoint->feed(data, size);
    return 0;
}
