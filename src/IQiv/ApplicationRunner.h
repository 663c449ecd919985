#pragma once

#include <atomic>

#include "IQiv/AbstractRunner.h"
#include "IQiv/IApplicationHook.h"

namespace Qiv {

// The service's main loop: runs in the main thread until stopped or until a
// client asks the process to end through the hook.
class ApplicationRunner : public AbstractRunner, public IApplicationHook {
public:
    ApplicationRunner() : AbstractRunner(100, false) {}

    void terminate() override {
        QIV_LOG_WARNING("Terminate requested, main loop will terminate...");
        terminateRequested = true;
    }

protected:
    void process() override {
        if (terminateRequested) {
            running = false;
        }
    }

private:
    // Never reset: a request that comes before the loop ends its first pass.
    std::atomic<bool> terminateRequested{false};
};

}  // namespace Qiv
