/*
 * Runs shell commands and lifts the process's descriptor limit through POSIX calls; both methods
 * are static and share no state.
 */
#include "core/QivSystem.h"

#include <sys/resource.h>

#include <cstdio>

namespace Qiv {

std::string QivSystem::execute(std::string command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    // Appending by byte count keeps zero bytes in the output; the loop ends at the first read that
    // delivers nothing.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, got);
    }
    ::pclose(pipe);
    return output;
}

unsigned long long QivSystem::raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When the raise is refused, the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

}  // namespace Qiv
