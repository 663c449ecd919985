#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace Qiv {

class DFUValidationHistory;

// Base of the memory images: owns the one scratch record through which a
// file is read and records are produced.
class DFUBuffer {
public:
    // One Intel HEX record.
    struct DFUBufferRow {
        uint8_t count;     // data bytes used
        uint8_t type;      // record type 0 to 5
        uint16_t address;  // 16-bit load offset
        uint8_t checksum;
        uint8_t data[257];
    };

    DFUBuffer();
    virtual ~DFUBuffer();
    DFUBuffer(const DFUBuffer&) = delete;
    DFUBuffer& operator=(const DFUBuffer&) = delete;

protected:
    std::unique_ptr<DFUBufferRow> row;
};

// The image to be programmed, loaded from an Intel HEX file. A cell above
// 0xFF is one that the file does not program.
class DFUBufferWriter : public DFUBuffer {
public:
    static constexpr uint16_t UNPROGRAMMED = 0xFFFF;

    void init(uint64_t size, uint64_t pageSize);

    // Loads the file; the cell of a byte is its address minus baseAddress.
    // True once the end-of-file record is reached; false (logged) on any
    // failure, bytes outside the image included.
    bool toBuffer(const char* path, uint32_t baseAddress);
    // The same from an open stream, which stays open.
    bool load(std::FILE* file, uint32_t baseAddress);

    // One record line into the scratch row.
    bool readFile(std::FILE* file);
    // Checksum and per-type form of the scratch row.
    bool validate();
    // Stores one byte; false when the address lies outside the image.
    bool convert(uint8_t value, uint32_t baseAddress, uint32_t address);

    const DFUBufferRow& scratch() const { return *row; }

    uint64_t size = 0;  // cells, taken as 32 bits
    uint64_t pageSize = 0;
    uint32_t blockFirst = 0;
    uint32_t blockLast = 0;
    uint32_t lowestWritten = 0xFFFFFFFF;
    uint32_t highestWritten = 0;
    uint32_t rangeFirst = 0;
    uint32_t rangeLast = 0;
    std::vector<uint16_t> cells;

private:
    void loadRecords(std::FILE* file, uint32_t baseAddress);
};

// The image read back from a device.
class DFUBufferReader : public DFUBuffer {
public:
    void init(uint64_t size, uint64_t pageSize);

    // Turns walkFirst..walkLast into records of up to 16 bytes for the
    // read-back capture; blank pages are left out unless kept.
    bool fromBuffer(bool keepBlankPages, uint32_t baseAddress);

    // Read-back against the writer over the writer's range: 0 equal, -1
    // equal on condition, -2 a wrong byte repeated, below -2 unequal.
    int compare(const DFUBufferWriter& writer, DFUValidationHistory& history) const;

    // One record as a line without line end into out (44 characters at
    // least); stores the checksum in the row.
    static bool intelCreateLine(DFUBufferRow* record, char* out);
    static void intelCreateCheck(DFUBufferRow* record);
    void intelClear(uint32_t address);
    // The extended-linear-address record of a 64 KiB segment base.
    static bool intelCreateOffsetRecord(uint32_t offset, char* out);

    uint64_t size = 0;
    uint64_t pageSize = 0;
    uint32_t blockFirst = 0;
    uint32_t blockLast = 0;
    uint32_t walkFirst = 0;
    uint32_t walkLast = 0;
    std::vector<uint8_t> data;

private:
    bool handOver();
};

// Wrong bytes seen over several read-backs of one write.
class DFUValidationHistory {
public:
    virtual ~DFUValidationHistory() = default;

    void addToHistory(uint32_t index, uint32_t value);
    std::map<uint32_t, uint32_t> getHistoryCpy(uint32_t iteration) const;
    // The wrong value recorded at index in that iteration, without a copy.
    bool lookup(uint32_t iteration, uint32_t index, uint32_t& value) const;
    uint32_t getIterations() const;
    void incrementIteration();
    uint32_t getCurrentIterationId() const;
    void printResult() const;
    void clear();

private:
    std::map<uint32_t, std::map<uint32_t, uint32_t>> history;
    uint32_t currentIteration = 0;
};

}  // namespace Qiv
