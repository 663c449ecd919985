#pragma once

#include <atomic>

#include "IQiv/IApplicationHook.h"

namespace Qiv {

// The service object the entry point drives: brings the runtime up in
// service mode, starts what runs beside the main loop, and tears it all down.
class QivSAService {
public:
    // Never fails towards the entry point.
    void init(IApplicationHook* hook);
    void start();
    void stop();

    bool isRunning() const { return running; }

private:
    std::atomic<bool> running{false};
    IApplicationHook* hook = nullptr;
};

}  // namespace Qiv
