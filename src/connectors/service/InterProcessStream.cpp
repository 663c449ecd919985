/*
 * Rebuilds fixed-size pieces of a message from a TCP stream, which may deliver them in fragments.
 * The header is completed from bytes already received plus further reads, and payloads use the
 * same exact-length read. A payload announced above the caller's limit ends the stream instead of
 * being read.
 */
#include "connectors/service/InterProcessStream.h"

#include <algorithm>

#include "connectors/Boost/TCPServer.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "core/LoggerQiv.h"

namespace Qiv::InterProcessStream {

bool readHeader(const uint8_t* data, uint32_t length, ITCPReceiver* receiver, InterProcessTypes::MsgHeader& header) {
    const uint32_t headerSize = InterProcessMsgFactory::getHeaderSize();
    uint8_t bytes[20];
    // With 8 bytes already here and a 20-byte header, 8 are copied and 12 read; with all 20 here,
    // readExactly gets size 0 and succeeds without reading.
    const uint32_t first = std::min(length, headerSize);
    std::copy(data, data + first, bytes);
    if (!readExactly(receiver, bytes + first, headerSize - first)) {
        return false;
    }
    InterProcessMsgParser::parseHeader(bytes, headerSize, header);
    return true;
}

bool readExactly(ITCPReceiver* receiver, uint8_t* buffer, uint32_t size) {
    for (uint32_t got = 0; got < size;) {
        // A read may return fewer bytes than asked for, so each one continues where the last
        // stopped; 0 means failure.
        const uint32_t n = receiver->receive(buffer + got, size - got);
        if (n == 0) {
            return false;
        }
        got += n;
    }
    return true;
}

bool acceptPayload(const InterProcessTypes::MsgHeader& header, uint32_t maxPayload, TCPConnectionProxy* connection,
                   uint32_t connectionId) {
    if (header.payloadSize <= maxPayload) {
        return true;
    }
    QIV_LOG_ERROR("Connection: " << connectionId << " announced a payload of " << header.payloadSize
                                 << " bytes (at most " << maxPayload << " are accepted), the connection will be closed.");
    // The unread payload would otherwise be taken for the next header.
    endStream(connection);
    return false;
}

void endStream(TCPConnectionProxy* connection) {
    // Proxies of another type, and null, are left alone.
    if (auto* tcp = dynamic_cast<TCPConnection*>(connection)) {
        tcp->endStream();
    }
}

}  // namespace Qiv::InterProcessStream
