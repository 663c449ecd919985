#pragma once

#include <cstdint>
#include <initializer_list>

#include "../../tools/ipc_client/IpcClient.h"
#include "support/OtherUser.h"

namespace QivTest {

// Header-only requests queued behind large payloads: the server is still
// reading the payloads when a peer that sent them all has closed.
inline QivIpc::Bytes requestsBehindPayloads(std::initializer_list<uint32_t> types, uint32_t payloadSize = 65536) {
    QivIpc::Bytes burst;
    for (int i = 0; i < 4; ++i) {
        const QivIpc::Bytes head = QivIpc::header(QivIpc::MONITOR, payloadSize);
        burst.insert(burst.end(), head.begin(), head.end());
        burst.resize(burst.size() + payloadSize, 0);
    }
    for (uint32_t type : types) {
        const QivIpc::Bytes head = QivIpc::header(type);
        burst.insert(burst.end(), head.begin(), head.end());
    }
    return burst;
}

// As the other user: connects to 127.0.0.1:port, writes the bytes and closes
// at once. True when all of it was written.
inline bool sendAndCloseAsOtherUser(uint16_t port, const QivIpc::Bytes& bytes) {
    OtherUserTasks other;
    other.spawn([port, &bytes] {
        QivIpc::Client client;
        std::string error;
        if (!client.connect(port, error)) return false;
        const bool sent = client.sendRaw(bytes);
        client.close();
        return sent;
    });
    other.start();
    return other.waitAll() == 0;
}

}  // namespace QivTest
