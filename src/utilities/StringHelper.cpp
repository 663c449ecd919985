/*
 * Cuts text at delimiters, substitutes substrings and spells out control characters, in functions
 * that keep no state and do not call one another.
 */
#include "utilities/StringHelper.h"

#include <sstream>

namespace Qiv {

std::vector<std::string> StringHelper::split(const std::string& text, char delimiter) {
    std::vector<std::string> tokens;
    std::istringstream stream(text);
    // The stream is already at its end after a closing delimiter, so "a,,b," split at ',' gives
    // "a", "" and "b".
    for (std::string piece; std::getline(stream, piece, delimiter);) {
        tokens.push_back(piece);
    }
    return tokens;
}

std::vector<std::string> StringHelper::split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> tokens;
    if (delimiter.empty()) {
        // Nothing to split at; callers never ask for this.
        if (!text.empty()) tokens.push_back(text);
        return tokens;
    }
    std::string::size_type start = 0;
    for (;;) {
        const auto found = text.find(delimiter, start);
        if (found == std::string::npos) break;
        tokens.push_back(text.substr(start, found - start));
        // Skips the whole delimiter, so matches never overlap: ":::" split at "::" gives "" and
        // then ":".
        start = found + delimiter.size();
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

void StringHelper::replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // When the replacement contains the searched text, the search must resume behind what was just
    // inserted: "a" to "aa" turns "aba" into "aabaa".
    if (to.find(from) != std::string::npos) {
        // Rescanning from the start would never end: one pass from left to right.
        for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
            text.replace(pos, from.size(), to);
        }
        return;
    }
    // Starting over also catches matches that a replacement creates: removing "ab" from "aabb"
    // leaves "ab", which is then removed too.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) {
        text.replace(pos, from.size(), to);
    }
}

std::string StringHelper::escapeControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // 0x20; as unsigned values they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    // High four bits first, then the low four, so 0x1B becomes \x1b.
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace Qiv
