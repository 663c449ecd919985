#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Built-in tables of the maker's own units (vendor 1), indexed by hardware type.
constexpr std::size_t VENNAROS_HW_TYPE_COUNT = 24;

// Processor a unit carries.
enum VENNAROS_DEV_TYPE : int32_t {
    DEV_UNKNOWN = 0,
    DEV_ATXMEGA256A3U = 1,
    DEV_ATSAM3X8C = 2,
};

// Dev strings of the processor kinds, indexed by VENNAROS_DEV_TYPE.
inline constexpr const char* vennaros_dev_text[] = {"", "atxmega256a3u", "atsam3x8c"};

inline constexpr const char* vennaros_hw_name[VENNAROS_HW_TYPE_COUNT] = {
    "UNKNOWN",      "_vardo",      "_selmic",     "_orvel",        "_zorvSA",       "_pesk",
    "_zorvDummy",   "_zorvEval",   "_lunth",      "_drovan",       "_lunth_madi",   "vxULVEX",
    "vxOBRELCOMP",  "_yeln",       "_trisk",      "vx61",          "vxSiltraEQ",    "vx68",
    "_bemmo",       "vxSiltraComp", "vxMirrBox",  "_VARDO USB",    "_VARDO DANTE",  "_VARDO ADAT",
};

inline constexpr const char* vennaros_hw_description[VENNAROS_HW_TYPE_COUNT] = {
    "ELEMENT UNKNOWN",
    "vx500 Chassis",
    "vx500 Parametric EQ",
    "vx500 FET Compressor",
    "Module standalone - tester.",
    "vx500 Bus Compressor",
    "Zorv dummy module",
    "Zorv evaluation board",
    "vx500 ADAT converter",
    "vx500 Passive EQ",
    "vx500 MADI converter",
    "vxUlvex - automation system",
    "vxObrelComp Rack Compressor",
    "vx500 Tube Compressor",
    "vx500 Microphone preamplifier",
    "Next generation vx61",
    "Next generation Siltra EQ",
    "Next generation dual FET compressor",
    "vx500 Multiband Compressor",
    "Next Generation Siltra Compressor",
    "Next Generation Summing System",
    "vx500 Chassis",
    "vx500 Chassis",
    "vx500 Chassis",
};

inline constexpr VENNAROS_DEV_TYPE vennaros_hw_dev[VENNAROS_HW_TYPE_COUNT] = {
    DEV_UNKNOWN,       DEV_ATSAM3X8C,     DEV_ATXMEGA256A3U, DEV_ATXMEGA256A3U, DEV_UNKNOWN,
    DEV_ATXMEGA256A3U, DEV_ATXMEGA256A3U, DEV_UNKNOWN,       DEV_ATXMEGA256A3U, DEV_ATXMEGA256A3U,
    DEV_UNKNOWN,       DEV_ATSAM3X8C,     DEV_ATSAM3X8C,     DEV_ATXMEGA256A3U, DEV_ATXMEGA256A3U,
    DEV_ATSAM3X8C,     DEV_ATSAM3X8C,     DEV_ATSAM3X8C,     DEV_ATXMEGA256A3U, DEV_ATSAM3X8C,
    DEV_ATSAM3X8C,     DEV_ATSAM3X8C,     DEV_ATSAM3X8C,     DEV_ATSAM3X8C,
};

// Vendor names indexed by vendor id.
inline constexpr const char* zorv_vendor_id_text[] = {"UNKNOWN_VENDOR", "Vennaros", "Pemblethorn"};

// One upgradable hardware type with the name and the firmware-file prefix
// (ending with "_v") its files carry.
struct QivUnit {
    std::string name;
    std::string firmwarePrefix;
    uint16_t hwType{0};
};

// Names, firmware-file prefixes and USB facts of the maker's hardware types.
class VennarosNamingManager {
public:
    VennarosNamingManager() = delete;

    // busCompAlias only concerns type 12; some names are never upper-cased.
    static std::string getUnitName(uint16_t hwType, bool busCompAlias, bool upperCase);
    static std::string getUnitFirmwarePrefix(uint16_t hwType);
    // Prefix of the programmable-logic image; empty for types without one.
    static std::string getUnitConditionalFirmwarePrefix(uint16_t hwType);
    static std::vector<uint16_t> getUpgradableHWTypes();
    // The upgradable types in the order of getUpgradableHWTypes().
    static std::vector<QivUnit> getUpgradableUnits();
    // The hardware type a name given on the firmware tool's command line
    // stands for (letter case ignored); 0 for an unknown name.
    static uint16_t getHWType(std::string name);
    // Product-name prefixes of the type's USB bootloader, in the order they
    // are tried; empty for types without one. hwVersion is not used.
    static std::vector<std::string> getBootloaderId(uint16_t hwType, uint16_t hwVersion);
    static std::vector<uint16_t> getTrueControllers();
    static std::vector<std::string> getUSBTypes();
    static void getUSBMaxRecvQueueSizes(const std::string& productName, uint32_t& sendMax,
                                        uint32_t& receiveMax, uint32_t& sendAudioMax);
};
