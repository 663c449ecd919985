/*
 * Turns the command line into checked settings in three stages. The first takes the arguments one
 * by one and stores what they carry in member fields, and a value that can't be read mostly leaves
 * the field's default in place. The second reads the unit id from the "--config=" file, which has
 * to wait until the operation is known. The last checks what the chosen operation needs, fills in
 * defaults such as the file "auto", and prints the reason and the usage text when something is
 * missing. The getters are therefore meaningful only after parse has returned true.
 */
#include "swmanager/QivSWManagerArgParser.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/LoggerQiv.h"
#include "core/VennarosNamingManager.h"
#include "helpers/QivSWConsole.h"
#include "helpers/QivSWIOHelper.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

// One table serves both directions: operationOf goes from text to value, operationName from value
// to text. A new operation needs an entry here and a case in checkData; without the entry its
// "--type=" text ends as UNKNOWN, which checkData refuses.
const std::pair<QivSWManagerArgParser::OPERATION, const char*> kOperationNames[] = {
    {QivSWManagerArgParser::UPGRADE, "upgrade"},         {QivSWManagerArgParser::UPGRADE_BOOT, "upgrade_boot"},
    {QivSWManagerArgParser::UPGRADE_MINOR, "upgrade_minor"}, {QivSWManagerArgParser::INIT, "init"},
    {QivSWManagerArgParser::LIST_ID, "list_id"},         {QivSWManagerArgParser::SET_ID, "set_id"},
    {QivSWManagerArgParser::INIT_ID, "init_id"},         {QivSWManagerArgParser::START_BOOT, "start_boot"},
    {QivSWManagerArgParser::PRINT_UNITS, "print_units"}, {QivSWManagerArgParser::PRINT_DEVS, "print_devs"},
    {QivSWManagerArgParser::CHANGE_ID, "change_id"},     {QivSWManagerArgParser::CHECK_UNIT, "check_unit"},
    {QivSWManagerArgParser::RESTART, "restart"},         {QivSWManagerArgParser::HW_CONFIG, "hw_config"},
    {QivSWManagerArgParser::SET_PARAM, "set_param"},
};

// The match is exact and case-sensitive, so "Upgrade" or an empty value gives UNKNOWN.
QivSWManagerArgParser::OPERATION operationOf(const std::string& name) {
    for (const auto& [operation, text] : kOperationNames) {
        if (name == text) return operation;
    }
    return QivSWManagerArgParser::UNKNOWN;
}

// The text after the argument's first "=" (the whole rest, whichever option fired).
std::string valueOf(const std::string& argument) {
    // Splitting at the first "=" keeps later ones in the value: "--file=/tmp/a=b.bin" gives
    // "/tmp/a=b.bin". An argument that ends with its "=" gives an empty string, as does one
    // without any.
    const std::size_t equals = argument.find('=');
    return equals == std::string::npos ? std::string() : argument.substr(equals + 1);
}

// The label padded with blanks to width.
std::string label(std::string text, std::size_t width = 17) {
    // Only pads, does not cut: "TYPE:" gets 12 blanks to reach 17, while a text of 17 or more
    // characters comes back unchanged.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Only a regular file counts, looked at without blocking: a FIFO would hold
// the tool in its open.
bool opensForReading(const std::string& path) { return FileHelper::isReadableRegularFile(path); }

}  // namespace

std::string QivSWManagerArgParser::operationName(OPERATION operation) {
    for (const auto& [value, text] : kOperationNames) {
        if (value == operation) return text;
    }
    return {};
}

bool QivSWManagerArgParser::isArgument(const std::string& argument, const std::string& option) {
    return argument.find(option) != std::string::npos;
}

