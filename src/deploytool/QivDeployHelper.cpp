#include "deploytool/QivDeployHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/QivConfigManager.h"
#include "core/VennarosNamingManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DeploymentConfig.h"
#include "deploytool/InputParser.h"
#include "utilities/FileHelper.h"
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

// The whole content of a regular file; anything else (a folder, a FIFO that
// would block) is refused.
bool readRegularFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char chunk[65536];
    while (ok) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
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
    if (!DeploymentConfig::isFolderName(vendor)) {
        printError("Vendor name can't be used as a folder name: " + vendor + ", terminating...");
        return -1;
    }

    const std::string folder = PathManager::GetInstance()->getPathOf(subfolder + vendor + "/");
    FileHelper::createDirectory(folder);
    if (presenceOf(folder, reason) != Presence::Present) {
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
    } else if (isSymlink(target)) {
        printError("Target is a symbolic link, it won't be replaced: " + target);
    } else {
        // Written beside the target and renamed over it: a failed copy
        // leaves an older file as it was.
        std::string content;
        copied = readRegularFile(input, content) && FileHelper::writeFileAtomically(target, content);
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
