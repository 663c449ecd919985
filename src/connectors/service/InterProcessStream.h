#pragma once

#include <cstdint>

#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

class ITCPReceiver;
class TCPConnectionProxy;

// Reading inter-process messages off a server connection's stream, which
// hands them over in reads of at most a header.
namespace InterProcessStream {

// The header whose first bytes (at most a header) are in data, the rest read
// from the connection. False when the connection failed (it has reported it).
bool readHeader(const uint8_t* data, uint32_t length, ITCPReceiver* receiver, InterProcessTypes::MsgHeader& header);

// Exactly size bytes; false when the connection failed.
bool readExactly(ITCPReceiver* receiver, uint8_t* buffer, uint32_t size);

// True when the announced payload is at most maxPayload bytes; otherwise
// logs it and ends the connection's stream.
bool acceptPayload(const InterProcessTypes::MsgHeader& header, uint32_t maxPayload, TCPConnectionProxy* connection,
                   uint32_t connectionId);

// Ends the connection from its own receive thread, which a stop would join:
// nothing more is read, not even what is already queued, and the connection
// reports itself gone.
void endStream(TCPConnectionProxy* connection);

}  // namespace InterProcessStream
}  // namespace Qiv
