/*
 * Answers questions about the maker's hardware types from constant tables: display names,
 * firmware-file prefixes, bootloader names and USB buffer sizes. The hardware type is the index
 * that ties the header's arrays and kFileStem together, so a new type has to be entered at the
 * same position in each of them and in the switch and lists here that concern it. Nothing is
 * stored between calls, so the methods can be called in any order. getUpgradableUnits() combines
 * the type list with the name and prefix lookups.
 */
#include "core/VennarosNamingManager.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr const char* kNotFound = "UNKNOWN_NOT_FOUND";

// Start of the firmware file names; nullptr means the unit's name.
constexpr std::array<const char*, VENNAROS_HW_TYPE_COUNT> kFileStem = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "_lunth_adat", nullptr, nullptr, "vxulvex", "vxobrel_compressor", nullptr, nullptr, nullptr,
    "vxsiltra_eq", nullptr, nullptr, "vxsiltra_comp", "vxmirr_box", nullptr, nullptr, nullptr,
};

// Types whose table name has a fixed mixed-case spelling, such as vxSiltraEQ; getUnitName()
// returns them unchanged even when upper case is asked for.
bool keepsCase(uint16_t hwType) {
    return hwType == 11 || hwType == 12 || hwType == 16 || hwType == 19 || hwType == 20;
}

}  // namespace

