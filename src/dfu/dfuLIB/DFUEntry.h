#pragma once

#include <cstdint>
#include <string>

#include "dfu/dfuLIB/DFUBuffer.h"
#include "dfu/dfuLIB/DFUConnector.h"
#include "dfu/dfuLIB/DFUProxy.h"

namespace Qiv {

// One piece of bootloader work and the memory geometry it runs on. Every
// field is zero unless filled.
struct QivDeviceConfig {
    int32_t deviceType = 0;
    uint32_t flashEnd = 0;  // last FLASH address; the image has flashEnd + 1 cells
    uint32_t appEnd = 0;
    uint32_t appStart = 0;
    uint64_t flashPageSize = 0;
    uint32_t bootEnd = 0;  // the bootloader's own section, which an image must leave empty
    uint32_t bootStart = 0;
    uint64_t eepromSize = 0;
    uint64_t eepromPageSize = 0;
    int32_t operation = 0;  // 1 erase, 2 write, 3 launch, 4 read
    bool force = false;     // write: no blank check; read: the whole range
    uint8_t eraseMemory = QIV_DFU_MEM_FLASH;
    const char* file = nullptr;  // Intel HEX file of a write
    uint8_t readMemory = QIV_DFU_MEM_FLASH;
    uint8_t writeMemory = QIV_DFU_MEM_FLASH;
};

// The operations on one device in its bootloader. Each builds its images and
// proxies for one call and never lets an exception out.
class DFUEntry {
public:
    enum Operation : int32_t { ERASE = 1, WRITE = 2, LAUNCH = 3, READ = 4 };
    // Results of validate.
    enum Validation : int { DIFFERS = 0, EQUAL = 1, EQUAL_ON_CONDITION = 2, CONDITION_FAILED = 3 };

    static bool start(DFUUSBDev* dev, QivDeviceConfig* config);
    static bool erase(DFUUSBDev* dev, QivDeviceConfig* config);
    // Programs the file and proves it by reading it back.
    static bool write(DFUUSBDev* dev, QivDeviceConfig* config);
    // Reads a memory into rows of the read-back capture.
    static bool read(DFUUSBDev* dev, QivDeviceConfig* config);
    static bool launch(DFUUSBDev* dev, QivDeviceConfig* config);
    static int validate(DFUUSBDev* dev, QivDeviceConfig* config, DFUBufferWriter* image, unsigned char memory,
                        DFUValidationHistory& history);

    // Whether a write of this record would program its file: the file loads
    // and every byte lies in the range that may be programmed. Talks to no
    // device; on false, why is the text the write would fail with.
    static bool checkImage(QivDeviceConfig* config, std::string& why);

private:
    // Loads the record's file into image, narrowed to the range a write may
    // program; throws the write's failure text.
    static void loadImage(QivDeviceConfig* config, DFUBufferWriter& image);
};

}  // namespace Qiv
