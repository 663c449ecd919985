/*
 * Pins the static lookups that turn a numeric hardware type or a USB product string into names,
 * firmware file prefixes, upgrade lists, bootloader product strings and transfer sizes. The tests
 * walk local tables of literal expectations and stream the key into the failure message, so a
 * wrong entry shows up as its own row. No fixture or mutable state is shared, so the tests can run
 * in any order. The upgradable list is the common thread: one test fixes its order and another
 * expects the full unit records in that same order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/VennarosNamingManager.h"

namespace {

using VNM = VennarosNamingManager;

// The upper flag is not a plain upper-casing: type 1 turns from _vardo into _VARDO, but type 16
// stays vxSiltraEQ. With alias set, type 12 gives vxobrel_comp whatever upper says, while type 11
// keeps vxULVEX.
TEST(VennarosNamingManager, UnitNames) {
    struct Case {
        uint16_t type;
        bool alias;
        bool upper;
        const char* name;
    } const cases[] = {
        {0, false, true, "UNKNOWN"},
        {24, false, false, "UNKNOWN_NOT_FOUND"},
        {0xFFFF, false, true, "UNKNOWN_NOT_FOUND"},
        {1, false, true, "_VARDO"},
        {1, false, false, "_vardo"},
        {15, false, true, "VX61"},
        {21, false, true, "_VARDO USB"},
        {10, false, true, "_LUNTH_MADI"},
        {12, false, true, "vxOBRELCOMP"},
        {16, false, true, "vxSiltraEQ"},
        {19, false, true, "vxSiltraComp"},
        {20, false, true, "vxMirrBox"},
        {11, false, true, "vxULVEX"},
        {12, true, true, "vxobrel_comp"},
        {12, true, false, "vxobrel_comp"},
        {11, true, false, "vxULVEX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VNM::getUnitName(c.type, c.alias, c.upper), c.name)
            << "type " << c.type << " alias " << c.alias << " upper " << c.upper;
    }
}

// A prefix can't be derived from the unit name: type 12 is vxOBRELCOMP by name but
// vxobrel_compressor_v on disk. Type 0 still gets the _v ending, whereas type 24, which has no
// entry, returns the bare marker text. Of the types listed, just 8 and 10 have a second,
// conditional prefix; the others give an empty string.
TEST(VennarosNamingManager, FirmwarePrefixes) {
    struct Case {
        uint16_t type;
        const char* prefix;
        const char* conditional;
    } const cases[] = {
        {0, "UNKNOWN_v", ""},
        {1, "_vardo_v", ""},
        {8, "_lunth_adat_v", "_lunth_fpga_v"},
        {9, "_drovan_v", ""},
        {10, "_lunth_madi_v", "_lunth_madi_fpga_v"},
        {11, "vxulvex_v", ""},
        {12, "vxobrel_compressor_v", ""},
        {16, "vxsiltra_eq_v", ""},
        {19, "vxsiltra_comp_v", ""},
        {20, "vxmirr_box_v", ""},
        {21, "_VARDO USB_v", ""},
        {24, "UNKNOWN_NOT_FOUND", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VNM::getUnitFirmwarePrefix(c.type), c.prefix) << "type " << c.type;
        EXPECT_EQ(VNM::getUnitConditionalFirmwarePrefix(c.type), c.conditional) << "type " << c.type;
    }
}

TEST(VennarosNamingManager, TypeLists) {
    const std::vector<uint16_t> upgradable = VNM::getUpgradableHWTypes();
    // Comparing vectors checks the order as well as the members, and the order is not numeric.
    EXPECT_EQ(upgradable,
              (std::vector<uint16_t>{3, 5, 2, 9, 8, 13, 14, 18, 1, 11, 12, 15, 16, 19, 17, 20}));
    for (uint16_t type : upgradable) {
        // Upgradable units have a known processor and a file prefix without blanks.
        EXPECT_NE(vennaros_hw_dev[type], DEV_UNKNOWN) << type;
        // Type 21 shows what this guards against: its prefix is "_VARDO USB_v", with a blank, and
        // it is a true controller but not in the upgradable list.
        EXPECT_EQ(VNM::getUnitFirmwarePrefix(type).find(' '), std::string::npos) << type;
    }
    EXPECT_EQ(VNM::getTrueControllers(), (std::vector<uint16_t>{1, 21, 22, 23}));

    const std::vector<std::string> usb = VNM::getUSBTypes();
    // Stops the test on a wrong size, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(usb.size(), 17u);
    EXPECT_EQ(usb.front(), "_orvel");
    EXPECT_EQ(usb.back(), "vxMirrBox");
    // A set drops duplicates, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(usb.begin(), usb.end()).size(), usb.size());
}

// The rows follow the order of getUpgradableHWTypes(), so reordering that list means reordering
// them too. The names are the forms without upper-casing, for example vx61 and not VX61.
TEST(VennarosNamingManager, UpgradableUnitsNameTheirFiles) {
    struct Row {
        uint16_t type;
        const char* name;
        const char* prefix;
    } const rows[] = {
        {3, "_orvel", "_orvel_v"},
        {5, "_pesk", "_pesk_v"},
        {2, "_selmic", "_selmic_v"},
        {9, "_drovan", "_drovan_v"},
        {8, "_lunth", "_lunth_adat_v"},
        {13, "_yeln", "_yeln_v"},
        {14, "_trisk", "_trisk_v"},
        {18, "_bemmo", "_bemmo_v"},
        {1, "_vardo", "_vardo_v"},
        {11, "vxULVEX", "vxulvex_v"},
        {12, "vxOBRELCOMP", "vxobrel_compressor_v"},
        {15, "vx61", "vx61_v"},
        {16, "vxSiltraEQ", "vxsiltra_eq_v"},
        {19, "vxSiltraComp", "vxsiltra_comp_v"},
        {17, "vx68", "vx68_v"},
        {20, "vxMirrBox", "vxmirr_box_v"},
    };
    const std::vector<QivUnit> units = VNM::getUpgradableUnits();
    // The loop indexes rows by the position in units, so a size mismatch has to end the test
    // first.
    ASSERT_EQ(units.size(), std::size(rows));
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].hwType, rows[i].type) << i;
        EXPECT_EQ(units[i].name, rows[i].name) << i;
        EXPECT_EQ(units[i].firmwarePrefix, rows[i].prefix) << i;
    }
}

TEST(VennarosNamingManager, BootloaderProductPrefixes) {
    using List = std::vector<std::string>;
    // Seven types share this one string and type 3 lists it second, so the string alone does not
    // identify a unit.
    const List xmega{"_bootloader_atxmega256a3u"};
    const std::vector<std::pair<uint16_t, List>> cases = {
        {1, {"_vardo"}},       {2, xmega},  {5, xmega},  {8, xmega},  {9, xmega}, {13, xmega}, {14, xmega}, {18, xmega},
        {3, {"_orvel_bootloader_atxmega256a3u", "_bootloader_atxmega256a3u"}},
        {11, {"vxUlvex"}},     {12, {"vxObrelComp"}},    {15, {"vx61"}},          {16, {"vxSiltraEQ"}},
        {17, {"vx68"}},        {19, {"vxSiltraComp"}},   {20, {"vxMirrBox"}},
        {0, {}},  {4, {}},  {6, {}},  {7, {}},  {10, {}},  {21, {}},  {22, {}},  {23, {}},  {0xFFFF, {}},
    };
    for (const auto& [type, prefixes] : cases) {
        EXPECT_EQ(VNM::getBootloaderId(type, 1), prefixes) << type;
        EXPECT_EQ(VNM::getBootloaderId(type, 7), prefixes) << type << ": the hardware version plays no part";
    }
}

// The product must match exactly, case and blanks included: vxUlvex gets 1300 for all three sizes,
// while vxULVEX and "vx61 " with its trailing blank fall back to 128, 256 and 528. An empty
// product takes the fallback as well.
TEST(VennarosNamingManager, UsbTransferSizes) {
    struct Case {
        const char* product;
        uint32_t send, receive, audio;
    } const cases[] = {
        {"vxUlvex", 1300, 1300, 1300},   {"_vardo", 1300, 1300, 1300},
        {"vxMirrBox", 1300, 1300, 1300}, {"vxULVEX", 128, 256, 528},
        {"_vardoUSB", 128, 256, 528},    {"", 128, 256, 528},
        {"_orvel", 128, 256, 528},       {"vx61 ", 128, 256, 528},
    };
    for (const auto& c : cases) {
        // No expected size is 0, so an output the call leaves unwritten fails the comparison.
        uint32_t send = 0, receive = 0, audio = 0;
        VNM::getUSBMaxRecvQueueSizes(c.product, send, receive, audio);
        EXPECT_EQ(send, c.send) << c.product;
        EXPECT_EQ(receive, c.receive) << c.product;
        EXPECT_EQ(audio, c.audio) << c.product;
    }
}

}  // namespace
