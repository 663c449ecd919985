/*
 * Helpers that turn readable hex into bytes, bytes into one canonical hex text, and bytes into
 * Intel HEX records. Passing expected text through hexBytes and hexText removes the grouping bars,
 * so it can be compared as a string.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace QivTest {

// "01 31 06 00 | ..." to bytes; "|" only groups.
inline std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    // Tokens are split at whitespace, so a bar needs spaces around it; std::stoul throws on a
    // token that does not start as a number.
    for (std::string token; in >> token;) {
        if (token != "|") out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

inline std::string hexText(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast a uint8_t would be written as a character.
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(bytes[i]);
    }
    return out.str();
}

// Bytes from an address as Intel HEX: data records of 16 bytes (within the
// first 64 KiB), then the end record.
inline std::string intelHex(uint16_t address, const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    out << std::uppercase << std::hex << std::setfill('0');
    auto record = [&](uint16_t at, uint8_t type, const uint8_t* data, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n) + (at >> 8) + (at & 0xFF) + type;
        out << ':' << std::setw(2) << n << std::setw(4) << at << std::setw(2) << static_cast<unsigned>(type);
        for (std::size_t i = 0; i < n; ++i) {
            out << std::setw(2) << static_cast<unsigned>(data[i]);
            sum += data[i];
        }
        // The checksum brings the record's byte sum to 0 modulo 256: the end record sums to 1 and
        // gets FF. The outer mask turns 0x100 into 00.
        out << std::setw(2) << ((0x100 - (sum & 0xFF)) & 0xFF) << "\r\n";
    };
    // The last record may be shorter: 20 bytes give records of 16 and 4.
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        record(static_cast<uint16_t>(address + at), 0, bytes.data() + at, std::min<std::size_t>(16, bytes.size() - at));
    }
    record(0, 1, nullptr, 0);
    return out.str();
}

}  // namespace QivTest
