#include "deploytool/QivDeployHelper.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/QivConfigManager.h"
#include "core/VennarosNamingManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DeploymentConfig.h"
#include "deploytool/InputParser.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kVendorId = 1;
constexpr const char* kVendorName = "Vennaros";

enum class Presence { Missing, Present, Unknown };

// Whether anything is at path (following links); Unknown with the reason
// when the file system does not say.
Presence presenceOf(const std::string& path, std::string& reason) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return Presence::Missing;
        }
        reason = ec.message();
        return Presence::Unknown;
    }
    return status.type() == fs::file_type::not_found ? Presence::Missing : Presence::Present;
}

bool isSymlink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports whether the close went well.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

enum class FolderResult { Open, Linked, Failed };

// One folder inside `parent`, never reached through a link; made first
// when missing and `create` is set.
FolderResult openFolderAt(int parent, const std::string& name, bool create, Fd& folder) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    folder = Fd(::openat(parent, name.c_str(), kFlags));
    if (!folder.ok() && errno == ENOENT && create) {
        if (::mkdirat(parent, name.c_str(), 0777) == 0 || errno == EEXIST) {
            folder = Fd(::openat(parent, name.c_str(), kFlags));
        }
    }
    if (folder.ok()) return FolderResult::Open;
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return FolderResult::Linked;
    }
    return FolderResult::Failed;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Copies what is left of `from` into `to` through a small buffer: a file
// of any size costs no more memory than the buffer. The bytes copied go
// into `copied`.
bool copyStream(int from, int to, off_t& copied) {
    std::vector<char> chunk(1 << 16);
    copied = 0;
    for (;;) {
        const ssize_t got = ::read(from, chunk.data(), chunk.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!writeAll(to, chunk.data(), static_cast<std::size_t>(got))) return false;
        copied += got;
    }
}

// The signals that end the tool from outside (Ctrl-C, kill, a closed
// terminal). A copy under way must not outlive them in a hidden temporary
// file, nor may they cut a file that is being rewritten in place.
constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};

// The temporary file that a signal's handler removes: only the handler and
// code that runs with the signals blocked touch these.
volatile std::sig_atomic_t temporaryArmed = 0;
int temporaryFolder = -1;
char temporaryName[PATH_MAX];

extern "C" void removeTemporaryAndEnd(int signal) {
    if (temporaryArmed != 0) ::unlinkat(temporaryFolder, temporaryName, 0);
    // Ends the tool as the signal would have, once this handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

sigset_t endingSignalSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : kEndingSignals) ::sigaddset(&set, signal);
    return set;
}

// Holds the ending signals back for a scope; one that came meanwhile is
// delivered when the scope ends.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        const sigset_t set = endingSignalSet();
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// While a copy is under way, an ending signal removes its temporary file
// before it ends the tool. A signal the tool was started to ignore stays
// ignored.
class TemporaryGuard {
public:
    TemporaryGuard() {
        struct sigaction action {};
        action.sa_handler = removeTemporaryAndEnd;
        action.sa_mask = endingSignalSet();
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            installed_[i] = ::sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler != SIG_IGN &&
                            ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
        }
    }
    ~TemporaryGuard() {
        const EndingSignalsHeld held;
        temporaryArmed = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;

    // Creates the temporary file `name` in `folder`, armed for removal from
    // the moment it exists.
    static Fd create(int folder, const std::string& name) {
        if (name.size() >= sizeof(temporaryName)) {
            errno = ENAMETOOLONG;
            return Fd();
        }
        const EndingSignalsHeld held;
        Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.ok()) {
            std::memcpy(temporaryName, name.c_str(), name.size() + 1);
            temporaryFolder = folder;
            temporaryArmed = 1;
        }
        return file;
    }
    // Called with the signals held, once the file has been renamed or removed.
    static void disarm() { temporaryArmed = 0; }

private:
    std::array<struct sigaction, kEndingSignals.size()> previous_{};
    std::array<bool, kEndingSignals.size()> installed_{};
};

constexpr auto kLockWait = std::chrono::seconds(2);

