#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IConnectionExecutor.h"

namespace Qiv {

class IConnectionProxy;

class ConnectionExecutor : public IConnectionExecutor {
public:
    ConnectionExecutor(uint32_t elementId, std::shared_ptr<IConnectionProxy> proxy, uint32_t timeoutMs);

protected:
    uint32_t elementId;
    uint32_t clientId;   // 0xFFFA: no client id yet
    uint8_t virtualId;   // 250: the whole unit
    std::shared_ptr<IConnectionProxy> proxy;
    uint32_t timeoutMs;  // wait of the synchronous requests
};

}  // namespace Qiv
