#include "proxy/ReplyHandlerSync.h"

#include <chrono>

#include "core/LoggerQiv.h"

namespace Qiv {

ReplyHandlerSync::ReplyHandlerSync(uint32_t timeout) : timeoutMs(timeout) {}

ReplyHandlerSync::~ReplyHandlerSync() = default;

void ReplyHandlerSync::reply(std::shared_ptr<IReplyMessage> delivered) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A unit may answer and then drop its connection at once (it restarts):
        // the cancel that follows the end must not take the answer away.
        if (!delivered && record) return;
        record = std::move(delivered);
        received = true;
    }
    condition.notify_one();
}

std::shared_ptr<IReplyMessage> ReplyHandlerSync::getReply() {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    condition.wait_until(lock, deadline, [this] { return received.load(); });
    if (!received) {
        QIV_LOG_ERROR("Message not received");
        return record;
    }
    if (!record) {
        QIV_LOG_ERROR("NULL received, most probably Handler has been destroyed during INIT.");
        return nullptr;
    }
    return record;
}

}  // namespace Qiv