// An exclusive lock like the one the catalogue's readers wait for; never
// waited for without end, since anyone who can open the file can lock it.
bool lockWithin(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The new content over the old one on the open file, then the rest cut
// off: for a file we may write in a folder we may not. Room is reserved
// first, so that a full disk fails before any byte changes.
bool rewriteInPlace(int source, int target, off_t sourceSize) {
    struct stat info {};
    if (::fstat(target, &info) != 0 || !S_ISREG(info.st_mode) || !lockWithin(target)) return false;
    if (sourceSize > info.st_size) {
        const int reserved = ::posix_fallocate(target, 0, sourceSize);
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return false;
    }
    off_t copied = 0;
    return ::lseek(target, 0, SEEK_SET) == 0 && copyStream(source, target, copied) &&
           ::ftruncate(target, copied) == 0 && ::fsync(target) == 0;
}

// Copies the regular file at `input` to `name` in `folder`: into a hidden
// temporary file there, renamed over the target once complete, so that a
// failed copy leaves an older file as it was. A link at the target is
// refused; anything other than a regular file there is left alone.
bool copyInto(const std::string& input, int folder, const std::string& name, const std::string& shownTarget) {
    // Not blocking: a FIFO given as input is refused, not waited on.
    const Fd source(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat in {};
    if (!source.ok() || ::fstat(source.get(), &in) != 0 || !S_ISREG(in.st_mode)) return false;

    struct stat old {};
    Fd inPlace;
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(old.st_mode)) {
            QivDeployHelper::printError("Target is a symbolic link, it won't be replaced: " + shownTarget);
            return false;
        }
        if (!S_ISREG(old.st_mode)) return false;
        // Also the proof that we may change the file at all.
        inPlace = Fd(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!inPlace.ok() || ::fstat(inPlace.get(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const bool existed = inPlace.ok();
    const auto folderRefused = [](int error) { return error == EACCES || error == EPERM || error == EROFS; };
    // Rewriting in place is not undone by a signal: it is finished first.
    const auto rewrite = [&] {
        const EndingSignalsHeld held;
        return rewriteInPlace(source.get(), inPlace.get(), in.st_size);
    };

    const TemporaryGuard guard;
    std::string temporary;
    Fd target;
    for (int attempt = 0; attempt < 16 && !target.ok(); ++attempt) {
        temporary = "." + name + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
        target = TemporaryGuard::create(folder, temporary);
        if (!target.ok() && errno != EEXIST) {
            return existed && folderRefused(errno) && rewrite();
        }
    }
    if (!target.ok()) return false;

    bool ok = true;
    if (existed) {
        struct stat made {};
        ok = ::fstat(target.get(), &made) == 0;
        if (ok && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
            // The owner is kept where we may (as root); the group wherever we
            // may, so that the group's other members can still replace it.
            if (::fchown(target.get(), old.st_uid, old.st_gid) != 0 && made.st_gid != old.st_gid) {
                (void)::fchown(target.get(), static_cast<uid_t>(-1), old.st_gid);
            }
        }
        // After the owner: a change of owner clears the set-id bits.
        ok = ok && ::fchmod(target.get(), old.st_mode & 07777) == 0;
    }
    off_t copied = 0;
    ok = ok && copyStream(source.get(), target.get(), copied) && ::fsync(target.get()) == 0;
    ok = target.close() && ok;
    int renameError = 0;
    {
        const EndingSignalsHeld held;
        if (ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) {
            TemporaryGuard::disarm();
            (void)::fsync(folder);
            return true;
        }
        renameError = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        TemporaryGuard::disarm();
    }
    if (!ok || !existed || !folderRefused(renameError)) return false;
    return ::lseek(source.get(), 0, SEEK_SET) == 0 && rewrite();
}

}  // namespace

void QivDeployHelper::parseConditional(const std::string& value, uint16_t& hwType, std::string& path) {
    const InputParser words(StringHelper::split(value, ' '));
    const int32_t number = ConfigReader::leadingNumber(words.getCmdOption("--hw-type")).value_or(0);
    hwType = static_cast<uint16_t>(number & 0xFFFF);
    path = words.getCmdOption("--firmware-path");
}

void QivDeployHelper::print(const std::string& line) { std::cout << line << std::endl; }

void QivDeployHelper::printError(const std::string& line) {
    print(line);
    QIV_LOG_ERROR(line);
}

int QivDeployHelper::create(const std::string& firmware, const std::string& inputDir, const std::string& outputDir,
                            const std::string& outputXml, const std::vector<std::string>& conditional, bool forced) {
    return create(firmware, inputDir, outputDir, outputXml, conditional, forced, QivConfigManager::getHostVersion());
}

int QivDeployHelper::create(const std::string& firmware, const std::string& inputDir, const std::string& outputDir,
                            const std::string& outputXml, const std::vector<std::string>& conditional, bool forced,
                            const ZorvVersion& host) {
    // A build number of 0 marks a build from a modified working copy.
    if (!forced && host.build == 0) {
        printError("Repository is in modified state, terminating...");
        return -1;
    }

    DeploymentConfig::UnitList units;
    for (const QivUnit& row : VennarosNamingManager::getUpgradableUnits()) {
        const std::string fileName = row.firmwarePrefix + firmware + ".hex";
        const std::string inputPath = inputDir + fileName;
        std::string reason;
        switch (presenceOf(inputPath, reason)) {
            case Presence::Missing:
                printError("File: " + inputPath + " doesn't exist! terminating");
                return -1;
            case Presence::Unknown:
                printError("File: " + inputPath + " can't be checked (" + reason + ")! terminating");
                return -1;
            case Presence::Present:
                break;
        }

        DeploymentConfig::UNIT unit;
        unit.hwType = row.hwType;
        unit.hwVersion = HW_VERSION_WILDCARD;
        ZorvVersion version;
        if (!VersionKeeper::convertVersion(firmware, version)) {
            printError("Wrong firmware version!");
            return -1;
        }
        unit.version = version;
        unit.path = outputDir + fileName;
        // The catalogue drops a unit whose image path climbs out of the
        // install root: nothing would be deployed.
        if (!DeploymentConfig::staysInside(unit.path)) {
            printError("Output folder leaves the install root: " + outputDir + ", terminating...");
            return -1;
        }

        for (const std::string& value : conditional) {
            try {
                uint16_t hwType = 0;
                std::string path;
                parseConditional(value, hwType, path);
                if (hwType != row.hwType) continue;
                if (path.empty()) {
                    print("There is no output path in arguments! Conditional upgrade will be ignored...");
                    QIV_LOG_WARNING("Conditional value without a path ignored: " << value);
                    continue;
                }
                // The catalogue drops a unit whose image path climbs out of
                // the install root; such a file is never written.
                if (!DeploymentConfig::staysInside(path)) {
                    printError("Conditional firmware path leaves the install root: " + path + ", terminating...");
                    return -1;
                }
                unit.conditionalVersion = unit.version;
                unit.conditionalPath = path;
            } catch (const std::exception& e) {
                std::cout << "Exception: " << e.what() << std::flush;
                QIV_LOG_ERROR("Exception: " << e.what());
            }
        }
        units.push_back(std::move(unit));
    }

    if (isSymlink(outputXml)) {
        printError("Output path is a symbolic link, it won't be replaced: " + outputXml);
        printError("Something went wrong during creation of DEPLOYMENT XML FILE!");
        return -1;
    }
    DeploymentConfig::HostVersions versions;
    versions[host] = std::move(units);
    if (!DeploymentConfig::createDeploymentConfig(outputXml, kVendorId, kVendorName, versions)) {
        printError("Something went wrong during creation of DEPLOYMENT XML FILE!");
        return -1;
    }
    print("Creating configuration XML file OK.");
    return 0;
}

int QivDeployHelper::deployXml(const std::string& input, const std::string& vendor) {
    return deployFile(input, vendor, "deploy/config/");
}

int QivDeployHelper::deployBin(const std::string& input, const std::string& vendor) {
    return deployFile(input, vendor, "deploy/bin/");
}

int QivDeployHelper::deployFile(const std::string& input, const std::string& vendor, const std::string& subfolder) {
    std::string reason;
    switch (presenceOf(input, reason)) {
        case Presence::Missing:
            printError("FILE specified in argument list doesn't exist! Terminating...");
            return -1;
        case Presence::Unknown:
            printError("FILE specified in argument list can't be checked (" + reason + ")! Terminating...");
            return -1;
        case Presence::Present:
            break;
    }
    // The name becomes one folder below the install root's deployment folder.
    if (vendor == "." || !DeploymentConfig::isFolderName(vendor)) {
        printError("Vendor name can't be used as a folder name: " + vendor + ", terminating...");
        return -1;
    }

    const std::string root = PathManager::GetInstance()->getPathOf("");
    const std::string folder = PathManager::GetInstance()->getPathOf(subfolder + vendor + "/");
    // Each folder below the install root is opened without following a
    // link, so the file can't land outside the root.
    Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> steps = StringHelper::split(subfolder, '/');
    steps.erase(std::remove(steps.begin(), steps.end(), std::string()), steps.end());
    steps.push_back(vendor);
    std::string walked = root;
    for (std::size_t i = 0; current.ok() && i < steps.size(); ++i) {
        walked += (i == 0 ? "" : "/") + steps[i];
        Fd next;
        // Only the vendor's own folder is made, not those above it.
        const FolderResult result = openFolderAt(current.get(), steps[i], i + 1 == steps.size(), next);
        if (result == FolderResult::Linked) {
            printError("Folder is a symbolic link, it won't be followed: " + walked + ", terminating...");
            return -1;
        }
        current = std::move(next);
    }
    if (!current.ok()) {
        printError("Can't create directory: " + folder + ", terminating...");
        return -1;
    }

    std::string name = input.substr(input.find_last_of('/') + 1);
    PathManager::OSConvert(name);
    const std::string target = folder + name;

    bool copied = false;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        // A name like "a\..\x" would land outside the vendor's folder.
        printError("File name can't be used in the vendor's folder: " + name);
    } else {
        copied = copyInto(input, current.get(), name, target);
    }

    if (!copied) {
        printError("ERROR! File  " + input + " has NOT been deployed.");
        return -1;
    }
    print("File  " + input + " has been deployed.");
    return 0;
}

int QivDeployHelper::refreshNetworkSettings() {
    struct Setting {
        const char* key;
        int32_t olderRelease;
        const char* newValue;
    };
    // Values shipped before release 7.0 and what replaces them.
    static const Setting kSettings[] = {
        {"network/udp-discovery-refresh", 3000, "1000"},
        {"network/udp-discovery-timeout", 500, "200"},
    };
    ConfigReader* config = ConfigReader::GetInstance();
    for (const Setting& setting : kSettings) {
        const int32_t userValue = config->getNumericValue(setting.key, false, ConfigReader::USER_VAULT);
        const int32_t mainValue = config->getNumericValue(setting.key, false, ConfigReader::MAIN_VAULT);
        // A user value of its own is the user's choice.
        if (userValue != mainValue) continue;
        print(std::string("User didn't change those settings - it is safe to update: \"") + setting.key + "\"");
        if (userValue == setting.olderRelease) {
            print("Value from release < 7.0 detected, it will be changed.");
            print(std::string("New value for: \"") + setting.key + "\" : " + setting.newValue);
            if (!config->setStringValue(setting.key, setting.newValue, ConfigReader::USER_VAULT)) {
                QIV_LOG_ERROR("Can't write " << setting.key << " into the user configuration.");
            }
        }
    }
    return 0;
}

void QivDeployHelper::usage(bool hidden) {
    print("USAGE:");
    print("");
    if (hidden) {
        print("Create deployment xml file for Vennaros.");
        print("--create --firmware VERSION --input-dir PATH_IN --output-dir PATH_OUT --output-xml XML_PATH "
              "[--forced] [--conditional-firmware \"--hw-type HW_TYPE --firmware-path FIRMWARE_PATH_OUT\" ]");
        print("\t--firmware:   firmware version, e.g. 4.0.1059.");
        print("\t--input-dir:  Path to firmware files - used for sanity check if files really exist.");
        print("\t--output-dir: Path to firmware in Vennaros application data directory (relative path), e.g. "
              "\"hw\\\" or \"deploy/bin\".");
        print("\t--output-xml: XML output directory.");
        print("\t--forced:     Ignores if Build version is 0.");
        print("\t--conditional-firmware: Sets conditional upgrade for particular HW type. ");
        print("EXAMPLE:Ignores if Build version is 0.");
        print("./QivDeployConfig --create --firmware 4-0-1031 --input-dir c:\\ProgramData\\Vennaros\\hw "
              "--output-dir hw/ --output-xml c:\\Projects\\Vennaros_4_1_1500.xml --conditional-firmware "
              "\"--hw-type 8 --firmware-path hw/_lunth_fpga_v1-1-1\" --forced");
    }
    print("");
    print("Deploy configuration xml in Zorv configuration directory:");
    print("--deploy-config --input=PATH_TO_XML_FILE --vendor=VENDOR_NAME");
    print("\t--input: path to deployment xml file.");
    print("\t--vendor    : Vendor name which determine storage directory.");
    print("NOTE:If output path already exists, file will be overwritten.");
    print("EXAMPLE:Ignores if Build version is 0.");
    print("./QivDeployConfig --deploy-config --input c:/Vennaros.xml --vendor Vennaros");
    print("");
    print("Deploy firmware binary file in Zorv system directory:");
    print("--deploy-bin --input PATH_TO_BIN_FILE --vendor VENDOR_NAME");
    print("\t--input : path to firmware binary file.");
    print("\t--vendor    : Vendor name which determine storage directory.");
    print("NOTE:If output path already exists, file will be overwritten.");
    print("EXAMPLE:Ignores if Build version is 0.");
    print("./QivDeployConfig --deploy-config --input c:/_orvel_v4_1_20.hex --vendor Vennaros");
}

}  // namespace Qiv
