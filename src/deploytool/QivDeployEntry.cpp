/*
 * Turns the command-line words into one call of a QivDeployHelper operation and gives back its
 * result. QivDeployEntry::run picks the operation, while runCreate and deployValues fetch the
 * values it needs through required, which reports a missing one. Such a gap travels back as
 * kMissingValue, which run turns into -1, so callers never see it.
 */
#include "deploytool/QivDeployEntry.h"

#include "deploytool/InputParser.h"
#include "deploytool/QivDeployHelper.h"

namespace Qiv {

namespace {

using H = QivDeployHelper;

// A missing required value ends the run without the closing error line.
constexpr int kMissingValue = -2;

// The value of a required option, or empty after its message.
std::string required(const InputParser& args, const std::string& option, const std::string& missing) {
    std::string value = args.getCmdOption(option);
    // An empty word given on purpose, as in --vendor "", counts as missing too.
    if (value.empty()) H::printError(missing);
    return value;
}

// Stops at the first missing value, so one run reports one gap at a time and H::create is called
// only with all four present.
int runCreate(const InputParser& args) {
    H::print("Create deployment XML file for Vennaros.");
    const std::string firmware =
        required(args, "--firmware", "There is no firmware version in arguments! Terminating...");
    if (firmware.empty()) return kMissingValue;
    std::string inputDir = required(args, "--input-dir", "There is no input path in arguments! Terminating...");
    if (inputDir.empty()) return kMissingValue;
    // H::create joins folder and file name by plain concatenation, so "fw/in" has to become
    // "fw/in/" first.
    inputDir = QivDeployEntry::withSeparator(inputDir);
    std::string outputDir = required(args, "--output-dir", "There is no output path in arguments! Terminating...");
    if (outputDir.empty()) return kMissingValue;
    outputDir = QivDeployEntry::withSeparator(outputDir);
    const std::string outputXml =
        required(args, "--output-xml", "There is no output xml file path in arguments! Terminating...");
    if (outputXml.empty()) return kMissingValue;
    const std::vector<std::string> conditional = args.getCmdOptionList("--conditional-firmware");
    if (!conditional.empty()) H::print("There is information about conditional firmware (e.g. FPGA upgrade).");
    const bool forced = args.cmdOptionExists("--forced");
    return H::create(firmware, inputDir, outputDir, outputXml, conditional, forced);
}

// Input and vendor of the two deploy operations; false after a message.
bool deployValues(const InputParser& args, std::string& input, std::string& vendor) {
    input = required(args, "--input", "There is no input XML file specified in arguments! Terminating...");
    if (input.empty()) return false;
    vendor = required(args, "--vendor", "There is no vendor name specified in arguments! Terminating...");
    return !vendor.empty();
}

}  // namespace

int QivDeployEntry::run(const InputParser& args) {
    const bool hidden = args.cmdOptionExists("--hidden");
    // Help wins over an operation named on the same command line, which then does not run.
    if (args.cmdOptionExists("--help") || args.cmdOptionExists("-h")) {
        H::usage(hidden);
        return 1;
    }

    int result = 0;
    // The order of these tests decides when several operations are named: --create with
    // --deploy-bin only creates.
    if (args.cmdOptionExists("--create")) {
        result = runCreate(args);
    } else if (args.cmdOptionExists("--deploy-config")) {
        H::print("Deploy configuration XML file in Zorv system directory.");
        std::string input;
        std::string vendor;
        result = deployValues(args, input, vendor) ? H::deployXml(input, vendor) : kMissingValue;
    } else if (args.cmdOptionExists("--deploy-bin")) {
        H::print("Deploy firmware binary file in Zorv system directory.");
        std::string input;
        std::string vendor;
        result = deployValues(args, input, vendor) ? H::deployBin(input, vendor) : kMissingValue;
    } else if (args.cmdOptionExists("--refresh-network-settings")) {
        H::print("This options refreshes NETWORK settings settings - explicitly changes some user settings for "
                 "better performance.");
        result = H::refreshNetworkSettings();
    } else {
        H::printError("Main option is not recognized.");
        H::usage(hidden);
        result = -1;
    }

    // Has to come before the test below: kMissingValue is negative too and would get the closing
    // error line.
    if (result == kMissingValue) return -1;
    if (result < 0) H::printError("Error occurred during requested operation!");
    return result;
}

std::string QivDeployEntry::withSeparator(std::string folder) {
    for (const char separator : {'/', '\\'}) {
        const std::size_t last = folder.rfind(separator);
        if (last == std::string::npos) continue;
        // For "c:\fw" the last "\" is at 2 and 3 differs from the size 5, so one is added; "hw/"
        // gives 3 and 3 and stays.
        if (last + 1 != folder.size()) folder += separator;
        // Without this, a text holding both separators could get a "\" after its "/".
        break;
    }
    return folder;
}

}  // namespace Qiv
