// The deployment tool's command line: words separated by NUL bytes, as the
// program receives them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/file/DeploymentConfig.h"
#include "deploytool/InputParser.h"
#include "deploytool/QivDeployEntry.h"
#include "deploytool/QivDeployHelper.h"

namespace {

const char* const kOptions[] = {"--help",       "-h",           "--hidden",        "--create",
                                "--firmware",   "--input-dir",  "--output-dir",    "--output-xml",
                                "--forced",     "--deploy-config", "--deploy-bin", "--input",
                                "--vendor",     "--refresh-network-settings", "--conditional-firmware"};

// Traps instead of using assert, so the checks stay active in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        // A NUL ends a word even when nothing precedes it, so "a", NUL, NUL, "b" gives three
        // words, the middle one empty.
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    // Bytes after the last NUL form the final word. Input that ends in NUL gets no extra empty
    // word.
    if (!word.empty()) words.push_back(word);

    const Qiv::InputParser parser(words);
    for (const char* option : kOptions) {
        const std::string value = parser.getCmdOption(option);
        const std::vector<std::string> values = parser.getCmdOptionList(option);
        // An empty value proves nothing, as the option may be absent or have no value. With a
        // value, the option must be reported as present, and the list must start with that same
        // value, also when the option is repeated.
        if (!value.empty()) {
            check(parser.cmdOptionExists(option));
            check(!values.empty() && values.front() == value);
        }
    }

    for (const std::string& w : words) {
        const std::string folder = Qiv::QivDeployEntry::withSeparator(w);
        check(folder.compare(0, w.size(), w) == 0 && folder.size() <= w.size() + 1);
        // A slash takes precedence over a backslash, so a word containing both must end in a
        // slash. For example, "a/b" must become "a/b/", while "ab" has no separator to copy and
        // must come back unchanged.
        if (w.find('/') != std::string::npos) {
            check(folder.back() == '/');
        } else if (w.find('\\') != std::string::npos) {
            check(folder.back() == '\\');
        } else {
            check(folder == w);
        }

        // Both outputs are fresh for each word, so a path left by an earlier word cannot satisfy
        // the check. Whatever the parse result, the path must be empty or a piece of the word.
        uint16_t hwType = 0;
        std::string path;
        Qiv::QivDeployHelper::parseConditional(w, hwType, path);
        check(path.empty() || w.find(path) != std::string::npos);

        // A name the folder rule accepts never climbs out either.
        if (Qiv::DeploymentConfig::isFolderName(w)) check(Qiv::DeploymentConfig::staysInside(w));
    }
    return 0;
}
