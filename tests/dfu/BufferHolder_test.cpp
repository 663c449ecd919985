/*
 * Tests the capture of EEPROM rows in BufferHolder and their output as Intel HEX text, to a file
 * or to the log. Rows are pushed into the holder, looked up by position, then dumped or printed.
 * The tests also settle when rows survive: a dump that got as far as writing frees them, even if a
 * row failed, while a refused dump, a file that cannot be created and a print to the log keep
 * them. The last test takes a whole image through a dump and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DfuSupport.h"
#include "dfu/BufferHolder.h"
#include "dfu/dfuLIB/DFUBuffer.h"

namespace {

using namespace dfutest;
using Qiv::BufferHolder;
using Qiv::DFUBuffer;
using QivTest::LogMark;

class Capture : public DfuTest {
protected:
    // The holder is a single instance for the process, and some tests leave rows in it. The
    // expected positions and file sizes count from an empty capture, so each test activates it
    // anew.
    Capture() : holder(*BufferHolder::GetInstance()) { holder.activate(); }

    // Rows of count bytes at 0x00, 0x10, ...; byte k of row r is r * 16 + k.
    void push(unsigned rows, uint8_t count = 16) {
        // Numbering restarts with each call, so a second push repeats the addresses and bytes of
        // the first.
        for (unsigned r = 0; r < rows; ++r) {
            DFUBuffer::DFUBufferRow row{};
            row.count = count;
            row.address = static_cast<uint16_t>(r * 16);
            for (uint8_t k = 0; k < count; ++k) row.data[k] = static_cast<uint8_t>(r * 16 + k);
            holder.pushRecord(row);
        }
    }

    BufferHolder& holder;
    ConsoleRecorder console;
};

TEST_F(Capture, anEmptyDumpHoldsTheEndRecordOnly) {
    const fs::path path = scratchFile("empty.bin");
    ASSERT_TRUE(holder.dumpToFile(path));
    // The end record has count 00, address 0000 and type 01; the checksum FF brings the sum of its
    // bytes to 0x100, which is zero in the low byte.
    EXPECT_EQ(readFile(path), ":00000001FF\r\n");
}

TEST_F(Capture, dumpsEachRowAsALineEndedByCrLf) {
    const fs::path path = scratchFile("two.bin");
    writeFile(path, std::string(5000, 'x'));  // replaced, not overwritten in part
    push(2);
    ASSERT_TRUE(holder.dumpToFile(path));
    Bytes first, second;
    for (uint8_t k = 0; k < 16; ++k) {
        first.push_back(k);
        second.push_back(static_cast<uint8_t>(16 + k));
    }
    EXPECT_EQ(readFile(path), record(0, 0x0000, first) + record(0, 0x0010, second) + ":00000001FF\r\n");
    EXPECT_EQ(holder.getBuffer(0), nullptr);  // a dump frees the rows
}

TEST_F(Capture, handsOutRowsByPosition) {
    push(7);
    {
        LogMark log;
        // Seven rows occupy positions 0 to 6, so 7 is the first position past the end.
        EXPECT_EQ(holder.getBuffer(7), nullptr);
        EXPECT_TRUE(log.contains("There is no such record..."));
    }
    push(1);
    const uint8_t* eighth = holder.getBuffer(7);
    ASSERT_NE(eighth, nullptr);
    EXPECT_EQ(eighth[0], 0);  // the first row of the second push
    EXPECT_EQ(eighth[15], 15);
    ASSERT_NE(holder.getBuffer(6), nullptr);
    // Row 6 starts with 6 * 16 = 96; adding a row has not moved the earlier ones.
    EXPECT_EQ(holder.getBuffer(6)[0], 96);
}

TEST_F(Capture, anInactiveCaptureWritesNothing) {
    const fs::path path = scratchFile("kept.bin");
    writeFile(path, "old");
    push(1);
    holder.deactivate();
    holder.pushRecord(DFUBuffer::DFUBufferRow{});  // captured whether active or not
    EXPECT_FALSE(holder.dumpToFile(path));
    EXPECT_EQ(readFile(path), "old");
    EXPECT_NE(holder.getBuffer(0), nullptr);
    EXPECT_FALSE(holder.isActivated());
}

TEST_F(Capture, aRowThatCannotBeFormattedFailsTheDumpButNotTheOthers) {
    push(1);
    DFUBuffer::DFUBufferRow bad{};
    // One more byte than the 16 of a full row, which makes the formatting of this row fail.
    bad.count = 17;
    holder.pushRecord(bad);
    push(1);
    const fs::path path = scratchFile("partial.bin");
    LogMark log;
    EXPECT_FALSE(holder.dumpToFile(path));
    EXPECT_TRUE(log.contains("Creating line failed!"));
    // A full row takes 45 characters: the colon, 2 for the count, 4 for the address, 2 for the
    // type, 32 for the data, 2 for the checksum, and CR LF. The two good rows and the 13
    // characters of the end record make 103.
    EXPECT_EQ(readFile(path).size(), 2 * 45 + 13u);
    EXPECT_EQ(console.lines, std::vector<std::string>{"There was a problem during eeprom dump creation."});
    EXPECT_EQ(holder.getBuffer(0), nullptr);
}

TEST_F(Capture, aFileThatCannotBeMadeKeepsTheRows) {
    push(2);
    LogMark log;
    EXPECT_FALSE(holder.dumpToFile(scratchFile("no/such/folder/dump.bin")));
    EXPECT_EQ(console.lines, std::vector<std::string>{"Coudn't create file with EEPROM dump."});
    EXPECT_TRUE(log.contains("Coudn't create file with EEPROM dump."));
    EXPECT_NE(holder.getBuffer(1), nullptr);
}

TEST_F(Capture, printsTheSameLinesToTheLog) {
    push(2, 4);
    LogMark log;
    holder.printToLog();
    // The second row is at 0x0010 although the first holds only four bytes, because push spaces
    // rows 16 apart whatever their count.
    EXPECT_TRUE(log.contains(record(0, 0x0010, {16, 17, 18, 19}, false, "")));
    EXPECT_TRUE(log.contains(":00000001FF"));
    EXPECT_NE(holder.getBuffer(1), nullptr);  // the rows stay
}

// A read-back turned into records and dumped loads back as the same bytes,
// and objcopy reads the dump the same way.
TEST_F(Capture, aDumpReadsBackAsTheImage) {
    // 204805 bytes go beyond what a 16-bit address can reach, and the odd 5 leave both the last
    // row and the last 512-byte page partly filled.
    const std::size_t size = 200 * 1024 + 5;
    Qiv::DFUBufferReader reader;
    reader.init(size, 512);
    const Bytes bytes = randomBytes(size, 3);
    std::copy(bytes.begin(), bytes.end(), reader.data.begin());
    std::fill(reader.data.begin() + 0x8000, reader.data.begin() + 0x8400, 0xFF);  // two blank pages
    for (bool keepBlank : {true, false}) {
        SCOPED_TRACE(keepBlank);
        holder.activate();
        ASSERT_TRUE(reader.fromBuffer(keepBlank, 0));
        const fs::path path = scratchFile("readback.hex");
        ASSERT_TRUE(holder.dumpToFile(path));
        const std::string text = readFile(path);
        ASSERT_GE(text.size(), 13u);
        EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");

        Qiv::DFUBufferWriter again;
        again.init(size, 512);
        ASSERT_TRUE(again.toBuffer(path.c_str(), 0));
        std::size_t differing = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const bool blank = i >= 0x8000 && i < 0x8400;
            // With blank pages kept, their 0xFF bytes come back as data. With them left out, no
            // record covers the range and the cells must still read UNPROGRAMMED.
            const uint16_t expected = blank && !keepBlank ? Qiv::DFUBufferWriter::UNPROGRAMMED : reader.data[i];
            // Counting gives one failure with a total instead of up to 204805 separate ones.
            if (again.cells[i] != expected) ++differing;
        }
        EXPECT_EQ(differing, 0u);

        const fs::path bin = scratchFile("readback.bin");
        ASSERT_EQ(run({"objcopy", "-I", "ihex", "-O", "binary", path.string(), bin.string()}), 0);
        const std::string reference = readFile(bin);
        ASSERT_EQ(reference.size(), size);
        // The comparison starts past the blank range, which ends at 0x8400, because objcopy fills
        // a gap with its own byte, zero by default, and not with 0xFF. The bytes from 0x9000 on
        // still show that the data after the gap lands at the right offset.
        EXPECT_EQ(reference.compare(0x9000, std::string::npos,
                                    reinterpret_cast<const char*>(reader.data.data()) + 0x9000, size - 0x9000),
                  0);
    }
}

}  // namespace
