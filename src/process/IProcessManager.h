#pragma once

namespace Qiv {

// One child process: launched at most once, polled, and killed.
class IProcessManager {
public:
    virtual ~IProcessManager() = default;
    // True also when the launch failed; isAlive tells.
    virtual bool start() = 0;
    // Kills a child that still runs and reaps it; true in every case.
    virtual bool stop() = 0;
    // Without blocking: does the child run? Logs when it does not.
    virtual bool isAlive() = 0;
};

}  // namespace Qiv
