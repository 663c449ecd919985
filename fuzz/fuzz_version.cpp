#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ZorvVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Qiv::ZorvVersion version;
    if (Qiv::VersionKeeper::convertVersion(text, version)) {
        // A parsed version prints back into a form that parses to itself.
        Qiv::ZorvVersion again;
        if (!Qiv::VersionKeeper::convertVersion(version.toFileSufixString(), again) ||
            again != version) {
            __builtin_trap();
        }
    }
    return 0;
}