// The outputs are written only after the whole text has been accepted, so a failed call leaves the
// caller's variables alone. "3,100" gives index 3 and value 100; "3;100" fails on the separator,
// and a number too large for 32 bits fails the stream. Blanks around the comma are skipped by the
// stream.
bool QivSWManagerArgParser::parseParam(const std::string& text, uint32_t& index, uint32_t& value) {
    std::istringstream in(text);
    uint32_t parsedIndex = 0;
    uint32_t parsedValue = 0;
    char separator = 0;
    if (!(in >> parsedIndex >> separator >> parsedValue) || separator != ',') return false;
    index = parsedIndex;
    value = parsedValue;
    return true;
}

template <typename T>
void QivSWManagerArgParser::parseNumberParam(const std::string& argument, const std::string& option, T& target) {
    if (!isArgument(argument, option)) return;
    try {
        // stoll reads the leading digits and ignores the rest, so "12abc" counts as 12. It throws
        // on empty or non-numeric text and on overflow; the catch below logs that and target keeps
        // its former value.
        const long long number = std::stoll(valueOf(argument));
        if (number > 0) target = static_cast<T>(number);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception during element search: " << option << ", ex: " << e.what() << ", argument"
                                                           << argument);
    }
}

// The template's body stands in this .cpp, so other translation units can link only against the
// types instantiated here. A field of another type needs its own line.
template void QivSWManagerArgParser::parseNumberParam<uint8_t>(const std::string&, const std::string&, uint8_t&);
template void QivSWManagerArgParser::parseNumberParam<uint16_t>(const std::string&, const std::string&, uint16_t&);

// The type is reset to 0 first, so text that is neither a number nor a known name leaves 0, which
// commonChecks refuses. Names are looked up only when stoi throws: text that starts with digits is
// taken as a number. The original text is kept for printArgs.
void QivSWManagerArgParser::convertHWType(const std::string& value) {
    hwType = 0;
    hwTypeText = value;
    try {
        hwType = static_cast<uint16_t>(std::stoi(value));
    } catch (const std::exception& e) {
        QIV_LOG_INFO("Can't convert hw type - checking predefined names, ex: " << e.what());
        if (const uint16_t named = VennarosNamingManager::getHWType(value); named != 0) {
            hwType = named;
            QIV_LOG_INFO("Vennaros device.");
            // A known name also settles the vendor, so "--hw=" with a name needs no "--vendor="
            // beside it. Whichever of the two options comes last decides the vendor.
            vendor = 1;
        }
    }
}

void QivSWManagerArgParser::convertVendorType(const std::string& value) {
    // Unreadable text leaves the "no vendor" value, even if an earlier option had set one;
    // checkData then asks for an id or a vendor where the operation needs it.
    vendor = kNoVendor;
    try {
        vendor = static_cast<uint16_t>(std::stoi(value));
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Can't convert VENDOR ID! ex: " << e.what());
    }
}

void QivSWManagerArgParser::convertConnectionType(const std::string& value) {
    // Both names must match exactly in lower case. Anything else becomes NONE, which checkData
    // replaces for INIT with a default chosen by vendor.
    connectionType = value == "zorv" ? QivSWInterface::ZORV : value == "dfu" ? QivSWInterface::DFU
                                                                             : QivSWInterface::NONE;
}

bool QivSWManagerArgParser::parse(int argc, const char* const* argv) {
    QIV_LOG_WARNING("Starting to parse arguments.!");
    std::vector<std::string> arguments;
    // Starts at 1 to skip the program name; a null argv or a null entry is passed over instead of
    // being turned into a string.
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr) arguments.emplace_back(argv[i]);
    }
    // Number conversions catch their own errors at the option concerned, so a bad number doesn't
    // end the parse. An exception that gets past them does, and checkData is then skipped.
    try {
        for (const std::string& argument : arguments) readArgument(argument);
        readIdFile();
    } catch (const std::exception& e) {
        QivSWConsole::line(std::string("Something went wrong during argument parsing: ") + e.what());
        return false;
    }
    return checkData();
}

