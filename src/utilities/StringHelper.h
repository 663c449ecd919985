#pragma once

#include <ios>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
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

    // Fixed notation with exactly `precision` digits after the point, without
    // locale grouping: toString(-17.5, 3) is "-17.500".
    template <typename T>
    static std::string toString(T value, int precision) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << std::fixed;
        out.precision(precision);
        out << value;
        return out.str();
    }

    // Text from outside (a unit, a device) made safe to log: control
    // characters become \n, \r, \t or \xNN and a backslash becomes two, so
    // the text can neither end a log line nor forge the start of another.
    static std::string escapeControl(std::string_view text);
};

}  // namespace Qiv
