#include <cstddef>
#include <cstdint>
#include <string>

#include "connectors/ConnectionManager.h"

// The black and white id lists come from the configuration files.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t upper = 0;
    uint32_t lower = 0;
    const auto ids = Qiv::ConnectionManager::getIDsFromStrings(text, upper, lower);
    // Never more ids than tokens.
    size_t commas = 0;
    for (char c : text) commas += c == ',';
    if (ids.size() > commas + 1) {
        __builtin_trap();
    }
    return 0;
}
