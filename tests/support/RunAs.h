#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>

namespace QivTest {

// True when commands can be run as another user here (root, with setpriv).
inline bool canRunAsOtherUser() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// Runs the command line under setpriv as uid (and the same gid, no extra
// groups); its exit status (-1 when it did not exit) and its output.
inline std::pair<int, std::string> runAs(uint32_t uid, const std::string& commandLine) {
    const std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                " --clear-groups " + commandLine + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace QivTest