std::string VennarosNamingManager::getUnitName(uint16_t hwType, bool busCompAlias, bool upperCase) {
    // The alias is tested first and returned as it stands, so upperCase has no effect on it.
    if (busCompAlias && hwType == 12) {
        return "vxobrel_comp";
    }
    // Bounds check before the table is indexed: types 0 to 23 are valid, and type 0 yields the
    // table's own "UNKNOWN" instead of this text.
    if (hwType >= VENNAROS_HW_TYPE_COUNT) {
        return kNotFound;
    }
    std::string name = vennaros_hw_name[hwType];
    if (upperCase && !keepsCase(hwType)) {
        for (char& c : name) {
            // Only ASCII letters change, whatever the locale: type 3 gives "_ORVEL", and the
            // underscore stays.
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

std::string VennarosNamingManager::getUnitFirmwarePrefix(uint16_t hwType) {
    if (hwType >= VENNAROS_HW_TYPE_COUNT) {
        // The marker comes back without "_v", so it does not have the form of a real prefix.
        return kNotFound;
    }
    // A stem overrides the unit's name where the files are spelled differently: type 11 gives
    // "vxulvex_v" although the name is "vxULVEX", while type 3 has no stem and gives "_orvel_v".
    const char* stem = kFileStem[hwType] ? kFileStem[hwType] : vennaros_hw_name[hwType];
    return std::string(stem) + "_v";
}

std::string VennarosNamingManager::getUnitConditionalFirmwarePrefix(uint16_t hwType) {
    if (hwType == 8 || hwType == 10) {
        // Built from the unit's name and not from kFileStem, so type 8 gives "_lunth_fpga_v" here
        // but "_lunth_adat_v" for its firmware.
        return getUnitName(hwType, false, false) + "_fpga_v";
    }
    return "";
}

std::vector<uint16_t> VennarosNamingManager::getUpgradableHWTypes() {
    // The order carries through to getUpgradableUnits(). The same sixteen types have a bootloader
    // entry in getBootloaderId(), so the two need to be kept in step.
    return {3, 5, 2, 9, 8, 13, 14, 18, 1, 11, 12, 15, 16, 19, 17, 20};
}

std::vector<QivUnit> VennarosNamingManager::getUpgradableUnits() {
    std::vector<QivUnit> units;
    for (const uint16_t type : getUpgradableHWTypes()) {
        units.push_back({getUnitName(type, false, false), getUnitFirmwarePrefix(type), type});
    }
    return units;
}

std::vector<std::string> VennarosNamingManager::getBootloaderId(uint16_t hwType, uint16_t) {
    switch (hwType) {
        case 1: return {"_vardo"};
        case 2:
        case 5:
        case 8:
        case 9:
        case 13:
        case 14:
        case 18: return {"_bootloader_atxmega256a3u"};
        // Type 3 has two possible names; its own one comes first, ahead of the one it shares with
        // other types.
        case 3: return {"_orvel_bootloader_atxmega256a3u", "_bootloader_atxmega256a3u"};
        case 11: return {"vxUlvex"};
        case 12: return {"vxObrelComp"};
        case 15: return {"vx61"};
        case 16: return {"vxSiltraEQ"};
        case 17: return {"vx68"};
        case 19: return {"vxSiltraComp"};
        case 20: return {"vxMirrBox"};
        default: return {};
    }
}

uint16_t VennarosNamingManager::getHWType(std::string name) {
    // Searched in this order; the first name that matches gives the type.
    static const struct {
        uint16_t hwType;
        std::vector<const char*> names;
    } kNames[] = {
        {3, {"_orvel", "orvel"}},
        {5, {"_pesk", "pesk"}},
        {2, {"_selmic", "selmic"}},
        {9, {"_drovan", "drovan"}},
        {1, {"_vardo", "vardo"}},
        {21, {"_vardoUSB", "vardoUSB"}},
        {22, {"_vardoDANTE", "vardoDANTE"}},
        {23, {"_vardoADAT", "vardoADAT"}},
        {8, {"_lunth_adat", "lunth_adat"}},
        {11, {"rulvex", "ulvex"}},
        {20, {"rmirrbox", "mirrbox"}},
        {12, {"vxObrel Compressor", "vxobrel_compressor", "vxobrelcompressor", "vxobrelcomp", "vxobrel_comp"}},
        {16, {"vxSiltraEQ", "vxsiltraeq", "vxsiltra_eq"}},
        {19, {"vxSiltraComp", "vxsiltracomp", "vxsiltra_comp"}},
        {13, {"_yeln", "yeln"}},
        {14, {"_trisk", "trisk"}},
        {15, {"vx61"}},
        {17, {"vx68"}},
        {18, {"_bemmo", "bemmo"}},
    };
    auto lower = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    // Both sides are lowered before comparing, so the table may keep its mixed-case spellings.
    name = lower(std::move(name));
    for (const auto& entry : kNames) {
        for (const char* candidate : entry.names) {
            // Whole names are compared, not prefixes: "vardoUSB" passes over the "vardo" entry and
            // gives 21.
            if (lower(candidate) == name) return entry.hwType;
        }
    }
    return 0;
}

std::vector<uint16_t> VennarosNamingManager::getTrueControllers() { return {1, 21, 22, 23}; }

std::vector<std::string> VennarosNamingManager::getUSBTypes() {
    return {"_orvel",      "_vardo",     "_pesk",   "_selmic", "_drovan",     "_lunth_adat",
            "vxUlvex",     "vxObrelComp", "_yeln",  "_trisk",  "vx61",        "vxSiltraEQ",
            "_bemmo",      "vx68",       "vxSiltraComp", "_vardoUSB", "vxMirrBox"};
}

void VennarosNamingManager::getUSBMaxRecvQueueSizes(const std::string& productName,
                                                    uint32_t& sendMax, uint32_t& receiveMax,
                                                    uint32_t& sendAudioMax) {
    // Units with the larger USB buffers; the rest take the small ones.
    static constexpr std::array<const char*, 8> kLargeBuffers = {
        "_vardo", "vxUlvex", "vxObrelComp", "vx61", "vxSiltraEQ", "vx68", "vxSiltraComp", "vxMirrBox"};
    // The product name has to match exactly, letter case included, unlike the lookup in
    // getHWType().
    const bool large = std::any_of(kLargeBuffers.begin(), kLargeBuffers.end(),
                                   [&](const char* name) { return productName == name; });
    if (large) {
        sendMax = 1300;
        receiveMax = 1300;
        sendAudioMax = 1300;
    } else {
        sendMax = 128;
        receiveMax = 256;
        sendAudioMax = 528;
    }
}
