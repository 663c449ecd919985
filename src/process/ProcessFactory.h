#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process/IProcessManager.h"

namespace Qiv {

class ProcessFactory {
public:
    // A handle for the executable at path; nothing is launched yet.
    static std::shared_ptr<IProcessManager> create(const std::string& path, const std::vector<std::string>& arguments);
};

}  // namespace Qiv
