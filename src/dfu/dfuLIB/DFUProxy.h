#pragma once

#include <cstddef>
#include <cstdint>

#include "dfu/dfuLIB/DFUBuffer.h"
#include "dfu/dfuLIB/DFUConnector.h"

namespace Qiv {

enum QIV_DFU_MEM_TYPE : uint8_t {
    QIV_DFU_MEM_FLASH = 0,
    QIV_DFU_MEM_EEPROM = 1,
};

// The bootloader's command set on one device: each command is the data of a
// DNLOAD, answered through GETSTATUS and UPLOAD. Addresses travel as their
// low 16 bits; the 64 KiB page is chosen beforehand.
class DFUProxy {
public:
    // Status polling of an erase, in milliseconds.
    struct Timing {
        unsigned erasePollMs = 100;
        unsigned eraseLimitMs = 20000;
    };
    static Timing& timing();

    virtual ~DFUProxy() = default;

    bool erase(DFUUSBDev* dev, uint8_t memory);
    bool selectMemoryType(DFUUSBDev* dev, uint8_t memory);
    bool selectMemoryPage(DFUUSBDev* dev, uint16_t page);
    // 0 blank; the first address that is not blank plus 1; -1 on failure.
    int isPageEmpty(DFUUSBDev* dev, uint32_t first, uint32_t last);
    // 0 blank; -1 not blank or failure.
    int isBlank(DFUUSBDev* dev, uint32_t first, uint32_t last);
    bool startApp(DFUUSBDev* dev);

protected:
    // Advances the partial progress to the block that ends at blockLast of
    // the range first..last: 32 steps over a whole range.
    void notifyProgress(uint32_t first, uint32_t last, uint32_t blockLast);

    uint64_t progress = 0;
};

// Reads a memory into a reader image over its walk range.
class DFUProxyReader : public DFUProxy {
public:
    explicit DFUProxyReader(DFUBufferReader& image) : image(image) {}

    bool readSector(DFUUSBDev* dev, bool unused);
    bool read(DFUUSBDev* dev, uint8_t memory);

private:
    DFUBufferReader& image;
};

// Programs the programmed cells of a writer image into a memory.
class DFUProxyWriter : public DFUProxy {
public:
    static constexpr std::size_t BLOCK_BUFFER_SIZE = 1168;
    static constexpr std::size_t DATA_OFFSET = 64;
    static constexpr std::size_t MAX_BLOCK = 1024;
    static constexpr std::size_t SUFFIX_SIZE = 16;

    explicit DFUProxyWriter(DFUBufferWriter& image) : image(image) {}

    void initBuffer();
    bool write(DFUUSBDev* dev, bool isEeprom, bool skipBlankCheck);
    bool writeSector(DFUUSBDev* dev, bool isEeprom);
    static void writeHeader(uint8_t* buffer, uint32_t first, uint32_t last, bool flag);
    static void writeMsgEnd(uint8_t* start, uint8_t* suffix);

private:
    // A status of errFILE after programming: the device refuses writes.
    bool refusedAsProtected(DFUUSBDev* dev, const dfu_status_t& status);

    DFUBufferWriter& image;
};

}  // namespace Qiv
