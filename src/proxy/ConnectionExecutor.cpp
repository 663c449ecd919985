#include "proxy/ConnectionExecutor.h"

#include <utility>

#include "proxy/IConnectionProxy.h"

namespace Qiv {

ConnectionExecutor::ConnectionExecutor(uint32_t elementId_, std::shared_ptr<IConnectionProxy> proxy_,
                                       uint32_t timeoutMs_)
    : elementId(elementId_),
      clientId(0xFFFA),
      virtualId(250),
      proxy(std::move(proxy_)),
      timeoutMs(timeoutMs_) {}

}  // namespace Qiv
