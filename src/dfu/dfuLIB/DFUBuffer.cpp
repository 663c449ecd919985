/*
 * Turns Intel HEX text into a memory image, turns a memory image back into HEX records, and
 * compares the two images byte by byte. Loading reads one record at a time into a shared row,
 * checks it and places its bytes; the other direction fills the same kind of row and pushes it to
 * BufferHolder. init() must run first on either side, because it sizes the image and resets the
 * ranges. Comparing keeps the wrong bytes of each pass in a history, so that a later pass can tell
 * a lasting error from a reading that changes.
 */
#include "dfu/dfuLIB/DFUBuffer.h"

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/LoggerQiv.h"
#include "dfu/BufferHolder.h"

namespace Qiv {

namespace {

constexpr const char kDigits[] = "0123456789ABCDEF";

// Value of a hexadecimal digit of either case; 0xFF for anything else.
struct HexTable {
    uint8_t value[256];
    constexpr HexTable() : value() {
        // Everything starts as invalid and the digits are then entered over it, so a character
        // needs one lookup and no range tests.
        for (int i = 0; i < 256; ++i) value[i] = 0xFF;
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<uint8_t>(10 + i);
            value['a' + i] = static_cast<uint8_t>(10 + i);
        }
    }
};
constexpr HexTable kHex;

// Two digits from the stream; false on a non-digit or the end of the input.
inline bool readHexByte(std::FILE* file, uint8_t& out) {
    // The unlocked read avoids taking the stream's lock for each character, so no other thread may
    // use the stream during a load.
    const int high = getc_unlocked(file);
    if (high == EOF) return false;
    const int low = getc_unlocked(file);
    if (low == EOF) return false;
    const uint8_t h = kHex.value[static_cast<unsigned char>(high)];
    const uint8_t l = kHex.value[static_cast<unsigned char>(low)];
    // Digits are at most 0x0F and so is their OR, while one invalid character brings in 0xFF. One
    // test therefore covers both: '3' and 'a' pass and give 0x3A, '3' and 'G' fail.
    if ((h | l) > 0x0F) return false;
    out = static_cast<uint8_t>(h << 4 | l);
    return true;
}

// Writes two characters without a terminator and returns the place after them, so calls can be
// chained. The value 0x3A becomes 3A.
inline char* putHex(char* at, uint8_t value) {
    at[0] = kDigits[value >> 4];
    at[1] = kDigits[value & 0x0F];
    return at + 2;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// ---- DFUBuffer ----

DFUBuffer::DFUBuffer() : row(std::make_unique<DFUBufferRow>()) {}

DFUBuffer::~DFUBuffer() = default;

// ---- DFUBufferWriter ----

void DFUBufferWriter::init(uint64_t size_, uint64_t pageSize_) {
    size = static_cast<uint32_t>(size_);
    pageSize = pageSize_;
    blockFirst = 0;
    blockLast = 0;
    rangeFirst = 0;
    // The range is inclusive. With size 0 it wraps to 0xFFFFFFFF, which does no harm: loading
    // refuses that size and compare() limits the range to the length of the image.
    rangeLast = static_cast<uint32_t>(size - 1);
    // Lowest above highest marks an image that has received no byte; the first convert() sets both
    // to its index.
    lowestWritten = 0xFFFFFFFF;
    highestWritten = 0;
    // Cells are wider than a byte so that a place the file does not mention differs from a
    // programmed 0xFF. compare() recognises it by a value above 0xFF.
    cells.assign(size, UNPROGRAMMED);
}

// Opens the file itself and closes it on every way out; errors thrown inside become a log entry
// and false. After false the image may hold the bytes of the records before the bad one, so it
// must not be programmed.
bool DFUBufferWriter::toBuffer(const char* path, uint32_t baseAddress) {
    try {
        if (size == 0) throw std::runtime_error("WRONG SIZE!");
        if (path == nullptr) throw std::runtime_error("NO FILE NAME GIVEN");
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
        if (!file) throw std::runtime_error(std::string("Can't open FILE: ") + path);
        static constexpr std::size_t kBuffer = 1 << 20;
        // Has to come before the first read from the stream.
        std::setvbuf(file.get(), nullptr, _IOFBF, kBuffer);
        loadRecords(file.get(), baseAddress);
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

// Works like toBuffer() on a stream the caller has opened. Reading starts at its current position,
// and the stream stays open and remains the caller's.
bool DFUBufferWriter::load(std::FILE* file, uint32_t baseAddress) {
    try {
        if (size == 0) throw std::runtime_error("WRONG SIZE!");
        if (file == nullptr) throw std::runtime_error("NO FILE NAME GIVEN");
        loadRecords(file, baseAddress);
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

// Reads records until the end record. A file without one runs into the end of the input, where
// readFile() fails and the load is refused, so a cut file is noticed even if its last line is
// whole.
void DFUBufferWriter::loadRecords(std::FILE* file, uint32_t baseAddress) {
    uint32_t offset = 0;
    for (uint32_t line = 1;; ++line) {
        if (!readFile(file)) throw std::runtime_error("Error reading line " + std::to_string(line));
        if (!validate()) throw std::runtime_error("LINE ERROR:  " + std::to_string(line));
        switch (row->type) {
            case 0: {
                // Records carry 16 bits of address, and the offset of the latest type 2 or type 4
                // record supplies the rest. Offset 0x80000 and address 0x0100 give 0x80100.
                const uint32_t start = offset + row->address;
                for (uint32_t k = 0; k < row->count; ++k) {
                    if (!convert(row->data[k], baseAddress, start + k)) {
                        // A file that does not fit the memory is the wrong
                        // file, or a cut one: never program part of it.
                        QIV_LOG_ERROR("There is some problem with address, most probably program reaches regions "
                                      "which it isn't allowed to");
                        char address[16];
                        std::snprintf(address, sizeof(address), "0x%X", static_cast<unsigned>(start + k));
                        throw std::runtime_error("Address out of the image in line " + std::to_string(line) + ": " +
                                                 address);
                    }
                }
                break;
            }
            case 2:
                // The two bytes are a segment in units of 16 bytes: 10 00 gives 0x1000 * 16 =
                // 0x10000.
                offset = (static_cast<uint32_t>(row->data[0]) * 256 + row->data[1]) * 16;
                QIV_LOG_INFO("Setting offset: " << offset);
                break;
            case 4:
                // The two bytes are the upper half of the address: 00 08 gives 8 * 65536 =
                // 0x80000. The top bit is dropped, in line with convert(), which ignores it too.
                offset = ((static_cast<uint32_t>(row->data[0]) & 0x7F) * 256 + row->data[1]) * 65536;
                QIV_LOG_INFO("Setting offset: " << offset);
                break;
            case 1:
                // Whatever follows the end record is not read.
                return;
            default:
                break;  // start addresses (3 and 5) mean nothing here
        }
    }
}

// Takes exactly one line into row. An empty line, a blank or a lower count of digits than
// announced ends in false, and the line end is required on the last record too.
bool DFUBufferWriter::readFile(std::FILE* file) {
    if (getc_unlocked(file) != ':') return false;
    uint8_t head[4];
    for (uint8_t& b : head) {
        if (!readHexByte(file, b)) return false;
    }
    row->count = head[0];
    // The address comes with its high byte first: 01 00 gives 0x0100.
    row->address = static_cast<uint16_t>(head[1] << 8 | head[2]);
    row->type = head[3];
    for (uint32_t k = 0; k < row->count; ++k) {
        if (!readHexByte(file, row->data[k])) return false;
    }
    if (!readHexByte(file, row->checksum)) return false;
    int c = getc_unlocked(file);
    // Accepts both CR LF and a lone LF.
    if (c == '\r') c = getc_unlocked(file);
    if (c == '\n') return true;
    QIV_LOG_ERROR("FILE isn't correctly ended.");
    return false;
}

bool DFUBufferWriter::validate() {
    uint32_t sum = static_cast<uint32_t>(row->count) + row->type + row->checksum + (row->address >> 8) +
                   (row->address & 0xFF);
    for (uint32_t k = 0; k < row->count; ++k) sum += row->data[k];
    // The checksum byte is chosen so that all bytes of a record add up to a multiple of 256. For
    // the end record 00 0000 01 FF the sum is 0x01 + 0xFF = 0x100, whose low byte is 0.
    if ((sum & 0xFF) != 0) {
        QIV_LOG_ERROR("Checksum check FAILED!");
        return false;
    }
    switch (row->type) {
        case 0:
        case 3:
            return true;
        case 1:
            if (row->count != 0) {
                QIV_LOG_ERROR("EOF ERROR!");
                return false;
            }
            return true;
        case 2:
            if (row->address != 0 || row->count != 2 || (row->data[1] & 0x07) != 0) {
                QIV_LOG_ERROR("Intel2 ERROR");
                return false;
            }
            return true;
        case 4:
            if (row->address != 0 || row->count != 2) {
                QIV_LOG_ERROR("Extended Linear Address Record Format Error");
                return false;
            }
            return true;
        case 5:
            if (row->address != 0 || row->count != 4) {
                QIV_LOG_ERROR("Return -6 error type.");
                return false;
            }
            return true;
        // An unknown type fails the whole load instead of being skipped.
        default:
            return false;
    }
}

bool DFUBufferWriter::convert(uint8_t value, uint32_t baseAddress, uint32_t address) {
    // Bit 31 is ignored on both sides, so 0x80080000 and 0x00080000 name the same place.
    address &= 0x7FFFFFFF;
    baseAddress &= 0x7FFFFFFF;
    // The lower bound is tested first because the unsigned difference would wrap below the base.
    // With base 0x80000, address 0x80010 gives index 0x10, and 0x7FFFF is refused.
    if (address < baseAddress || static_cast<uint64_t>(address - baseAddress) >= size) {
        QIV_LOG_ERROR("Address ERROR!");
        return false;
    }
    const uint32_t index = address - baseAddress;
    // If two records cover the same address, the later one wins.
    cells[index] = value;
    lowestWritten = std::min(lowestWritten, index);
    highestWritten = std::max(highestWritten, index);
    return true;
}

// ---- DFUBufferReader ----

void DFUBufferReader::init(uint64_t size_, uint64_t pageSize_) {
    size = size_;
    pageSize = pageSize_;
    blockFirst = 0;
    blockLast = 0;
    walkFirst = 0;
    walkLast = static_cast<uint32_t>(size - 1);
    // Bytes that are never filled in look like erased memory.
    data.assign(size, 0xFF);
}

bool DFUBufferReader::handOver() {
    // What intelCreateLine would refuse or leave empty, without building the
    // text that nobody reads here.
    if (row->type >= 6 || row->count >= 17) {
        // Room for the longest line: a colon, 2 digits of count, 4 of address, 2 of type, 32 for
        // 16 data bytes, 2 of checksum and the terminator make 44. The call is made here for its
        // log entry and its false.
        char text[44];
        return intelCreateLine(row.get(), text);
    }
    // Nothing collected is no error. fromBuffer() relies on this when a blank page or a new
    // segment follows directly on another.
    if (row->count == 0) return true;
    intelCreateCheck(row.get());
    BufferHolder::GetInstance()->pushRecord(*row);
    return true;
}

// Walks the chosen range and cuts it into records of up to 16 bytes, pushed to BufferHolder in
// address order. A new record begins after 16 bytes, at a new 64 KiB segment and after a blank
// page. False means that a record was refused; those pushed before it stay there.
bool DFUBufferReader::fromBuffer(bool keepBlankPages, uint32_t baseAddress) {
    if (size == 0 || walkFirst > walkLast) return true;
    const uint64_t last = std::min<uint64_t>(walkLast, size - 1);
    uint32_t segment = 0;
    intelClear(walkFirst + baseAddress);
    for (uint64_t i = walkFirst; i <= last;) {
        const uint32_t a = static_cast<uint32_t>(i) + baseAddress;
        if (!keepBlankPages && pageSize > 0 && i % pageSize == 0) {
            const uint64_t pageEnd = std::min<uint64_t>(i + pageSize, size);
            // Tested only at the start of a page. A page of nothing but 0xFF equals erased memory
            // and is left out of the records, after the row collected so far has been handed over.
            if (std::all_of(data.begin() + static_cast<std::ptrdiff_t>(i),
                            data.begin() + static_cast<std::ptrdiff_t>(pageEnd),
                            [](uint8_t b) { return b == 0xFF; })) {
                if (!handOver()) return false;
                // The address may go past 16 bits here. The segment step of the next round then
                // clears the still empty row again, before a byte enters it.
                intelClear(static_cast<uint32_t>(pageEnd) + baseAddress - segment);
                i = pageEnd;
                continue;
            }
        }
        // With segment 0x80000, address 0x8FFFF still fits and 0x90000 gives a difference of
        // 0x10000, which starts segment 0x90000. The pending row goes out first, since its address
        // belongs to the old segment.
        if (a - segment >= 0x10000) {
            if (!handOver()) return false;
            segment = a & 0xFFFF0000;
            // Rows carry 16 bits of address: the segment goes ahead of them.
            DFUBufferRow offset{};
            offset.count = 2;
            offset.type = 4;
            offset.data[0] = static_cast<uint8_t>(segment >> 24);
            offset.data[1] = static_cast<uint8_t>(segment >> 16);
            char text[44];
            // Called for its checks and for the checksum it stores in the record; the text is not
            // used.
            if (!intelCreateLine(&offset, text)) return false;
            BufferHolder::GetInstance()->pushRecord(offset);
            intelClear(a & 0xFFFF);
        }
        if (row->count == 16) {
            if (!handOver()) return false;
            intelClear(a - segment);
        }
        row->data[row->count++] = data[i];
        ++i;
    }
    if (row->count > 0) return handOver();
    return true;
}

// Returns 0 when the programmed bytes agree, -1 when they differ but no wrong value was seen
// before, -2 when a wrong value came up again, and -3 or lower for plain mismatches. Both ways out
// advance the history's iteration, so each call counts as one pass.
int DFUBufferReader::compare(const DFUBufferWriter& writer, DFUValidationHistory& history) const {
    QIV_LOG_TRACE("compare");
    const uint32_t iteration = history.getCurrentIterationId();
    QIV_LOG_INFO("VALIDATION ITER: " << iteration);
    if (writer.rangeFirst > writer.rangeLast) {
        history.incrementIteration();
        return 0;
    }
    // Never past either image, whatever the range says.
    const uint64_t end = std::min<uint64_t>({static_cast<uint64_t>(writer.rangeLast) + 1, writer.cells.size(),
                                             data.size()});
    const uint64_t page = pageSize > 0 ? pageSize : 1;
    uint32_t stray = 0;
    uint32_t mismatches = 0;
    bool repeated = false;
    bool conditional = false;
    for (uint64_t i = writer.rangeFirst; i < end; ++i) {
        const uint16_t w = writer.cells[i];
        const uint8_t r = data[i];
        // The file says nothing about this place, so erased memory is expected. Other values are
        // counted apart from the mismatches that decide the result.
        if (w > 0xFF) {
            if (r == 0xFF) continue;
            ++stray;
            if (mismatches == 0) {
                if (stray < 100) {
                    QIV_LOG_ERROR("Sanity check - WRONG VALUE - REGION is not 0xFF: " << i);
                } else if (stray == 100) {
                    QIV_LOG_ERROR("WRONG PROGRAM REGION last log entry - other logs are disabled because of "
                                  "perfornmance reasons...");
                }
            }
            continue;
        }
        if (r == w) continue;

        if (iteration > 0) {
            bool matched = false;
            for (uint32_t v = 0; v < iteration; ++v) {
                uint32_t earlier = 0;
                // Wrong in the same way at the same place means that the memory holds that value.
                // If 0x12 was written and both passes read 0x13, the result is -2; if the second
                // reads 0x53 instead, the difference is put down to reading and the pass ends with
                // -1.
                if (history.lookup(v, static_cast<uint32_t>(i), earlier) && earlier == r) {
                    matched = true;
                    repeated = true;
                    conditional = false;
                    QIV_LOG_ERROR("Previous iteration of VALIDATION reported at least 1 same byte. We can consider "
                                  "that FLASH program is corrupted.");
                }
            }
            if (!matched) {
                QIV_LOG_INFO("There are not matching iterations in this and previous validation buffers - this "
                             "validation is considered to be succesful - Conditionally.");
                conditional = true;
            }
        }
        // Stored under the current pass, for the passes after this one to look up.
        history.addToHistory(static_cast<uint32_t>(i), r);
        QIV_LOG_ERROR("VALIDATION ERROR: BYTE: " << i << " / Page: " << i / page << " / FULL SIZE: "
                                                 << (static_cast<uint64_t>(writer.rangeLast) - writer.rangeFirst + 1));
        QIV_LOG_ERROR("TO WRITE: " << w << " vs  RECEIVED:" << static_cast<unsigned>(r));
        // The page is printed for the first five mismatches only, which keeps the log short. For
        // byte 300 and a page size of 256 it covers bytes 256 to 511.
        if (mismatches < 5) {
            const uint64_t from = (i / page) * page;
            const uint64_t to = std::min<uint64_t>(from + page, data.size());
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(2 * (to - from)));
            char pair[2];
            for (uint64_t k = from; k < to; ++k) {
                putHex(pair, data[k]);
                bytes.append(pair, 2);
            }
            QIV_LOG_ERROR("PAGE: " << bytes);
        }
        ++mismatches;
        if (repeated) {
            QIV_LOG_ERROR("CONDITIONAL VALIDATION FAILED - at least 1 BYTE was read twice with wrong value!");
            break;
        }
    }
    history.incrementIteration();
    if (mismatches == 0) {
        if (stray > 0) QIV_LOG_ERROR("THIS Should be error! Temporary - disabled.");
        return 0;
    }
    if (repeated) {
        QIV_LOG_ERROR("VALIDATION failed based on conditional data (at least 2 iterations reported a problem with "
                      "a particular byte)");
        return -2;
    }
    if (conditional) {
        QIV_LOG_INFO("Conditional validation accepted.");
        return -1;
    }
    // One mismatch gives -3 and five give -7, which leaves -1 and -2 to the cases above. The cap
    // keeps the result within an int.
    return -static_cast<int>(std::min<uint32_t>(mismatches, INT32_MAX - 2)) - 2;
}

void DFUBufferReader::intelCreateCheck(DFUBufferRow* record) {
    uint32_t sum = static_cast<uint32_t>(record->count) + record->type + (record->address >> 8) +
                   (record->address & 0xFF);
    for (uint32_t k = 0; k < record->count; ++k) sum += record->data[k];
    // The negated low byte of the sum, the counterpart of the test in validate(). Count 2, type 4
    // and data 00 08 add up to 0x0E and give 0xF2.
    record->checksum = static_cast<uint8_t>(-static_cast<int>(sum & 0xFF));
}

// Writes the record as text without a line end and stores the checksum in the record on the way.
// The caller provides 44 characters; on false nothing has been written to them.
bool DFUBufferReader::intelCreateLine(DFUBufferRow* record, char* out) {
    if (record->type >= 6) {
        QIV_LOG_ERROR("UNKNOWN TYPE: " << static_cast<unsigned>(record->type));
        return false;
    }
    if (record->count >= 17) {
        QIV_LOG_ERROR("TOO MANY COLUMNS IN A ROW: " << static_cast<unsigned>(record->count));
        return false;
    }
    if (record->count == 0) {
        out[0] = '\0';
        return true;
    }
    intelCreateCheck(record);
    char* at = out;
    *at++ = ':';
    at = putHex(at, record->count);
    at = putHex(at, static_cast<uint8_t>(record->address >> 8));
    at = putHex(at, static_cast<uint8_t>(record->address));
    at = putHex(at, record->type);
    for (uint32_t k = 0; k < record->count; ++k) at = putHex(at, record->data[k]);
    at = putHex(at, record->checksum);
    *at = '\0';
    return true;
}

void DFUBufferReader::intelClear(uint32_t address) {
    // With the count at 0 the old data bytes no longer matter; they are overwritten as the row
    // fills.
    row->count = 0;
    row->type = 0;
    row->checksum = 0;
    row->data[0] = 0;
    // Keeps the low 16 bits: 0x80010 becomes 0x0010, and the segment record supplies the rest.
    row->address = static_cast<uint16_t>(address);
}

bool DFUBufferReader::intelCreateOffsetRecord(uint32_t offset, char* out) {
    // The record holds only the upper 16 bits, so the offset must be a multiple of 0x10000.
    // 0x90000 gives :020000040009F1.
    if ((offset & 0xFFFF) != 0) {
        QIV_LOG_ERROR("OFFSET ERROR: " << offset);
        return false;
    }
    DFUBufferRow record{};
    record.count = 2;
    record.type = 4;
    record.data[0] = static_cast<uint8_t>(offset >> 24);
    record.data[1] = static_cast<uint8_t>(offset >> 16 & 0xFF);
    return intelCreateLine(&record, out);
}

// ---- DFUValidationHistory ----

void DFUValidationHistory::addToHistory(uint32_t index, uint32_t value) { history[currentIteration][index] = value; }

// Leaves value untouched when it returns false, and does not create entries for passes or bytes
// that were never reported.
bool DFUValidationHistory::lookup(uint32_t iteration, uint32_t index, uint32_t& value) const {
    const auto found = history.find(iteration);
    if (found == history.end()) return false;
    const auto at = found->second.find(index);
    if (at == found->second.end()) return false;
    value = at->second;
    return true;
}

std::map<uint32_t, uint32_t> DFUValidationHistory::getHistoryCpy(uint32_t iteration) const {
    const auto found = history.find(iteration);
    return found == history.end() ? std::map<uint32_t, uint32_t>{} : found->second;
}

// Counts the passes that stored a wrong byte, not the passes made: after three passes without a
// mismatch it is 0, while getCurrentIterationId() is 3.
uint32_t DFUValidationHistory::getIterations() const { return static_cast<uint32_t>(history.size()); }

void DFUValidationHistory::incrementIteration() { ++currentIteration; }

uint32_t DFUValidationHistory::getCurrentIterationId() const { return currentIteration; }

void DFUValidationHistory::printResult() const {
    QIV_LOG_INFO("Following data were reported to history - marked as not valid.");
    for (const auto& [iteration, wrong] : history) {
        for (const auto& [index, value] : wrong) {
            QIV_LOG_INFO("ITERATION: " << iteration << ", ID: " << index << ", VALUE: " << value);
        }
    }
}

void DFUValidationHistory::clear() {
    history.clear();
    // Reset together with the entries, so the next comparison counts as the first and has no
    // earlier pass to look at.
    currentIteration = 0;
}

}  // namespace Qiv
