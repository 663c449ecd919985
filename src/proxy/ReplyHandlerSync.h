#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "proxy/IReplyListener.h"

namespace Qiv {

// Turns the delivery of one reply into a blocking wait. Register it under the
// request's sequence number before queuing the request, call getReply, then
// unregister it.
class ReplyHandlerSync : public IReplyListener {
public:
    explicit ReplyHandlerSync(uint32_t timeoutMs);
    ~ReplyHandlerSync() override;

    // Receiver thread, or the thread that cancels (null record).
    void reply(std::shared_ptr<IReplyMessage> record) override;

    // Waits up to the time-out, on the steady clock, from this call on.
    std::shared_ptr<IReplyMessage> getReply();

private:
    std::atomic<bool> received{false};
    std::mutex mutex;
    std::condition_variable condition;
    std::shared_ptr<IReplyMessage> record;
    uint32_t timeoutMs;
};

}  // namespace Qiv
