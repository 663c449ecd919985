#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/ILoggerLevel.h"
#include "swmanager/QivDev.h"
#include "swmanager/QivSWInterface.h"

namespace Qiv {

// The command line of qiv_sw_manager: every argument is tested against a
// fixed list of option texts (a text anywhere inside the argument fires its
// test), the values are converted, and the operation's needs are checked.
class QivSWManagerArgParser {
public:
    enum OPERATION : int32_t {
        UNKNOWN = 0,
        UPGRADE = 1,
        UPGRADE_BOOT = 2,
        UPGRADE_MINOR = 3,
        INIT = 4,
        LIST_ID = 5,
        SET_ID = 6,
        INIT_ID = 7,
        START_BOOT = 8,
        PRINT_UNITS = 9,
        PRINT_DEVS = 10,
        CHANGE_ID = 11,
        CHECK_UNIT = 12,
        RESTART = 13,
        HW_CONFIG = 14,
        USAGE = 15,  // no "--type=" name selects it
        SET_PARAM = 16,
    };

    static constexpr uint32_t kNoId = 65530;
    static constexpr uint16_t kNoVendor = 65535;

    // The "--type=" value of an operation; empty for UNKNOWN and USAGE.
    static std::string operationName(OPERATION operation);

    // Reads every argument after the program name, then checks them; false
    // when the command line is not usable (the reason has been printed).
    bool parse(int argc, const char* const* argv);
    bool checkData();

    void getData(OPERATION& operation, bool& forced, ILoggerLevel::Level& logLevel, uint16_t& hwType,
                 std::string& hwTypeText, uint16_t& hwVersion, std::string& file, uint32_t& elementId,
                 uint32_t& newElementId) const;
    uint16_t getVendor() const { return vendor; }
    QivSWInterface::TYPE getConnectionType() const { return connectionType; }
    QivDev::TYPE getDeviceType() const { return QivDev::fromName(deviceName); }
    bool getOnlyUsb() const { return onlyUsb; }
    bool getHighRes() const { return highRes; }
    uint8_t getChannelId() const { return channelId; }
    std::map<uint32_t, uint32_t> getParameters() const { return parameters; }
    std::string getConfigPath() const { return configPath; }

    // The summary of the accepted settings.
    void printArgs() const;

    // True when the option text occurs anywhere in the argument.
    static bool isArgument(const std::string& argument, const std::string& option);
    // "<index>,<value>", both unsigned 32-bit; anything after the value is ignored.
    static bool parseParam(const std::string& text, uint32_t& index, uint32_t& value);
    // A number above 0 after the argument's first "=" goes into target (its
    // low bits); 0, negatives and unreadable text leave it.
    template <typename T>
    void parseNumberParam(const std::string& argument, const std::string& option, T& target);

    void convertHWType(const std::string& value);
    void convertVendorType(const std::string& value);
    void convertConnectionType(const std::string& value);

    // The help texts.
    static void usage();
    static void printHWConfigHelp();
    static void printSetParamsHelp();

private:
    // The tests of one argument, in the table's order.
    void readArgument(const std::string& argument);
    // After the last argument: the id that "--config=" names for init, init_id
    // (element id) and change_id (new element id), whatever the options' order.
    void readIdFile();
    bool fail(const std::string& error);
    // Hardware type set, warning about a log level that disables logging.
    bool commonChecks();

    uint16_t vendor = kNoVendor;
    uint16_t hwType = 0;
    std::string hwTypeText;
    std::string deviceName;
    uint16_t hwVersion = 1;
    QivSWInterface::TYPE connectionType = QivSWInterface::NONE;
    bool help = false;
    std::string typeText;
    OPERATION operation = UNKNOWN;
    std::map<uint32_t, uint32_t> parameters;
    bool highRes = false;
    uint8_t channelId = 0;
    std::string file;
    // A file named by "--file=" that could not be opened: never replaced by "auto".
    std::string unreadableFile;
    bool forced = false;
    bool onlyUsb = false;
    ILoggerLevel::Level logLevel = ILoggerLevel::INFO_LEVEL;
    uint32_t elementId = kNoId;
    uint32_t newElementId = kNoId;
    std::string configPath;
    // An element id was set when "--config=" came.
    bool idBeforeConfig{false};
};

}  // namespace Qiv