// The tests are separate ifs, not an else chain, so each argument runs through the whole list.
// When an option is repeated, the later usable value replaces the earlier one, except that
// "--param=" collects.
void QivSWManagerArgParser::readArgument(const std::string& argument) {
    if (isArgument(argument, "--type=")) {
        typeText = valueOf(argument);
        operation = operationOf(typeText);
    }
    if (isArgument(argument, "--param=")) {
        uint32_t index = 0;
        uint32_t value = 0;
        if (parseParam(valueOf(argument), index, value)) {
            // Parameters gather by index: "--param=1,5" and "--param=2,7" give two entries, and
            // repeating index 1 replaces its value. The map also fixes the order in which they are
            // later put into the message, by rising index.
            parameters[index] = value;
        } else {
            QIV_LOG_INFO("Invalid parameter format: " << argument);
        }
    }
    if (isArgument(argument, "--file=")) {
        const std::string value = valueOf(argument);
        // "auto" is a keyword and isn't looked up as a path. It also clears an earlier unreadable
        // name, as a readable file does.
        if (value == "auto") {
            QIV_LOG_INFO("Automatic file search enabled.");
            file = value;
            unreadableFile.clear();
        } else if (!value.empty()) {
            if (opensForReading(value)) {
                file = value;
                unreadableFile.clear();
            } else {
                QivSWConsole::line("File doesn't exist. Requested file: " + value);
                // An earlier good file stays in its field, but the unreadable name is remembered
                // too. With a readable a.bin followed by a missing b.bin, checkData refuses the
                // command line instead of going on with a.bin.
                unreadableFile = value;
            }
        }
    }
    if (isArgument(argument, "--id=")) {
        try {
            const long long id = std::stoll(valueOf(argument));
            // Zero and negative numbers leave kNoId. Since kNoId is 65530, typing that very number
            // counts as giving no id.
            if (id > 0) elementId = static_cast<uint32_t>(id);
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception during element id read: " << e.what());
        }
    }
    if (isArgument(argument, "--high_res")) highRes = true;
    parseNumberParam(argument, "--channel_id=", channelId);
    if (isArgument(argument, "--new_id=")) {
        try {
            // Read as an int, so a number beyond int's range throws, is logged, and leaves the new
            // id as it was.
            const int id = std::stoi(valueOf(argument));
            if (id > 0) newElementId = static_cast<uint32_t>(id);
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception during element NEW id read: " << e.what());
        }
    }
    if (isArgument(argument, "--help")) help = true;
    parseNumberParam(argument, "--hw_ver=", hwVersion);
    if (isArgument(argument, "--hw=")) convertHWType(valueOf(argument));
    if (isArgument(argument, "--con=")) convertConnectionType(valueOf(argument));
    if (isArgument(argument, "--vendor=")) convertVendorType(valueOf(argument));
    if (isArgument(argument, "--dev=")) deviceName = valueOf(argument);
    if (isArgument(argument, "--config=")) {
        // Only kept here: the id is read once every option is known (readIdFile).
        idBeforeConfig = elementId != kNoId;
        const std::string value = valueOf(argument);
        if (!opensForReading(value)) {
            QivSWConsole::line("File doesn't exist. Requested file: " + value);
        } else {
            configPath = value;
            // getIDFromFile takes no path, so the shared helper has to be given it here. An
            // unreadable file changes neither this path nor configPath.
            QivSWIOHelper::GetInstance()->path = value;
        }
    }
    if (isArgument(argument, "--debug=")) {
        try {
            const int level = std::stoi(valueOf(argument));
            // A level outside 0 to 6 is ignored and the former level stays, INFO_LEVEL by default.
            if (level >= 0 && level <= 6) logLevel = static_cast<ILoggerLevel::Level>(level);
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception during debug flag read: " << e.what());
        }
    }
    if (isArgument(argument, "--forced")) forced = true;
    if (isArgument(argument, "--only_usb")) onlyUsb = true;
}

