// The firmware tool's command line: words separated by NUL bytes, as the
// program receives them after its name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/VennarosNamingManager.h"
#include "helpers/QivSWIOHelper.h"
#include "swmanager/QivSWManagerArgParser.h"

namespace {

using Parser = Qiv::QivSWManagerArgParser;

// Traps directly instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Files named on the command line are opened: only plain names, found in a
// scratch folder of our own, so that no input reaches a device or a pipe.
bool safeWord(const std::string& word) {
    // The options are looked for anywhere in the word, not just at its start. Words without them
    // name no file here and pass.
    if (word.find("--config=") == std::string::npos && word.find("--file=") == std::string::npos) return true;
    // The value starts after the first equals sign, even if that comes before the option:
    // "x=--file=/dev/null" gives "--file=/dev/null", which the slash then rules out.
    const std::string value = word.substr(word.find('=') + 1);
    for (const char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '=';
        if (!plain) return false;
    }
    // With slashes already refused, a name such as "fw.hex" stays in the current folder. Two dots
    // in a row are refused as well.
    return value.find("..") == std::string::npos;
}

char scratch[] = "/tmp/fuzz_swmanager_XXXXXX";

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser prints its usage on every refusal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    // The working folder becomes the scratch folder, so the relative names below and those in the
    // input resolve there.
    if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) std::abort();
    std::atexit(removeScratch);
    // The path is set before the id is written, so that the id file lands in the scratch folder.
    Qiv::QivSWIOHelper::GetInstance()->path = "id";
    Qiv::QivSWIOHelper::GetInstance()->writeIDToFile(33);
    // Two small files that an input can name, as in "--file=fw.hex" or "--config=blank".
    std::ofstream("fw.hex") << ":00000001FF\n";
    std::ofstream("blank") << " \n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            // Each NUL ends a word, even an empty one: "a", NUL, NUL, "b" gives three words, the
            // middle one empty.
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty()) words.push_back(word);
    for (const std::string& w : words) {
        if (!safeWord(w)) return 0;
    }

    // The helper is a single shared object, so a path left by an earlier input is cleared before
    // parsing.
    Qiv::QivSWIOHelper::GetInstance()->path.clear();
    std::vector<const char*> argv{"qiv_sw_manager"};
    // These pointers refer into words, which must stay unchanged while argv is in use.
    for (const std::string& w : words) argv.push_back(w.c_str());
    Parser parser;
    const bool accepted = parser.parse(static_cast<int>(argv.size()), argv.data());

    Parser::OPERATION op{};
    bool forced = false;
    Qiv::ILoggerLevel::Level level{};
    uint16_t hwType = 0;
    std::string hwText;
    uint16_t hwVersion = 0;
    std::string file;
    uint32_t id = 0;
    uint32_t newId = 0;
    // The results are fetched after a refusal too, so the level and hardware version must be in
    // range either way.
    parser.getData(op, forced, level, hwType, hwText, hwVersion, file, id, newId);
    check(level >= 0 && level <= 6);
    check(hwVersion != 0);
    if (accepted) {
        // An accepted command line may still report UNKNOWN, but never USAGE.
        check(op != Parser::USAGE && op >= Parser::UNKNOWN && op <= Parser::SET_PARAM);
        if (op == Parser::UPGRADE || op == Parser::UPGRADE_BOOT || op == Parser::UPGRADE_MINOR) {
            check(!file.empty() && hwType != 0);
        }
        if (op == Parser::INIT) check(parser.getConnectionType() != Qiv::QivSWInterface::NONE);
        if (op == Parser::HW_CONFIG || op == Parser::SET_PARAM) {
            check(id != Parser::kNoId && !parser.getParameters().empty());
        }
        if (op == Parser::CHANGE_ID) check(id != Parser::kNoId);
    }

    for (const std::string& w : words) {
        const uint16_t named = VennarosNamingManager::getHWType(w);
        // Zero is allowed for any word; a word that names a hardware type must give 1 to 23.
        check(named == 0 || (named >= 1 && named <= 23));
        uint32_t index = 0;
        uint32_t value = 0;
        (void)Parser::parseParam(w, index, value);
    }
    return 0;
}
