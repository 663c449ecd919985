#pragma once

#include <string>

namespace Qiv {

class QivSystem {
public:
    // Runs `command` through the shell and returns its whole standard output;
    // empty when it cannot be started. Waits for the command to end.
    static std::string execute(std::string command);

    // Raises this process's soft limit of open descriptors to its hard limit,
    // so that every local client can be served; the soft limit in force
    // afterwards. Before any thread starts: children inherit it.
    static unsigned long long raiseDescriptorLimit();
};

}  // namespace Qiv
