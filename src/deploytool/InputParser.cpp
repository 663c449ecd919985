/*
 * Keeps the command line, without the program name, as a list of words and answers option queries
 * by searching it; a value is simply the word after the option, even when that word is another
 * option.
 */
#include "deploytool/InputParser.h"

#include <algorithm>
#include <utility>

namespace Qiv {

InputParser::InputParser(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

InputParser::InputParser(std::vector<std::string> words) : tokens(std::move(words)) {}

std::string InputParser::getCmdOption(const std::string& option) const {
    const auto found = std::find(tokens.begin(), tokens.end(), option);
    if (found == tokens.end() || std::next(found) == tokens.end()) return std::string();
    return *std::next(found);
}

std::vector<std::string> InputParser::getCmdOptionList(const std::string& option) const {
    std::vector<std::string> values;
    // For "-f a -f b" the list is a and b; an option in last place has no value and adds nothing.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == option) values.push_back(tokens[i + 1]);
    }
    return values;
}

bool InputParser::cmdOptionExists(const std::string& option) const {
    return std::find(tokens.begin(), tokens.end(), option) != tokens.end();
}

}  // namespace Qiv
