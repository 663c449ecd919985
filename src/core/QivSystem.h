#pragma once

#include <string>

namespace Qiv {

class QivSystem {
public:
    // Runs `command` through the shell and returns its whole standard output;
    // empty when it cannot be started. Waits for the command to end.
    static std::string execute(std::string command);
};

}  // namespace Qiv
