/*
 * Stores part of the input as a table file, reads it back through VariableConfigManager with a
 * delimiter taken from the same input, and writes the rows out again. The rows are checked in
 * between for shape, not for content. A new manager serves each input, while the scratch file is
 * reused and overwritten.
 */
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "utilities/VariableConfigManager.h"

namespace {

char scratchFolder[] = "/tmp/fuzz_vcm_XXXXXX";

void removeScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(scratchFolder, ec);
}

std::string scratchFile() {
    // The static initialiser creates the folder on the first call only.
    static const bool made = [] {
        if (::mkdtemp(scratchFolder) == nullptr) std::abort();
        std::atexit(removeScratchFolder);
        return true;
    }();
    (void)made;
    return std::string(scratchFolder) + "/table.config";
}

}  // namespace

// First byte: delimiter length (0 to 3); then the delimiter; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Limited by what is left: a first byte of 7 asks for 3 bytes, but an input of 3 bytes gives 2
    // and an empty file.
    const std::size_t delimiterSize = std::min<std::size_t>(data[0] % 4, size - 1);
    const std::string delimiter(reinterpret_cast<const char*>(data + 1), delimiterSize);
    const std::string content(reinterpret_cast<const char*>(data + 1 + delimiterSize),
                              size - 1 - delimiterSize);

    const std::string path = scratchFile();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);

    Qiv::VariableConfigManager manager;
    if (!manager.initialize(path, delimiter)) std::abort();
    const auto rows = manager.getContent();
    for (const auto& row : rows) {
        if (row.empty()) __builtin_trap();  // a non-empty line always gives a field
        for (const auto& field : row) {
            if (field.find('\n') != std::string::npos) __builtin_trap();
        }
    }
    // Rows that were read must also be writable, even when there are none.
    if (!manager.write(rows)) std::abort();
    return 0;
}