void QivSWManagerArgParser::readIdFile() {
    if (configPath.empty()) return;
    // For other operations the path is kept, but no id is read from the file.
    if (operation != INIT && operation != INIT_ID && operation != CHANGE_ID) return;
    // For init and init_id the first of "--id=" and "--config=" wins, wherever
    // "--type=" stands.
    if (operation != CHANGE_ID && idBeforeConfig) {
        QivSWConsole::line("ID is already set by parameter --id, reading from file won't be performed.");
        configPath.clear();
        QivSWIOHelper::GetInstance()->path.clear();
        return;
    }
    // init and init_id take the unit's id from the file, change_id its new id
    // (the file wins over "--new_id=" in either order).
    uint32_t& target = operation == CHANGE_ID ? newElementId : elementId;
    // Must be noted before the next line overwrites target, or the message about the replaced id
    // could not be chosen.
    const bool given = target != kNoId;
    target = QivSWIOHelper::GetInstance()->getIDFromFile();
    QivSWConsole::line("ID from database, value: " + std::to_string(target));
    if (given) {
        QivSWConsole::line(operation == CHANGE_ID
                               ? "ID is already set by parameter --config, ID will be taken from FILE, not NEW ID "
                                 "parameter."
                               : "ID is already set by parameter --config, ID will be taken from FILE, not ID "
                                 "parameter.");
    }
}

// Returns false in every case, so a check can end with "return fail(...)" and the user sees the
// reason followed by the usage text.
bool QivSWManagerArgParser::fail(const std::string& error) {
    QivSWConsole::line("Something went wrong during arguments parsing: " + error);
    QivSWConsole::line("Please refer to application usage: ");
    usage();
    return false;
}

bool QivSWManagerArgParser::commonChecks() {
    if (hwType == 0) return fail("HW_TYPE (--hw) not supported or hasn't been set.");
    // Only a question to the user; the low level does not make the check fail.
    if (logLevel <= 1) QivSWConsole::line("Did you really mean to disable all logging?");
    return true;
}

// Changes fields as well as checking them: file, connectionType and operation can leave here with
// other values than the arguments gave. The operations differ in what they require, so each case
// names its own needs.
bool QivSWManagerArgParser::checkData() {
    const bool noId = elementId == kNoId;
    const bool takesFile =
        operation == UPGRADE || operation == UPGRADE_BOOT || operation == UPGRADE_MINOR || operation == INIT;
    // A mistyped name must not become another file: the catalogue's, or none.
    if (takesFile && !unreadableFile.empty()) return fail("Requested file can't be read: " + unreadableFile);
    switch (operation) {
        case UPGRADE:
        case UPGRADE_BOOT:
        case UPGRADE_MINOR:
            // Either one is enough: an id, or a vendor.
            if (noId && vendor == kNoVendor) return fail("Wrong VENDOR ID / Or no VENDOR id has been set.");
            if (!commonChecks()) return false;
            if (file.empty()) {
                QivSWConsole::line("No --file argument has been given, default file path will be used.");
                file = "auto";
            }
            printArgs();
            return true;
        case INIT:
            if (noId && vendor == kNoVendor) return fail("Wrong VENDOR ID / Or no VENDOR id has been set.");
            // An explicit "--con=zorv" or "--con=dfu" is kept. Otherwise vendor 1 gets DFU and the
            // rest ZORV, including an INIT given by id alone, where the vendor is still 65535.
            if (connectionType == QivSWInterface::NONE) {
                connectionType = vendor == 1 ? QivSWInterface::DFU : QivSWInterface::ZORV;
            }
            if (!noId || !configPath.empty()) {
                printArgs();
                return true;
            }
            QivSWConsole::line("INIT - NO ID has been specified. ");
            // From here the result is false either way; this call only decides whether a missing
            // hardware type is reported before the missing id.
            if (!commonChecks()) return false;
            return fail("Wrong ID / Or no id has been set.");
        case LIST_ID:
        case PRINT_UNITS:
            printArgs();
            return true;
        case SET_ID:
            return commonChecks();
        case INIT_ID:
        case RESTART:
            if (noId) {
                printArgs();
                return fail("Wrong ELEMENT ID for INIT ID or RESTART_UNIT operation.");
            }
            return true;
        case START_BOOT:
            if (noId) return fail("Wrong ID / Or no id has been set.");
            printArgs();
            return true;
        case PRINT_DEVS:
        case CHECK_UNIT:
            return true;
        case CHANGE_ID:
            // The unit's present id can come only from "--id=", because for this operation the
            // file supplies the new one.
            if (noId) {
                QivSWConsole::line("CHANGE - NO ID has been specified. ");
                return fail("Either ID or New ID has not been defined.");
            }
            // A config file is enough here even if it yielded 65530; changeId refuses that number
            // later.
            if (newElementId != kNoId || !configPath.empty()) {
                printArgs();
                return true;
            }
            QivSWConsole::line("CHANGE - NO NEW ID has been specified. ");
            return fail("Either ID or New ID has not been defined.");
        case HW_CONFIG:
        case SET_PARAM:
            if (help) {
                operation == HW_CONFIG ? printHWConfigHelp() : printSetParamsHelp();
                // After the help text nothing is left to carry out. The parse still succeeds, and
                // getData hands out UNKNOWN, so neither an id nor parameters are asked for.
                operation = UNKNOWN;
                return true;
            }
            if (noId) return fail("Wrong ID / Or no id has been set.");
            if (parameters.empty()) {
                return fail(operation == HW_CONFIG ? "No parameters to set for HW CONFIG." : "No parameters to set.");
            }
            printArgs();
            return true;
        default:
            return fail("Operation type unknown.");
    }
}

