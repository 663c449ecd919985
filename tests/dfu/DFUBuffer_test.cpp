/*
 * Checks the firmware image on its way in and out: Intel HEX text loaded into cells, a read-back
 * buffer cut into HEX rows, and the two compared. A writer has to be sized with init before
 * toBuffer fills its cells, and it keeps the lowest and highest address written. A reader walks
 * its data and leaves the rows in the shared BufferHolder, which has to be activated first; the
 * tests dump it to a file and parse that. A comparison also depends on the history passed in,
 * which carries the wrong bytes of earlier read-backs from one call to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "DfuSupport.h"
#include "dfu/dfuLIB/DFUBuffer.h"

namespace {

using namespace dfutest;
using Qiv::DFUBufferReader;
using Qiv::DFUBufferWriter;
using Qiv::DFUValidationHistory;
using QivTest::LogMark;

class HexLoad : public DfuTest {
protected:
    // Loads text from a file into a fresh image of the given size.
    bool load(const std::string& text, uint64_t size = 0x1000, uint32_t base = 0) {
        const fs::path path = scratchFile("load.hex");
        writeFile(path, text);
        image.init(size, 512);
        return image.toBuffer(path.c_str(), base);
    }

    DFUBufferWriter image;
};

// ---- against objcopy ----

struct Geometry {
    // Names both the test case and its scratch files, so it has to be unique and made of letters
    // and digits.
    const char* name;
    std::size_t size;
    bool lower;
    const char* lineEnd;
};

class HexAgainstObjcopy : public HexLoad, public ::testing::WithParamInterface<Geometry> {};

// Uses objcopy as an independent reader of the same file, so the tool must be installed where the
// tests run.
TEST_P(HexAgainstObjcopy, loadsTheBytesObjcopyReads) {
    const Geometry g = GetParam();
    // Two runs with a gap between them, crossing 64 KiB segments.
    const Bytes bytes = randomBytes(g.size, static_cast<uint32_t>(g.size));
    // For 64 KiB the gap starts at 65536 / 3 = 21845 and the second run at 22145. Both are odd, so
    // the runs do not meet at a row or page boundary.
    const std::size_t gapAt = g.size / 3, gapLength = 300;
    const std::string text =
        hexOf({{0, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(gapAt))},
               {static_cast<uint32_t>(gapAt + gapLength),
                Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(gapAt + gapLength), bytes.end())}},
              7, g.lower, g.lineEnd);
    const fs::path hex = scratchFile(std::string(g.name) + ".hex");
    const fs::path bin = scratchFile(std::string(g.name) + ".bin");
    writeFile(hex, text);
    ASSERT_EQ(run({"objcopy", "-I", "ihex", "-O", "binary", hex.string(), bin.string()}), 0);
    const std::string reference = readFile(bin);
    // objcopy writes from the lowest address to the highest, so the sizes agree only if the first
    // run starts at 0 and the second reaches the last byte.
    ASSERT_EQ(reference.size(), g.size);

    image.init(g.size, 512);
    ASSERT_TRUE(image.toBuffer(hex.c_str(), 0));
    EXPECT_EQ(image.lowestWritten, 0u);
    // The highest address is inclusive, hence the size less one.
    EXPECT_EQ(image.highestWritten, g.size - 1);
    // Differences are counted and checked once; a failed load of 4 MiB then gives one message
    // instead of millions.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < g.size; ++i) {
        const bool inGap = i >= gapAt && i < gapAt + gapLength;
        // objcopy fills a gap with zeros; the image leaves it unprogrammed.
        const uint16_t expected = inGap ? DFUBufferWriter::UNPROGRAMMED : static_cast<uint8_t>(reference[i]);
        if (inGap) {
            EXPECT_EQ(reference[i], 0) << i;
        }
        if (image.cells[i] != expected) ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

// The sizes run from exactly one 64 KiB segment to 64 of them. The odd 13 bytes in m1 make the
// image end inside a row. Both line endings and both cases of hex digits are covered.
INSTANTIATE_TEST_SUITE_P(Images, HexAgainstObjcopy,
                         ::testing::Values(Geometry{"k64", 64 * 1024, false, "\r\n"},
                                           Geometry{"k64lower", 64 * 1024, true, "\n"},
                                           Geometry{"m1", 1024 * 1024 + 13, false, "\n"},
                                           Geometry{"m4", 4 * 1024 * 1024, false, "\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bad input ----

struct BadInput {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // log lines expected, in any order
};

class HexBadInput : public HexLoad, public ::testing::WithParamInterface<BadInput> {};

// Loading stops at the first bad line, so exactly one exception is logged even when more records
// follow.
TEST_P(HexBadInput, isRefusedWithItsLine) {
    const BadInput& c = GetParam();
    LogMark log;
    EXPECT_FALSE(load(c.text));
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    EXPECT_EQ(log.count("Exception: "), 1u);
}

// A good record put in front of a bad one, so that the expected line number is 2 and a count stuck
// at 1 would be noticed.
const std::string kData = record(0, 0x0010, {1, 2, 3, 4});

// In the checksum case the bytes 04 00 20 00 01 02 03 04 add up to 0x2E, so the right checksum is
// 0x100 - 0x2E = 0xD2 and D0 is refused. Where the end of the file comes too early, the line
// reported is the one after the last: 3 after two records, 1 for an empty file. In pastTheEnd the
// record covers 0x0FFE to 0x1001, and the address reported is the first one outside, 0x1000. In
// misplaced it is 0x10000 + 0x0010 = 0x10010.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexBadInput,
    ::testing::Values(
        BadInput{"checksum", kData + ":0400200001020304D0\r\n" + eof(),
                 {"Checksum check FAILED!", "Exception: LINE ERROR:  2"}},
        BadInput{"missingEof", kData + kData, {"Exception: Error reading line 3"}},
        BadInput{"emptyFile", "", {"Exception: Error reading line 1"}},
        BadInput{"noFinalLineEnd", kData + eof(""),
                 {"FILE isn't correctly ended.", "Exception: Error reading line 2"}},
        BadInput{"junkAfterChecksum", ":0400100001020304E2 \r\n" + eof(),
                 {"FILE isn't correctly ended.", "Exception: Error reading line 1"}},
        BadInput{"crWithoutLf", ":0400100001020304E2\r" + eof(),
                 {"FILE isn't correctly ended.", "Exception: Error reading line 1"}},
        BadInput{"notHex", kData + ":04002000010G0304D2\r\n" + eof(), {"Exception: Error reading line 2"}},
        BadInput{"cutRecord", kData + ":040020000102\r\n" + eof(), {"Exception: Error reading line 2"}},
        BadInput{"noColon", kData + "\r\n" + eof(), {"Exception: Error reading line 2"}},
        BadInput{"typeSix", record(6, 0, {}) + eof(), {"Exception: LINE ERROR:  1"}},
        BadInput{"eofWithData", record(1, 0, {0}), {"EOF ERROR!", "Exception: LINE ERROR:  1"}},
        BadInput{"segmentNotAligned", record(2, 0, {0x10, 0x01}) + eof(),
                 {"Intel2 ERROR", "Exception: LINE ERROR:  1"}},
        BadInput{"segmentWithAddress", record(2, 4, {0x10, 0x00}) + eof(), {"Intel2 ERROR"}},
        BadInput{"linearWithAddress", record(4, 1, {0, 1}) + eof(),
                 {"Extended Linear Address Record Format Error", "Exception: LINE ERROR:  1"}},
        BadInput{"linearThreeBytes", record(4, 0, {0, 1, 2}) + eof(), {"Extended Linear Address Record Format Error"}},
        BadInput{"startLinearShort", record(5, 0, {0, 1, 2}) + eof(),
                 {"Return -6 error type.", "Exception: LINE ERROR:  1"}},
        // 0x1000 cells: a record that runs past the end, and one placed in
        // another segment, are not loaded partly.
        BadInput{"pastTheEnd", kData + record(0, 0x0FFE, {1, 2, 3, 4}) + eof(),
                 {"Address ERROR!",
                  "There is some problem with address, most probably program reaches regions which it isn't allowed to",
                  "Exception: Address out of the image in line 2: 0x1000"}},
        BadInput{"misplaced", record(4, 0, {0, 1}) + kData + eof(),
                 {"Address ERROR!", "Exception: Address out of the image in line 2: 0x10010"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HexLoad, refusesWhatCannotBeRead) {
    {
        LogMark log;
        EXPECT_FALSE(image.toBuffer("x.hex", 0));  // never sized
        EXPECT_TRUE(log.contains("Exception: WRONG SIZE!"));
    }
    // From here on the image has a size. Without it the size check, which comes first, would hide
    // the two errors tested below.
    image.init(16, 16);
    {
        LogMark log;
        EXPECT_FALSE(image.toBuffer(nullptr, 0));
        EXPECT_TRUE(log.contains("Exception: NO FILE NAME GIVEN"));
    }
    {
        LogMark log;
        const fs::path missing = scratchFile("missing.hex");
        EXPECT_FALSE(image.toBuffer(missing.c_str(), 0));
        EXPECT_TRUE(log.contains("Exception: Can't open FILE: " + missing.string()));
    }
}

// ---- record types ----

TEST_F(HexLoad, placesRecordsByTheirAddressRecords) {
    LogMark log;
    // Segment 0x1000 moves to 0x10000; a linear 0x8001 loses its top bit;
    // start records change nothing; what follows the end record is not read.
    const std::string text = record(0, 0x0000, {0xAA}) + record(2, 0, {0x10, 0x00}) + record(0, 0x0001, {0xBB}) +
                             record(4, 0, {0x80, 0x01}) + record(5, 0, {1, 2, 3, 4}) + record(3, 0, {1, 2, 3, 4}) +
                             record(0, 0x0002, {0xCC}) + record(0, 0x0002, {0xCD}) + eof() + "anything\n";
    // The highest address used is 0x10002, so the default of 0x1000 cells would not do.
    ASSERT_TRUE(load(text, 0x20000));
    EXPECT_EQ(image.cells[0x00000], 0xAA);
    EXPECT_EQ(image.cells[0x10001], 0xBB);
    EXPECT_EQ(image.cells[0x10002], 0xCD);  // the later record wins
    EXPECT_EQ(image.cells[0x00001], DFUBufferWriter::UNPROGRAMMED);
    EXPECT_EQ(image.lowestWritten, 0u);
    EXPECT_EQ(image.highestWritten, 0x10002u);
    // One from each address record: segment 0x1000 times 16 is 0x10000, and linear 0x8001 shifted
    // up by 16 is 0x80010000, which without bit 31 is 0x10000 as well.
    EXPECT_EQ(log.count("Setting offset: 65536"), 2u);
}

TEST_F(HexLoad, subtractsTheBaseAddressAndIgnoresTheTopBit) {
    // The record lies at 0x000C0000 + 4 and the base without its top bit is 0x000C0000, which
    // leaves cell 4.
    ASSERT_TRUE(load(record(4, 0, {0x00, 0x0C}) + record(0, 0x0004, {7}) + eof(), 0x40000, 0x800C0000));
    EXPECT_EQ(image.cells[4], 7);
    // Address 4 is less than the base 0xC0000. It is refused and does not wrap around to a huge
    // index.
    EXPECT_FALSE(load(record(0, 0x0004, {7}) + eof(), 0x40000, 0xC0000));  // below the base
}

TEST_F(HexLoad, aFileWithoutDataProgramsNothing) {
    ASSERT_TRUE(load(record(4, 0, {0, 1}) + eof()));
    // The starting values are still there, with the lowest above the highest. Code that walks from
    // one to the other has to expect this when a file holds no data.
    EXPECT_EQ(image.lowestWritten, 0xFFFFFFFFu);
    EXPECT_EQ(image.highestWritten, 0u);
}

// ---- records out of an image ----

std::string lineOf(DFUBufferReader::DFUBufferRow row) {
    // The longest line is a colon, 8 digits of header, 32 of data and 2 of checksum, which makes
    // 43 characters, plus the terminator.
    char text[44];
    // Filled with x so that a missing terminator shows up as extra characters in the comparison.
    std::memset(text, 'x', sizeof text);
    if (!DFUBufferReader::intelCreateLine(&row, text)) return "<failed>";
    return text;
}

TEST_F(DfuTest, recordsFormatAsIntelHexLines) {
    DFUBufferReader::DFUBufferRow row{};
    // A row without bytes is no error; it gives an empty line.
    EXPECT_EQ(lineOf(row), "");
    row.count = 16;
    row.address = 0x1230;
    for (uint8_t k = 0; k < 16; ++k) row.data[k] = k;
    const std::string full = lineOf(row);
    EXPECT_EQ(full.size(), 43u);
    EXPECT_EQ(full, record(0, 0x1230, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false, ""));

    LogMark log;
    row.count = 17;
    EXPECT_EQ(lineOf(row), "<failed>");
    EXPECT_TRUE(log.contains("TOO MANY COLUMNS IN A ROW: 17"));
    // Back to a valid count, so that the check of the type is what fails next.
    row.count = 1;
    row.type = 6;
    EXPECT_EQ(lineOf(row), "<failed>");
    EXPECT_TRUE(log.contains("UNKNOWN TYPE: 6"));

    char text[44];
    ASSERT_TRUE(DFUBufferReader::intelCreateOffsetRecord(0x10000, text));
    // The upper half of 0x10000 is 0001. The bytes 02, 04 and 01 add up to 7, and 0x100 - 7 gives
    // the checksum F9.
    EXPECT_STREQ(text, ":020000040001F9");
    // The record carries only the upper 16 bits, so an offset with anything in the lower 16 cannot
    // be expressed and is refused.
    EXPECT_FALSE(DFUBufferReader::intelCreateOffsetRecord(0x10001, text));
    EXPECT_TRUE(log.contains("OFFSET ERROR: 65537"));
}

class ReaderRows : public DfuTest {
protected:
    // Must happen before fromBuffer, whose rows are captured in this shared holder.
    ReaderRows() { Qiv::BufferHolder::GetInstance()->activate(); }

    // The captured rows as (address, count, type).
    static std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> rows() {
        std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> out;
        const fs::path path = scratchFile("rows.hex");
        // A failed dump gives an empty list, which then fails the comparison in the test.
        if (!Qiv::BufferHolder::GetInstance()->dumpToFile(path)) return out;
        std::istringstream in(readFile(path));
        for (std::string line; std::getline(in, line);) {
            unsigned count = 0, address = 0, type = 0;
            // Takes count, address and type from the head of each line and leaves out the end
            // record (type 1), so the tests list only data and offset rows.
            if (std::sscanf(line.c_str(), ":%2x%4x%2x", &count, &address, &type) == 3 && type != 1)
                out.emplace_back(address, count, type);
        }
        return out;
    }
};

TEST_F(ReaderRows, cutsTheWalkIntoRowsOfSixteen) {
    DFUBufferReader reader;
    // 40 bytes make two full rows and a last one of 8; the second page of 32 is cut short by the
    // size.
    reader.init(40, 32);
    for (uint8_t i = 0; i < 40; ++i) reader.data[i] = i;
    ASSERT_TRUE(reader.fromBuffer(false, 0));
    using R = std::tuple<uint16_t, uint8_t, uint8_t>;
    EXPECT_EQ(rows(), (std::vector<R>{{0x00, 16, 0}, {0x10, 16, 0}, {0x20, 8, 0}}));
}

TEST_F(ReaderRows, leavesBlankPagesOutUnlessKept) {
    DFUBufferReader reader;
    reader.init(96, 32);
    for (uint8_t i = 0; i < 32; ++i) reader.data[i] = i;
    // Blankness is judged by page and not by row: this one byte at 0x46 keeps the row at 0x50 too,
    // although nothing was set in it.
    reader.data[70] = 0;  // page 0 and page 2 hold data, page 1 is blank
    using R = std::tuple<uint16_t, uint8_t, uint8_t>;
    ASSERT_TRUE(reader.fromBuffer(false, 0));
    EXPECT_EQ(rows(), (std::vector<R>{{0x00, 16, 0}, {0x10, 16, 0}, {0x40, 16, 0}, {0x50, 16, 0}}));
    ASSERT_TRUE(reader.fromBuffer(true, 0));
    // All 96 bytes in rows of 16 are 6 rows, so none of the first walk's rows are left over.
    EXPECT_EQ(rows().size(), 6u);
}

TEST_F(ReaderRows, putsTheSegmentAheadOfRowsPastSixtyFourKiB) {
    DFUBufferReader reader;
    reader.init(0x30000, 256);
    reader.walkFirst = 0x0FFF0;
    // The last address is inclusive. With the base added it is 0x60010, the first byte of a new
    // row, so the walk ends with a row of one byte.
    reader.walkLast = 0x20010;
    std::fill(reader.data.begin(), reader.data.end(), 0x00);
    ASSERT_TRUE(reader.fromBuffer(true, 0x40000));
    const auto all = rows();
    using R = std::tuple<uint16_t, uint8_t, uint8_t>;
    // Stops the test here if there are too few rows, since the lines below index up to 3.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], R(0x0000, 2, 4));  // 0x40000 and up
    EXPECT_EQ(all[1], R(0xFFF0, 16, 0));
    EXPECT_EQ(all[2], R(0x0000, 2, 4));  // 0x50000
    EXPECT_EQ(all[3], R(0x0000, 16, 0));
    EXPECT_EQ(all.back(), R(0x0010, 1, 0));  // 0x60010 in segment 0x60000
}

// ---- read-back comparison ----

class Compare : public DfuTest {
protected:
    // Only 100 to 899 belong to the program; the cells around it stay unprogrammed. Each value is
    // the low byte of its index, so index 300 holds 44.
    Compare() {
        writer.init(1024, 256);
        reader.init(1024, 256);
        for (uint32_t i = 100; i < 900; ++i) {
            writer.cells[i] = static_cast<uint8_t>(i);
            reader.data[i] = static_cast<uint8_t>(i);
        }
    }
    void corrupt(std::initializer_list<uint32_t> at, uint8_t flip) {
        // Flips the value that was written and not the one now in the reader, so a second call
        // replaces the first corruption. The indices have to lie within 100 to 899.
        for (uint32_t i : at) reader.data[i] = static_cast<uint8_t>(writer.cells[i] ^ flip);
    }

    DFUBufferWriter writer;
    DFUBufferReader reader;
    DFUValidationHistory history;
};

TEST_F(Compare, equalImagesGiveZero) {
    EXPECT_EQ(reader.compare(writer, history), 0);
    // The iteration number goes up with each comparison, while getIterations counts only
    // iterations that recorded a wrong byte.
    EXPECT_EQ(history.getCurrentIterationId(), 1u);
    EXPECT_EQ(history.getIterations(), 0u);
}

TEST_F(Compare, repeatsDecideOverSeveralReadBacks) {
    corrupt({200, 300, 400}, 0x01);
    {
        LogMark log;
        // The first read-back has nothing to compare its errors with, so it only records them.
        // Byte 200 holds 200 and reads 200 ^ 1 = 201. The page line is logged per wrong byte: 300
        // and 400 share page 1, and still there are three.
        EXPECT_EQ(reader.compare(writer, history), -5);
        EXPECT_TRUE(log.contains("VALIDATION ERROR: BYTE: 200 / Page: 0 / FULL SIZE: 1024"));
        EXPECT_TRUE(log.contains("TO WRITE: 200 vs  RECEIVED:201"));
        EXPECT_EQ(log.count("PAGE: "), 3u);
    }
    // Copied before the next comparison, so that both outcomes below start from the same history
    // of one read-back.
    DFUValidationHistory other = history;
    // The same wrong value again: failed at the first repeat.
    {
        LogMark log;
        EXPECT_EQ(reader.compare(writer, history), -2);
        EXPECT_TRUE(log.contains("CONDITIONAL VALIDATION FAILED - at least 1 BYTE was read twice with wrong value!"));
        // One entry and not three, because the comparison ends at byte 200, the first that repeats
        // its wrong value.
        EXPECT_EQ(history.getHistoryCpy(1).size(), 1u);
    }
    // Other wrong values: accepted on condition.
    corrupt({200, 300, 400}, 0x02);
    LogMark log;
    EXPECT_EQ(reader.compare(writer, other), -1);
    EXPECT_TRUE(log.contains("Conditional validation accepted."));
    EXPECT_EQ(other.getIterations(), 2u);
}

TEST_F(Compare, bytesOutsideTheProgramNeverFail) {
    // Clears 0 to 99 and, for i from 100 on, 900 to 949: 150 bytes on both sides of the program
    // and none within it.
    for (uint32_t i = 0; i < 150; ++i) reader.data[i < 100 ? i : 800 + i] = 0x00;
    LogMark log;
    EXPECT_EQ(reader.compare(writer, history), 0);
    // The log is cut off at 100 lines for the 150 bytes: 99 ordinary ones and then one that says
    // it is the last.
    EXPECT_EQ(log.count("Sanity check - WRONG VALUE - REGION is not 0xFF: "), 99u);
    EXPECT_EQ(log.count("WRONG PROGRAM REGION last log entry"), 1u);
    EXPECT_TRUE(log.contains("THIS Should be error! Temporary - disabled."));
}

TEST_F(Compare, anEmptyRangeCountsAsAnIteration) {
    writer.rangeFirst = 10;
    // A last index below the first makes the range empty, so the wrong byte at 200 is not looked
    // at and the result is 0.
    writer.rangeLast = 9;
    corrupt({200}, 1);
    EXPECT_EQ(reader.compare(writer, history), 0);
    EXPECT_EQ(history.getCurrentIterationId(), 1u);
}

TEST_F(DfuTest, historyKeepsOneValuePerIndexAndIteration) {
    DFUValidationHistory history;
    history.addToHistory(5, 1);
    history.addToHistory(5, 2);
    history.incrementIteration();
    history.incrementIteration();
    history.addToHistory(7, 3);
    // The second value for index 5 replaced the first, as both fell in iteration 0.
    EXPECT_EQ(history.getHistoryCpy(0), (std::map<uint32_t, uint32_t>{{5, 2}}));
    EXPECT_TRUE(history.getHistoryCpy(1).empty());
    // Iterations 0 and 2 hold values and iteration 1 is empty, so two are counted although three
    // numbers were used.
    EXPECT_EQ(history.getIterations(), 2u);
    LogMark log;
    history.printResult();
    EXPECT_TRUE(log.contains("Following data were reported to history - marked as not valid."));
    EXPECT_TRUE(log.contains("ITERATION: 2, ID: 7, VALUE: 3"));
    history.clear();
    EXPECT_EQ(history.getIterations(), 0u);
    // Clearing also starts the numbering again from 0.
    EXPECT_EQ(history.getCurrentIterationId(), 0u);
}

}  // namespace
