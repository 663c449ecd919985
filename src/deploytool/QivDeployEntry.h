#pragma once

#include <string>

namespace Qiv {

class InputParser;

// Chooses the one operation the command line asks for and checks its values.
class QivDeployEntry {
public:
    QivDeployEntry() = delete;

    // 0, 1 after the usage, or -1.
    static int run(const InputParser& args);

    // A folder text ends with its own separator, so file names join to it:
    // "/" when it holds one, else "\\" when it holds one, else nothing.
    static std::string withSeparator(std::string folder);
};

}  // namespace Qiv
