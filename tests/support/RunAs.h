#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QivTest {

// Files of the build (programs, the sanitizers' suppressions) where other
// users reach them. The build may sit where only root may enter, as a clone
// in root's home does (0700): a program started from there by a process of
// another user fails with "Permission denied", and LeakSanitizer dies on a
// suppressions file it cannot read. Each file gets a stand-in, made once, in
// a folder of this test process that everyone may enter, removed at its end:
// a hard link when the file's own mode lets others use it, else a copy that
// does (as a host copies the service into its install root's bin/).
class ForOtherUsers {
public:
    static ForOtherUsers& files() {
        static ForOtherUsers instance;
        return instance;
    }

    // The stand-in's path; the file's own when none can be made.
    std::string place(const std::string& file) {
        namespace fs = std::filesystem;
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto found = placed.find(file); found != placed.end()) return found->second;
        std::error_code error;
        if (folder.empty()) {
            std::string pattern = (fs::temp_directory_path(error) / "qiv-for-others-XXXXXX").string();
            if (error || ::mkdtemp(pattern.data()) == nullptr) return file;
            folder = pattern;
            owner = ::getpid();
        }
        // A folder per file keeps the program's own name.
        const fs::path into = folder / std::to_string(placed.size());
        const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        fs::create_directory(into, error);
        fs::permissions(folder, open, error);
        fs::permissions(into, open, error);
        const fs::path target = into / fs::path(file).filename();
        const fs::perms mode = fs::status(file, error).permissions();
        if (error) return file;
        const bool program = (mode & fs::perms::owner_exec) != fs::perms::none;
        const bool othersMay = (mode & fs::perms::others_read) != fs::perms::none &&
                               (!program || (mode & fs::perms::others_exec) != fs::perms::none);
        bool made = false;
        if (othersMay) {
            fs::create_hard_link(file, target, error);
            made = !error;
        }
        if (!made) {
            error.clear();
            fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
            if (!error) {
                fs::permissions(target, program ? open : fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read,
                                error);
            }
            if (error) return file;
        }
        return placed[file] = target.string();
    }

    // A sanitizer options value (ASAN_OPTIONS and the like) with every
    // suppressions file replaced by its stand-in.
    std::string options(const std::string& value) {
        static const std::string key = "suppressions=";
        std::string result;
        for (std::size_t at = 0; at <= value.size();) {
            std::size_t end = value.find_first_of(" ,:\t\n\r", at);
            if (end == std::string::npos) end = value.size();
            std::string flag = value.substr(at, end - at);
            if (flag.rfind(key, 0) == 0 && flag.size() > key.size() && flag[key.size()] == '/') {
                flag = key + place(flag.substr(key.size()));
            }
            result += flag;
            if (end < value.size()) result += value[end];
            at = end + 1;
        }
        return result;
    }

    // Environment entries ("NAME=value") as they are to be for a program run
    // as another user.
    void adjust(std::vector<std::string>& environment) {
        for (std::string& entry : environment) {
            for (const char* name : kSanitizerOptions) {
                const std::string prefix = std::string(name) + "=";
                if (entry.rfind(prefix, 0) == 0) entry = prefix + options(entry.substr(prefix.size()));
            }
        }
    }

    // Shell assignments, each followed by a space, that set this process's
    // sanitizer options as adjust() makes them.
    std::string assignments() {
        std::string text;
        for (const char* name : kSanitizerOptions) {
            const char* value = std::getenv(name);
            if (value == nullptr) continue;
            const std::string adjusted = options(value);
            if (adjusted != value) text += std::string(name) + "=" + quoted(adjusted) + " ";
        }
        return text;
    }

    static std::string quoted(const std::string& word) {
        std::string text = "'";
        for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return text + "'";
    }

    ForOtherUsers(const ForOtherUsers&) = delete;
    ForOtherUsers& operator=(const ForOtherUsers&) = delete;

private:
    ForOtherUsers() = default;
    ~ForOtherUsers() {
        // Not in a forked child that exits: the stand-ins are its parent's.
        if (folder.empty() || ::getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    static constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                                        "TSAN_OPTIONS"};
    std::mutex mutex;
    std::filesystem::path folder;
    pid_t owner = -1;
    std::map<std::string, std::string> placed;
};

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

// The command line as uid (and the same gid, no extra groups), through
// setpriv: its program (the first word, when an absolute path) and the
// sanitizers' suppressions from their stand-ins for other users.
inline std::string commandAs(uint32_t uid, const std::string& commandLine) {
    const std::size_t space = commandLine.find(' ');
    std::string program = commandLine.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : commandLine.substr(space);
    ForOtherUsers& files = ForOtherUsers::files();
    std::error_code error;
    if (!program.empty() && program[0] == '/' && std::filesystem::is_regular_file(program, error)) {
        program = ForOtherUsers::quoted(files.place(program));
    }
    return files.assignments() + "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups " + program + rest;
}

// The same as run() as uid, as commandAs() makes it.
inline std::pair<int, std::string> runAs(uint32_t uid, const std::string& commandLine) {
    return run(commandAs(uid, commandLine));
}

// A command line prefix (absolute program path first) that runs a program as
// uid (same gid, no extra groups) under the given limits, each as prlimit
// takes it ("--nofile=1024:4096"). Both setpriv and prlimit exec the program,
// so it keeps their process id. The program and the environment are to be
// the ones ForOtherUsers makes: prlimit already runs as uid.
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
