#pragma once

#include <cstdint>
#include <memory>

#include "proxy/IConnectionProxy.h"
#include "proxy/ReplyHandlerSync.h"
#include "proxy/messages/IMessage.h"

namespace Qiv {

// Queues a request and waits up to waitMs for the record delivered under its
// sequence number. The waiter is registered before the request goes out and
// is never left registered, also when an exception passes.
inline std::shared_ptr<IReplyMessage> requestReply(IConnectionProxy& proxy, IMessage& request, uint32_t waitMs) {
    class Registered {
    public:
        Registered(IConnectionProxy& p, uint8_t seq, uint32_t ms) : proxy(p), waiter(ms) {
            proxy.registerSeqListener(&waiter, seq);
        }
        ~Registered() { proxy.unregisterSeqListener(&waiter); }
        Registered(const Registered&) = delete;
        Registered& operator=(const Registered&) = delete;
        std::shared_ptr<IReplyMessage> reply() { return waiter.getReply(); }

    private:
        IConnectionProxy& proxy;
        ReplyHandlerSync waiter;
    };
    Registered wait(proxy, request.getSeq(), waitMs);
    proxy.pushMessage(request);
    return wait.reply();
}

}  // namespace Qiv
