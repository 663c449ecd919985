#include "utilities/StringHelper.h"

#include <sstream>

namespace Qiv {

std::vector<std::string> StringHelper::split(const std::string& text, char delimiter) {
    std::vector<std::string> tokens;
    std::istringstream stream(text);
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
        start = found + delimiter.size();
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

void StringHelper::replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    if (to.find(from) != std::string::npos) {
        // Rescanning from the start would never end: one pass from left to right.
        for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
            text.replace(pos, from.size(), to);
        }
        return;
    }
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) {
        text.replace(pos, from.size(), to);
    }
}

bool StringHelper::startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace Qiv
