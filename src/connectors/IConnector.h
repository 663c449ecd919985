#pragma once

#include <memory>
#include <string>

namespace Qiv {

// Size limits and liveness policy of a transport, as its callers see them.
class IMsgConfig {
public:
    // Size of the buffer a caller hands to receive.
    virtual unsigned int getReceiveMaxSize() = 0;
    // Largest frame a caller may hand to send.
    virtual unsigned int getSendMaxSize() = 0;
    // Largest audio-data frame (device message type 12) a caller may send.
    virtual unsigned int getSendAudioMaxSize() = 0;
    // Whether the caller is to end the link after a stretch of silence.
    virtual bool isHeartbeatActive() = 0;

protected:
    // Owners hold connectors as IConnector; never deleted through this base.
    ~IMsgConfig() = default;
};

// One blocking, frame-oriented transport connection to a unit or peer.
// send and receive throw Qiv::exception::connection_lost once the link is gone;
// receive returns 0 when nothing usable arrived and the caller calls again.
class IConnector : public IMsgConfig {
public:
    enum CONTYPE {
        CON_USB_BULK = 1,
        CON_TCP = 2,
        CON_UDP = 3,
        CON_INTER_PROCESS = 4,
    };

    virtual ~IConnector() = default;
    virtual bool send(unsigned int length, std::shared_ptr<char> data) = 0;
    virtual bool send(unsigned int length, char* data) = 0;
    virtual unsigned int receive(unsigned int size, char* buffer) = 0;
    virtual bool closeConnection() = 0;
    virtual std::string getId() = 0;
};

}  // namespace Qiv
