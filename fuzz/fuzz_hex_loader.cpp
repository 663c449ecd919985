/*
 * Loads arbitrary bytes as a firmware image and checks that what was written survives a round
 * trip. The written range is copied into a reader, split into rows in the shared BufferHolder,
 * printed as Intel HEX text and loaded into a second writer, whose cells must match the reader's
 * bytes. Input that is refused or writes nothing ends the run early. The holder is a single
 * instance that outlives each run, so it is emptied before and after use.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dfu/BufferHolder.h"
#include "dfu/dfuLIB/DFUBuffer.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The bytes as a stream of exactly their size.
std::unique_ptr<std::FILE, FileCloser> streamOf(std::vector<char>& bytes, std::size_t size) {
    // The stream reads the vector's own memory, so the vector must outlive it and must not be
    // resized meanwhile.
    return std::unique_ptr<std::FILE, FileCloser>(fmemopen(bytes.data(), size, "r"));
}

constexpr uint32_t kSize = 0x20000;  // two segments

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> input(data, data + size);
    input.push_back('\0');  // fmemopen wants a buffer even for no bytes
    auto file = streamOf(input, size);
    if (!file) return 0;
    Qiv::DFUBufferWriter image;
    image.init(kSize, 256);
    const bool loaded = image.load(file.get(), 0);
    file.reset();
    if (!loaded || image.lowestWritten == 0xFFFFFFFF) return 0;
    // Both bounds are inclusive, so the highest valid address is 0x1FFFF.
    if (image.lowestWritten > image.highestWritten || image.highestWritten >= kSize) __builtin_trap();

    // What loaded turns into records that load back to the same bytes.
    Qiv::DFUBufferReader reader;
    reader.init(kSize, 256);
    for (uint32_t i = image.lowestWritten; i <= image.highestWritten; ++i) {
        if (image.cells[i] > 0xFF && image.cells[i] != Qiv::DFUBufferWriter::UNPROGRAMMED) __builtin_trap();
        // Gaps keep the reader's initial fill. If only 0x10 and 0x12 were written, 0x11 is still
        // printed with that fill, which is why the final comparison uses reader.data and not
        // image.cells.
        if (image.cells[i] <= 0xFF) reader.data[i] = static_cast<uint8_t>(image.cells[i]);
    }
    reader.walkFirst = image.lowestWritten;
    reader.walkLast = image.highestWritten;
    Qiv::BufferHolder& holder = *Qiv::BufferHolder::GetInstance();
    holder.eraseElements();
    if (!reader.fromBuffer(true, 0)) __builtin_trap();
    std::string text;
    // Fits a record of 16 data bytes: colon, 8 header digits, 32 data digits, 2 checksum digits
    // and the terminating NUL make 44.
    char line[44];
    for (uint32_t row = 0;; ++row) {
        uint8_t* bytes = holder.getBuffer(row);
        if (bytes == nullptr) break;
        // The row the bytes belong to.
        auto* record = reinterpret_cast<Qiv::DFUBuffer::DFUBufferRow*>(bytes - offsetof(Qiv::DFUBuffer::DFUBufferRow, data));
        if (!Qiv::DFUBufferReader::intelCreateLine(record, line)) __builtin_trap();
        text += line;
        text += "\n";
    }
    holder.eraseElements();
    // The end-of-file record: its checksum FF brings the byte sum 01 + FF to zero modulo 256.
    text += ":00000001FF\n";

    std::vector<char> again(text.begin(), text.end());
    auto second = streamOf(again, again.size());
    if (!second) return 0;
    Qiv::DFUBufferWriter copy;
    copy.init(kSize, 256);
    if (!copy.load(second.get(), 0)) __builtin_trap();
    for (uint32_t i = image.lowestWritten; i <= image.highestWritten; ++i) {
        if (copy.cells[i] != reader.data[i]) __builtin_trap();
    }
    return 0;
}
