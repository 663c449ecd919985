// Feeds arbitrary bytes to the decoder of socket-diagnostics answers, as if
// the kernel had sent them: it must give a verdict without reading past them.
#include <linux/inet_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connectors/service/PeerCredentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    uint32_t sequence = 0;
    std::memcpy(&sequence, data, sizeof sequence);
    // Exact-size copy, so that any read past the answer is caught.
    const std::vector<uint8_t> answer(data + 4, data + size);
    inet_diag_msg socket{};
    const auto reply = Qiv::PeerCredentials::decodeSockDiagReply(answer.data(), answer.size(), sequence, &socket);
    using Kind = Qiv::PeerCredentials::SockDiagReply::Kind;
    if ((reply.kind == Kind::Malformed) == reply.problem.empty()) std::abort();
    if (reply.kind == Kind::Error && reply.error <= 0) std::abort();
    return 0;
}
