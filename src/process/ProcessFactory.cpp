/*
 * Wraps a path and its arguments in a ProcessImpl behind the interface; the caller must still call
 * start().
 */
#include "process/ProcessFactory.h"

#include "process/ProcessImpl.h"

namespace Qiv {

std::shared_ptr<IProcessManager> ProcessFactory::create(const std::string& path,
                                                        const std::vector<std::string>& arguments) {
    return std::make_shared<ProcessImpl>(path, arguments);
}

}  // namespace Qiv
