// Feeds arbitrary datagrams to the discovery reply parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "connectors/Boost/UDPDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<uint8_t> datagram(data, data + size);
    Qiv::UDPDiscovery::HOST host;
    const uint16_t port = size > 0 ? static_cast<uint16_t>(data[0] * 37) : 9021;
    for (uint16_t discoveryPort : {static_cast<uint16_t>(9021), port}) {
        if (Qiv::UDPDiscovery::parseReply(datagram.data(), datagram.size(), discoveryPort, host)) {
            (void)host.getMACAddrStr();
            (void)host.hasMac();
        }
    }
    return 0;
}
