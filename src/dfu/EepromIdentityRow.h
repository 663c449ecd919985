#pragma once

#include <cstdint>

namespace Qiv {

// The identity a unit keeps in EEPROM at 0x70..0x7F: row 7 of an EEPROM read
// in rows of 16 bytes. Multi-byte fields are little-endian.
struct EepromIdentityRow {
    static constexpr uint32_t ROW = 7;
    static constexpr uint32_t ID_NOT_SET = 0xFFFFFFFF;

    uint16_t vendor = 0;
    uint32_t elementId = ID_NOT_SET;
    uint16_t hwType = 0;     // 0xFFFF (not set) reads as 0
    uint16_t hwVersion = 0;  // 0xFFFF (not set) reads as 0
    uint8_t memoryMapping = 0;
    uint8_t mcuType = 0xFF;  // 0xFF: none

    static EepromIdentityRow parse(const uint8_t* row) {
        EepromIdentityRow id;
        id.vendor = get16(row + 1);
        id.elementId = static_cast<uint32_t>(row[6]) | static_cast<uint32_t>(row[7]) << 8 |
                       static_cast<uint32_t>(row[8]) << 16 | static_cast<uint32_t>(row[9]) << 24;
        id.hwType = notSetAsZero(get16(row + 10));
        id.hwVersion = notSetAsZero(get16(row + 12));
        id.memoryMapping = row[14];
        id.mcuType = row[15];
        return id;
    }

    // Writes the four identity fields into the row; its other bytes stay.
    static void patch(uint8_t* row, uint16_t vendor, uint32_t elementId, uint16_t hwType, uint16_t hwVersion) {
        put16(row + 1, vendor);
        for (int i = 0; i < 4; ++i) row[6 + i] = static_cast<uint8_t>(elementId >> (8 * i));
        put16(row + 10, hwType);
        put16(row + 12, hwVersion);
    }

private:
    static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static void put16(uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
    static uint16_t notSetAsZero(uint16_t v) { return v == 0xFFFF ? 0 : v; }
};

}  // namespace Qiv
