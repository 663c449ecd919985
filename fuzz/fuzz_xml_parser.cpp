// Configuration files are outside input: load, look up, rewrite and remove on
// whatever a file holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/file/XMLParser.h"

namespace {

// Constructed before scratchFile() registers removeScratch, so the exit handler runs while this
// string still exists.
std::string folder;

// The file goes first, since rmdir only removes an empty directory.
void removeScratch() {
    ::unlink((folder + "/config.xml").c_str());
    ::rmdir(folder.c_str());
}

const std::string& scratchFile() {
    static const std::string path = [] {
        // A writable array, because mkdtemp overwrites the X's in place.
        char pattern[] = "/tmp/qiv-fuzz-xml-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) {
            folder = made;
            std::atexit(removeScratch);
        } else {
            // No exit handler here: removeScratch would try to remove /tmp itself.
            folder = "/tmp";
        }
        return folder + "/config.xml";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        // The block's end closes the stream, flushing the bytes before the parser is built.
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Qiv::XMLParser parser(scratchFile());
    // The input's first bytes double as an element name.
    const std::string odd = "/qiv-config/" + text.substr(0, 16);
    std::string value;
    int number = 0;
    parser.getStringValue("/qiv-config/logs/level", value, true);
    parser.getNumericValue(odd, number, true);
    parser.setStringValue("/qiv-config/network/port", "9021");
    parser.addNodeWithValue(odd, "<&>");
    // For the input "ab", odd + "/x" is "/qiv-config/ab/x", a path below the one just passed to
    // addNodeWithValue.
    parser.batchSetStringValues({{"/qiv-config/logs/level", "4"}, {odd + "/x", "]]>"}});
    parser.removeNode("/qiv-config/logs");
    parser.getCache();
    return 0;
}
