#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Qiv {

// Splitting and replacing in strings.
class StringHelper {
public:
    // Pieces between delimiters; empty inner or leading pieces are kept, a
    // delimiter at the very end adds no empty piece, an empty text gives none.
    static std::vector<std::string> split(const std::string& text, char delimiter);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiter);

    // Replaces every occurrence, searching again from the start after each one.
    static void replaceAll(std::string& text, const std::string& from, const std::string& to);

    // The leading decimal number of text as atoi reads it (blanks, a sign,
    // digits; 0 when there are none); none when it is outside the 32-bit range.
    static std::optional<int32_t> leadingNumber(const std::string& text);
};

}  // namespace Qiv
