/*
 * Runs one command-line operation on units or on the unit-id file and turns its outcome into an
 * exit code, 0 or -1. The run method first tries the two file commands that need no runtime, then
 * hands over to runOperation, which sets up logging and the runtime, parses the arguments into a
 * Settings and builds the entry object. From there dispatch picks the operation. Helpers report
 * failure either by returning -1 or by throwing; a thrown text is printed for the user and also
 * ends as -1.
 */
#include "swmanager/QivSWManagerApp.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/LoggerQiv.h"
#include "helpers/QivSWConsole.h"
#include "helpers/QivSWIOHelper.h"
#include "helpers/QivSWProgressManager.h"
#include "helpers/ResultContext.h"
#include "helpers/UpgradeContext.h"
#include "proxy/QivInitializer.h"
#include "swmanager/QivDev.h"
#include "swmanager/QivSWConfigContext.h"
#include "swmanager/QivSWManagerArgParser.h"
#include "swmanager/QivSWManagerEntry.h"

namespace Qiv {

namespace {

using Parser = QivSWManagerArgParser;

constexpr uint32_t kNoIdYet = 4294967295u;  // what a unit presents before it has an id
// Limits handed to waitForElement: a unit check gives up after 50 seconds, an upgrade by id after
// 35.
constexpr uint32_t kCheckUnitWaitMs = 50000;
constexpr uint32_t kUpgradeUnitWaitMs = 35000;
constexpr auto kListSettle = std::chrono::seconds(3);
const char* const kOperationError = "ERROR - Something went wrong during this operation...";

void line(const std::string& text) { QivSWConsole::line(text); }

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The unit-id file commands, answered without the runtime; true when answered.
bool idFileCommand(int argc, char** argv, int& code) {
    // Exactly two arguments, the type and then the config; any other count or order is left to the
    // full parser.
    if (argc != 3) return false;
    const std::string command = argv[1];
    const std::string config = argv[2];
    const bool get = command == "--type=get_id";
    const bool increment = command == "--type=increment_id";
    if ((!get && !increment) || !startsWith(config, "--config")) return false;
    try {
        QivSWIOHelper* file = QivSWIOHelper::GetInstance();
        // The prefix and the character after it take 9 characters: "--config=/tmp/id" gives
        // "/tmp/id", and a bare "--config" or "--config=" gives an empty path.
        file->path = config.size() > 9 ? config.substr(9) : std::string();
        if (get) {
            line("ID: " + std::to_string(file->getIDFromFile()));
            code = 0;
            return true;
        }
        // The throw lands in the catch below, so a failed increment is printed like any other file
        // error.
        if (!file->incrementIDInFile()) {
            throw std::runtime_error("ERROR: Increment version FAILED! Please repeat INIT OPERATION!");
        }
        line("ID INCREMENTED - current ID: " + std::to_string(file->getIDFromFile()));
        code = 0;
        return true;
    } catch (const std::exception& e) {
        // The error is printed, but the command does not count as answered: false sends run on to
        // runOperation with the same arguments.
        line(std::string("ERROR - exception: ") + e.what());
    }
    return false;
}

// The working folder in double quotes, its quotes and ampersands escaped with "&".
std::string quotedCurrentDirectory() {
    std::string folder;
    // Given a null buffer, getcwd allocates one of the needed size, which must be released with
    // free. If it fails, the folder stays empty and the result is just two quotes.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folder = cwd;
        std::free(cwd);
    }
    std::string quoted = "\"";
    for (const char c : folder) {
        // A folder named a&b comes out as "a&&b".
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// What the parser found, gathered for the operation helpers. An elementId of kNoId makes an
// upgrade address all matching units instead of one.
struct Settings {
    Parser::OPERATION operation = Parser::UNKNOWN;
    bool forced = false;
    ILoggerLevel::Level logLevel = ILoggerLevel::INFO_LEVEL;
    uint16_t hwType = 0;
    std::string hwTypeText;
    uint16_t hwVersion = 1;
    std::string file;
    uint32_t elementId = Parser::kNoId;
    uint32_t newElementId = Parser::kNoId;
    uint16_t vendor = 65535;
    bool onlyUsb = false;
};

// Operations 1 and 3 without an id, 2 always.
int upgradeAll(QivSWManagerEntry& entry, const Settings& s, bool bootOnly) {
    // Passed on only with a named file; the "auto" overload has no such argument.
    const bool minor = s.operation == Parser::UPGRADE_MINOR;
    const bool result =
        s.file == "auto"
            ? entry.startUpgradeAll(s.vendor, s.hwType, s.hwVersion, s.forced, bootOnly, s.onlyUsb)
            : entry.startUpgradeAll(s.vendor, s.hwType, s.hwVersion, s.file, minor, s.forced, bootOnly, s.onlyUsb);
    UpgradeContext::clearElements();
    return result ? 0 : -1;
}

// Operations 1 and 3 with an id.
int upgradeOne(QivSWManagerEntry& entry, const Settings& s) {
    // The throw skips the upgrade altogether; runOperation prints the text and returns -1.
    if (!entry.waitForElement(s.elementId, kUpgradeUnitWaitMs)) {
        throw std::runtime_error("ERROR - Requested element is not connected!");
    }
    // With "auto" the minor operation runs as a plain upgrade by id, so it must also pass the
    // checks on the id below.
    const bool minor = s.operation == Parser::UPGRADE_MINOR && s.file != "auto";
    const bool result = s.file == "auto" ? entry.startUpgrade(s.elementId, s.forced)
                                         : entry.startUpgrade(s.elementId, s.file, s.forced, minor, true);
    if (!result) return -1;
    // A dependent processor's upgrade leaves no id behind: its result is all.
    if (minor) return 0;
    const std::string id = std::to_string(s.elementId);
    // A true result from startUpgrade is not enough for a full upgrade: the id must also be in the
    // upgrade context, or have a positive result in the result context. With neither, the
    // operation fails.
    if (UpgradeContext::exists(s.elementId)) {
        QIV_LOG_INFO("Element " << id << " upgraded accorting to upgradeContext.");
        return 0;
    }
    // A unit found up to date was left alone on purpose.
    if (ResultContext::GetInstance()->getResult(s.elementId)) {
        QIV_LOG_INFO("Element " << id << " already up to date.");
        return 0;
    }
    line("Element " + id + " NOT UPGRADED - UPGRADE SHOULD TEMINATE!");
    return -1;
}

int init(QivSWManagerEntry& entry, const Parser& parser, const Settings& s) {
    // The id goes into the unit only when the file can then be advanced past
    // it: otherwise the next init would hand out the same id again.
    const bool advancesFile = s.vendor == 1 && !parser.getConfigPath().empty();
    // This and the reserved-id checks come before startInit, because an id already given to a unit
    // can't be taken back by a later error here.
    if (advancesFile && !QivSWIOHelper::GetInstance()->canUpdateFile()) {
        throw std::runtime_error("ERROR - The unit-id file can't be updated (a regular file we may write, not a "
                                 "link, is needed): " + parser.getConfigPath() + ". Nothing was sent to the unit.");
    }
    if (advancesFile) {
        // The write of a reserved id is refused: the file would stay, and hand
        // out the same id to the next unit.
        const uint32_t id = s.elementId;
        const std::string held =
            "ERROR - The unit-id file " + parser.getConfigPath() + " holds ID " + std::to_string(id);
        const std::string what = " Set a usable ID first (--type=set_id). Nothing was sent to the unit.";
        if (!QivSWIOHelper::isUnitId(id)) {
            throw std::runtime_error(held + ", which is reserved: no unit may take it." + what);
        }
        // The file will hold the next id after this init, so that one must be usable too: with 41
        // in hand, 42 is tested.
        if (!QivSWIOHelper::isUnitId(id + 1u)) {
            throw std::runtime_error(held + ", and the ID after it, " + std::to_string(id + 1u) +
                                     ", is reserved: the file can't be advanced." + what);
        }
    }
    const bool initialised =
        entry.startInit(parser.getConnectionType(), s.vendor, s.elementId, s.hwType, s.hwVersion, s.forced);
    bool upgraded = true;
    // The optional upgrade addresses the unit by the id it has just been given, so it makes sense
    // only after a successful init.
    if (!s.file.empty() && initialised) {
        upgraded = s.file == "auto" ? entry.startUpgrade(s.elementId, s.forced)
                                    : entry.startUpgrade(s.elementId, s.file, s.forced, false, true);
    }
    // Depends on the init alone, not on the upgrade: once the unit carries the id, the file must
    // move on even if the upgrade failed.
    if (advancesFile && initialised &&
        !QivSWIOHelper::GetInstance()->incrementIDInFile()) {
        throw std::runtime_error("Increment version FAILED! Please repeat INIT OPERATION!");
    }
    return initialised && upgraded ? 0 : -1;
}

// Serves both a first assignment, where the current id is kNoIdYet, and a change from one known id
// to another.
int changeId(QivSWManagerEntry& entry, uint32_t id, uint32_t newId) {
    line("Start ID change operation - current ID: " + std::to_string(id) + ", new ID: " + std::to_string(newId));
    const bool changed = entry.changeId(id, newId);
    if (!changed) line(kOperationError);
    line("");
    return changed ? 0 : -1;
}

// Each case ends with its own exit code; exceptions pass through to runOperation. The settings are
// not const because the boot upgrade drops the id.
int dispatch(QivSWManagerEntry& entry, const Parser& parser, Settings& s) {
    switch (s.operation) {
        case Parser::UPGRADE:
        case Parser::UPGRADE_MINOR:
            return s.elementId == Parser::kNoId ? upgradeAll(entry, s, false) : upgradeOne(entry, s);
        case Parser::UPGRADE_BOOT:
            s.elementId = Parser::kNoId;
            return upgradeAll(entry, s, true);
        case Parser::INIT:
            return init(entry, parser, s);
        case Parser::START_BOOT:
            return entry.startBoot(s.elementId) ? 0 : -1;
        case Parser::LIST_ID:
            line("CURRENT ID: " + std::to_string(QivSWIOHelper::GetInstance()->getIDFromFile()));
            return 0;
        case Parser::SET_ID:
            return QivSWIOHelper::GetInstance()->initIDInFile(s.elementId) ? 0 : -1;
        case Parser::INIT_ID:
            return changeId(entry, kNoIdYet, s.elementId);
        case Parser::PRINT_UNITS: {
            // The list is read once, after this pause, so a unit that connects later is not shown.
            std::this_thread::sleep_for(kListSettle);
            const std::vector<ConnectionPoint> units = entry.getQivDevices();
            if (units.empty()) line("There are not elements connected through Qiv interface.");
            for (const ConnectionPoint& unit : units) line(unit.getPrintableContent());
            return 0;
        }
        case Parser::PRINT_DEVS:
            line("Currently supported devices (MCU/MPU):");
            for (const std::string& device : QivDev::getSupportedDevices()) line("       " + device);
            line("");
            return 0;
        case Parser::CHANGE_ID:
            return changeId(entry, s.elementId, s.newElementId);
        case Parser::CHECK_UNIT: {
            line("Start check ID operation - ID: " + std::to_string(s.elementId));
            // Blocks until the unit shows up or the limit passes.
            const bool found = entry.waitForElement(s.elementId, kCheckUnitWaitMs);
            line(found ? "ID: " + std::to_string(s.elementId) + ", available." : kOperationError);
            line("");
            return found ? 0 : -1;
        }
        case Parser::RESTART: {
            line("Start REBOOT operation - ID: " + std::to_string(s.elementId));
            const bool restarted = entry.restart(s.elementId);
            if (!restarted) line(kOperationError);
            line("");
            return restarted ? 0 : -1;
        }
        case Parser::HW_CONFIG:
            line("HW CONFIG change requested for ID: " + std::to_string(s.elementId));
            // Always the 8-bit form: "--high_res" is for set_param only.
            return entry.setHWConfig(s.elementId, parser.getChannelId(), parser.getParameters(), false) ? 0 : -1;
        case Parser::USAGE:
            Parser::usage();
            return 0;
        case Parser::SET_PARAM:
            line("SET PARAM requested for ID: " + std::to_string(s.elementId));
            return entry.setParam(s.elementId, parser.getChannelId(), parser.getParameters(), parser.getHighRes())
                       ? 0
                       : -1;
        default:
            // Nothing to do, as after a help request.
            return 0;
    }
}

int runOperation(int argc, char** argv) {
    LoggerQiv* log = LoggerQiv::GetInstance();
    log->initialize("qiv_upgrade");
    // Everything is logged until the arguments have been parsed; the requested level replaces this
    // further down.
    log->setLevel(ILoggerLevel::TRACE_LEVEL);
    line("Application start up: ");
    for (int i = 0; i < argc; ++i) std::cout << argv[i] << " ";
    std::cout << std::endl;
    QIV_LOG_WARNING("");

    QivInitializer::init();
    Parser parser;
    if (!parser.parse(argc, argv)) {
        line("ERROR: application arguments wrongly set! This upgrade will terminate... : current directory: " +
             quotedCurrentDirectory());
        return -1;
    }
    Settings s;
    parser.getData(s.operation, s.forced, s.logLevel, s.hwType, s.hwTypeText, s.hwVersion, s.file, s.elementId,
                   s.newElementId);
    s.vendor = parser.getVendor();
    s.onlyUsb = parser.getOnlyUsb();
    // Stored before the entry object is built, so the override is in place for whatever the
    // operation does.
    QivSWConfigContext::GetInstance()->setDeviceType(parser.getDeviceType());
    log->setLevel(s.logLevel);

    // Declared outside the try block so that it outlives the entry, which is given a pointer to
    // it.
    QivSWProgressManager progress;
    try {
        QivSWManagerEntry entry(&progress, true);
        // Checked before dispatch, so every operation that gets there, even one that only touches
        // the id file, needs the connection manager.
        if (!entry.isConnected()) throw std::runtime_error("ERROR - The runtime library gave no connection manager.");
        return dispatch(entry, parser, s);
    } catch (const std::exception& e) {
        line(e.what());
    }
    return -1;
}

}  // namespace

int QivSWManagerApp::run(int argc, char** argv) {
    int code = -1;
    try {
        // Comes first so that reading or advancing the id file starts neither the logger nor the
        // runtime.
        if (idFileCommand(argc, argv, code)) return code;
        code = runOperation(argc, argv);
    } catch (const std::exception& e) {
        // Catches what is thrown outside runOperation's own try block, such as during runtime
        // setup or parsing.
        line(e.what());
        code = -1;
    }
    // Reached after success and failure alike, so no upgraded ids are carried over into another
    // run in the same process.
    UpgradeContext::clearElements();
    return code;
}

}  // namespace Qiv
