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

// Runs the command line through the shell; its exit status (-1 when it did
// not exit) and its output, standard error included.
inline std::pair<int, std::string> run(const std::string& commandLine) {
    const std::string command = commandLine + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The same under setpriv as uid (and the same gid, no extra groups).
inline std::pair<int, std::string> runAs(uint32_t uid, const std::string& commandLine) {
    return run("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups " +
               commandLine);
}

}  // namespace QivTest