void QivSWManagerArgParser::printArgs() const {
    QivSWConsole::line(label("TYPE:") + typeText);
    // An unset vendor shows as 65535, the value of kNoVendor.
    QivSWConsole::line(label("VENDOR:") + std::to_string(vendor));
    QivSWConsole::line(label("HW_TYPE:") + hwTypeText);
    QivSWConsole::line(label("HW_VERSION:") + std::to_string(hwVersion));
    QivSWConsole::line(label("FILE:") + file);
    QivSWConsole::line(label("DEVICE:") + deviceName);
    // Shown for INIT alone, the one operation for which checkData settles the connection type.
    if (operation == INIT) {
        QivSWConsole::line(label("CONNECTION:") + (connectionType == QivSWInterface::DFU    ? "DFU"
                                                   : connectionType == QivSWInterface::ZORV ? "ZORV"
                                                                                            : "UNKNOWN"));
    }
    if (operation == CHANGE_ID) {
        QivSWConsole::line(label("ELEMENT ID:") + std::to_string(elementId));
        QivSWConsole::line(label("ELEMENT NEW ID:", 21) + std::to_string(newElementId));
        QivSWConsole::line(label("CONFIG:") + configPath);
    } else if (operation == INIT_ID) {
        QivSWConsole::line(label("ELEMENT ID:") + std::to_string(elementId));
        QivSWConsole::line(label("CONFIG:") + configPath);
    }
    QivSWConsole::line(label("DEBUG:") + std::to_string(static_cast<int>(logLevel)));
    QivSWConsole::line(label("FORCED:") + (forced ? "1" : "0"));
}

void QivSWManagerArgParser::getData(OPERATION& op, bool& isForced, ILoggerLevel::Level& level, uint16_t& type,
                                    std::string& typeName, uint16_t& version, std::string& fileName,
                                    uint32_t& id, uint32_t& newId) const {
    // Copies the fields as they stand, so it belongs after parse: before checkData the file may
    // still be empty instead of "auto". Vendor, connection type, parameters and the config path
    // have their own getters.
    op = operation;
    isForced = forced;
    level = logLevel;
    type = hwType;
    typeName = hwTypeText;
    version = hwVersion;
    fileName = file;
    id = elementId;
    newId = newElementId;
}

}  // namespace Qiv
