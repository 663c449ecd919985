#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// A command line prefix (absolute program path first) that runs a program as
// uid (same gid, no extra groups) under the given limits, each as prlimit
// takes it ("--nofile=1024:4096"). Both setpriv and prlimit exec the program,
// so it keeps their process id.
inline std::vector<std::string> underLimitsAs(uint32_t uid, const std::vector<std::string>& limits) {
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid), "--clear-groups", "/usr/bin/prlimit"};
    words.insert(words.end(), limits.begin(), limits.end());
    words.emplace_back("--");
    return words;
}

// A user of this test process alone (`which` from 0 to 7 tells several
// apart): task limits count every process of a user on the machine, so tests
// that run side by side, or another checkout's, must not share one.
inline uint32_t ownUser(uint32_t which) { return 100000u + static_cast<uint32_t>(::getpid()) * 8u + (which & 7u); }

inline bool canRunUnderLimits() { return canRunAsOtherUser() && ::access("/usr/bin/prlimit", X_OK) == 0; }

// Hands a folder and all in it to uid (and the same gid), so that a program
// run as that user can write there.
inline bool handOver(const std::filesystem::path& folder, uint32_t uid) {
    std::error_code error;
    if (::chown(folder.c_str(), uid, uid) != 0) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (::lchown(it->path().c_str(), uid, uid) != 0) return false;
    }
    return !error;
}

}  // namespace QivTest
