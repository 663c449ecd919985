/*
 * Formats versions as text and reads them back from firmware file names. setFromFile() chains the
 * two parsing steps: getStringVersionFromFile() cuts the version text out of the name, and
 * setFromString() splits it and converts the parts with fieldValue(). The fields are assigned only
 * after every check has passed, so a failed parse leaves the object as it was.
 */
#include "core/ZorvVersion.h"

#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

namespace Qiv {

std::string ZorvVersion::toString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string ZorvVersion::toFileSufixString() const {
    return std::to_string(major) + "-" + std::to_string(minor) + "-" + std::to_string(build);
}

std::string ZorvVersion::toMainFileSufixString() const {
    return std::to_string(major) + "-" + std::to_string(minor);
}

namespace {

// Leading blanks, an optional sign, then digits up to the first other
// character; no digits give 0. Kept to 16 bits, so it wraps as the field
// would (65537 gives 1, -1 gives 65535) and never overflows.
uint16_t fieldValue(const std::string& field) {
    std::size_t at = 0;
    while (at < field.size() && std::isspace(static_cast<unsigned char>(field[at]))) ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
    uint32_t value = 0;
    while (at < field.size() && std::isdigit(static_cast<unsigned char>(field[at]))) {
        // Unsigned arithmetic wraps modulo 2^32, which leaves the low 16 bits correct however many
        // digits follow.
        value = value * 10 + static_cast<uint32_t>(field[at++] - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value);
}

}  // namespace

bool ZorvVersion::getStringVersionFromFile(std::string fileName, std::string& text) {
    if (fileName.size() < 2) return false;
    // The last marker counts because a unit name may contain one too: "_vardo_v1-2-3.bin" yields
    // "1-2-3".
    const std::size_t marker = fileName.rfind("_v");
    if (marker == std::string::npos) return false;
    const std::string tail = fileName.substr(marker + 2);
    if (tail.empty()) return false;
    const std::size_t dot = tail.rfind('.');
    if (dot == std::string::npos) return false;
    text = tail.substr(0, dot);
    return true;
}

bool ZorvVersion::setFromString(std::string text, char separator) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    // An empty field in the middle is kept and reads as 0, but a trailing separator adds none:
    // "1-2-" has two fields and is refused.
    for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
    if (fields.size() < 3) return false;
    const std::size_t n = fields.size();
    // Counting from the end ignores extra leading fields: "7-1-2-3" gives 1, 2, 3.
    major = fieldValue(fields[n - 3]);
    minor = fieldValue(fields[n - 2]);
    build = fieldValue(fields[n - 1]);
    return true;
}

bool ZorvVersion::setFromFile(std::string fileName, char separator) {
    std::string text;
    return getStringVersionFromFile(std::move(fileName), text) && setFromString(text, separator);
}

}  // namespace Qiv
