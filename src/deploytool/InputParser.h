#pragma once

#include <string>
#include <vector>

namespace Qiv {

// Command-line words after the program name. Options match whole words only:
// "--input=x" is one word that names no option.
class InputParser {
public:
    InputParser(int& argc, char** argv);
    explicit InputParser(std::vector<std::string> tokens);

    // The word after the first one equal to option; empty when there is none
    // or the option is the last word. The value is taken as it is, even when
    // it looks like an option.
    std::string getCmdOption(const std::string& option) const;

    // The word after every occurrence of option that is not the last word.
    std::vector<std::string> getCmdOptionList(const std::string& option) const;

    // True when some word equals option.
    bool cmdOptionExists(const std::string& option) const;

private:
    std::vector<std::string> tokens;
};

}  // namespace Qiv
