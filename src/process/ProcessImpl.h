#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process/IProcessManager.h"

namespace boost::process {
class child;
}

namespace Qiv {

// A child started straight from its executable (no shell), with our
// environment, working folder and standard streams and none of our other
// descriptors. The child is killed when the thread that called start()
// ends (and so when we die): start it from a thread that lives as long as
// the child should. Not thread-safe: the owner serialises every call.
class ProcessImpl : public IProcessManager {
public:
    ProcessImpl(std::string path, std::vector<std::string> arguments);
    ~ProcessImpl() override;
    ProcessImpl(const ProcessImpl&) = delete;
    ProcessImpl& operator=(const ProcessImpl&) = delete;

    bool start() override;
    bool stop() override;
    bool isAlive() override;

    // The child's process id, 0 when there is none.
    int pid() const;

private:
    std::string path;
    std::vector<std::string> arguments;
    std::unique_ptr<boost::process::child> child;
    bool running = false;
    // Kept from the poll that found the child gone.
    int exitCode = 0;
};

}  // namespace Qiv
