#pragma once

#include <atomic>

#include "IQiv/IApplicationHook.h"

namespace Qiv {

// The service object the entry point drives: brings the runtime up in
// service mode, starts the control-surface engine beside the main loop, and
// tears both down in the reverse order.
class QivSAService {
public:
    QivSAService() = default;
    virtual ~QivSAService() = default;
    QivSAService(const QivSAService&) = delete;
    QivSAService& operator=(const QivSAService&) = delete;

    // Never fails towards the entry point; blocks until the first connection
    // cycle has run (about 5 s at most).
    void init(IApplicationHook* hook);
    void start();
    void stop();

    bool isRunning() const { return running; }

private:
    std::atomic<bool> running{false};
};

}  // namespace Qiv
