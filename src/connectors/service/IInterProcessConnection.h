#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IConnectionMediator.h"

namespace Qiv {

class IConnectionProxy;

// A bridge between one local client and one controller unit: frames from the
// client go to the unit's connection, the unit's frames (as a mediator) go
// back to the client.
class IInterProcessConnection : public IConnectionMediator {
public:
    ~IInterProcessConnection() override = default;
    virtual void initialize(uint32_t clientId, uint32_t controllerId, std::shared_ptr<IConnectionProxy> proxy) = 0;
    virtual void stop() = 0;
    virtual uint32_t getId() = 0;
    virtual bool isValid() = 0;
    // Keeps the client's live pairs, so that stop can say they are gone.
    // False when the frame must not reach the unit.
    virtual bool processZorv(unsigned char* frame, uint32_t length) = 0;
    virtual bool pushToRemote(std::shared_ptr<char> frame, uint32_t length) = 0;
    // One datagram from the client, at most size bytes; throws on errors.
    virtual uint32_t receive(unsigned char* buffer, uint32_t size) = 0;
};

}  // namespace Qiv
