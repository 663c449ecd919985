#include "dfu/dfuLIB/DFUProxy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/LoggerQiv.h"
#include "helpers/QivSWMonitorHelper.h"

namespace Qiv {

namespace {

using Clock = std::chrono::steady_clock;

// Command bytes; addresses and pages follow high byte first.
constexpr uint8_t kEraseCommand[] = {0x04, 0x00, 0xFF};
constexpr uint8_t kStartAppCommand[] = {0x04, 0x03, 0x00};

// The DFU 1.1 file suffix, reversed: CRC 0, length 16, "DFU" signature,
// version 1.10, and device, product and vendor 0xFFFF.
constexpr uint8_t kSuffix[DFUProxyWriter::SUFFIX_SIZE] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x44, 0x46, 0x55,
                                                          0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr uint32_t kPageBits = 16;
constexpr uint32_t kPageMask = 0xFFFF;

IProgressMonitor* monitor() { return QivSWMonitorHelper::_monitor.load(); }

// A console line of the firmware tool, also kept in the log.
void consoleLine(const std::string& text) {
    if (IProgressMonitor* m = monitor()) m->addTextLine(text);
    QIV_LOG_INFO(text);
}

void setPartialProgressSize(uint32_t size) {
    if (IProgressMonitor* m = monitor()) m->setPartialProgressSize(size);
}

void incrementPartialProgress() {
    if (IProgressMonitor* m = monitor()) m->incrementPartialProgressStatus();
}

int download(DFUUSBDev* dev, const uint8_t* bytes, std::size_t length) {
    // The requests never write through the pointer of a download.
    return DFUConnector::dfu_download(dev, length, const_cast<uint8_t*>(bytes), true);
}

// Sends a command and judges its status: status 0 is success; an error state
// is cleared before the failure is reported.
bool commandWithStatus(DFUUSBDev* dev, const uint8_t* command, std::size_t length, const char* downloadFailed,
                       const char* getFailed) {
    if (download(dev, command, length) != static_cast<int>(length)) {
        QIV_LOG_ERROR(downloadFailed);
        return false;
    }
    dfu_status_t status;
    if (DFUConnector::dfu_get_status(dev, &status) != 0) {
        QIV_LOG_ERROR(getFailed);
        return false;
    }
    if (status.bStatus == DFU_STATUS_OK) return true;
    QIV_LOG_DEBUG("Error: " << static_cast<int>(status.bStatus));
    if (status.bState == DFU_STATE_DFU_ERROR) DFUConnector::dfu_clear_status(dev);
    return false;
}

}  // namespace

DFUProxy::Timing& DFUProxy::timing() {
    static Timing values;
    return values;
}

bool DFUProxy::selectMemoryType(DFUUSBDev* dev, uint8_t memory) {
    QIV_LOG_TRACE("selectMemoryType");
    if (dev == nullptr) {
        QIV_LOG_ERROR("ERROR: Device is NULL.");
        return false;
    }
    const uint8_t command[] = {0x06, 0x03, 0x00, memory};
    return commandWithStatus(dev, command, sizeof(command), "DFU operation DOWNLOAD FAILED!",
                             "DFU operation GET FAILED!");
}

bool DFUProxy::selectMemoryPage(DFUUSBDev* dev, uint16_t page) {
    if (dev == nullptr) {
        QIV_LOG_ERROR("USB DEV is NULL");
        return false;
    }
    QIV_LOG_TRACE("SELECT PAGE: " << page);
    const uint8_t high = static_cast<uint8_t>(page >> 8);
    const uint8_t low = static_cast<uint8_t>(page);
    QIV_LOG_INFO("Setting memory page: " << page << " , message[3]: " << static_cast<unsigned>(high)
                                         << ", message[4]: " << static_cast<unsigned>(low));
    const uint8_t command[] = {0x06, 0x03, 0x01, high, low};
    return commandWithStatus(dev, command, sizeof(command), "DFU OPERATION DOWNLOAD FAILED!",
                             "DFU OPERATION GET FAILED!");
}

bool DFUProxy::erase(DFUUSBDev* dev, uint8_t memory) {
    if (dev == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTS!");
        return false;
    }
    if (memory >= 2) {
        QIV_LOG_ERROR("WRONG Mem type: " << static_cast<int>(memory));
        return false;
    }
    QIV_LOG_INFO("Selecting memory type before erase");
    if (!selectMemoryType(dev, memory)) {
        QIV_LOG_ERROR("Error during memory select");
        return false;
    }
    if (download(dev, kEraseCommand, sizeof(kEraseCommand)) != static_cast<int>(sizeof(kEraseCommand))) {
        QIV_LOG_ERROR("DFU DOWNLOAD ERROR");
        return false;
    }

    // Done only when the bootloader says OK. While it reports the erase as
    // not done, ask again about every poll interval, up to the limit.
    const Clock::time_point start = Clock::now();
    const auto limit = std::chrono::milliseconds(timing().eraseLimitMs);
    const auto pause = std::chrono::milliseconds(timing().erasePollMs);
    unsigned failedPolls = 0;
    for (;;) {
        dfu_status_t status;
        if (DFUConnector::dfu_get_status(dev, &status) != 0) {
            DFUConnector::dfu_clear_status(dev);
            consoleLine("ERASE ERROR");
            ++failedPolls;
        } else if (status.bStatus == DFU_STATUS_OK) {
            return true;
        } else if (status.bStatus != DFU_STATUS_ERR_NOTDONE || status.bState != DFU_STATE_DFU_DNBUSY) {
            QIV_LOG_ERROR("Erase FAILED, status: " << static_cast<unsigned>(status.bStatus)
                                                   << ", state: " << static_cast<unsigned>(status.bState));
            DFUConnector::dfu_clear_status(dev);
            consoleLine("ERASE ERROR");
            return false;
        }
        if (failedPolls > 9) {
            QIV_LOG_ERROR("Erase status could not be read.");
            return false;
        }
        if (Clock::now() - start >= limit) {
            QIV_LOG_ERROR("Erase not finished within " << timing().eraseLimitMs << " ms.");
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

int DFUProxy::isPageEmpty(DFUUSBDev* dev, uint32_t first, uint32_t last) {
    if (dev == nullptr) {
        QIV_LOG_ERROR("USB DEV is NULL.");
        return -1;
    }
    if (first > last) {
        QIV_LOG_ERROR("ADDR wrongly set: " << last << "-" << first);
        return -1;
    }
    if (last >= 0x10000) {
        QIV_LOG_ERROR("Address out of range: " << last);
        return -1;
    }
    const uint8_t command[] = {0x03,
                               0x01,
                               static_cast<uint8_t>(first >> 8),
                               static_cast<uint8_t>(first),
                               static_cast<uint8_t>(last >> 8),
                               static_cast<uint8_t>(last)};
    if (download(dev, command, sizeof(command)) != static_cast<int>(sizeof(command))) {
        QIV_LOG_ERROR("DFU OPERATION DOWNLOAD FAILED!");
        return -1;
    }
    dfu_status_t status;
    if (DFUConnector::dfu_get_status(dev, &status) != 0) {
        QIV_LOG_ERROR("DFU OPERATION GET FAILED!");
        return -1;
    }
    if (status.bStatus == DFU_STATUS_OK) {
        QIV_LOG_DEBUG("Flash " << first << "-" << last << " is empty.");
        return 0;
    }
    if (status.bStatus == DFU_STATUS_ERR_CHECK_ERASED) {
        QIV_LOG_WARNING("NOT bank." << "\n");
        uint8_t address[2] = {};
        if (DFUConnector::dfu_upload(dev, sizeof(address), address) != static_cast<int>(sizeof(address))) {
            QIV_LOG_ERROR("DFU OPERATION UPLOAD FAILED!");
            return -1;
        }
        const int at = address[0] << 8 | address[1];
        QIV_LOG_WARNING("ADDR: " << at);
        return at + 1;
    }
    QIV_LOG_ERROR("Error: " << static_cast<int>(status.bStatus));
    if (status.bState == DFU_STATE_DFU_ERROR) DFUConnector::dfu_clear_status(dev);
    return -1;
}

int DFUProxy::isBlank(DFUUSBDev* dev, uint32_t first, uint32_t last) {
    try {
        if (dev == nullptr) throw std::runtime_error("USB DEV is NULL.");
        if (first > last) throw std::runtime_error("ADDRESS wrongly SET");
        selectMemoryType(dev, QIV_DFU_MEM_FLASH);
        for (uint32_t a = first;;) {
            const uint32_t chunkEnd = std::min(a | kPageMask, last);
            if (!selectMemoryPage(dev, static_cast<uint16_t>(a >> kPageBits)))
                throw std::runtime_error("Memory PAGE select FAILED!");
            const int result = isPageEmpty(dev, a & kPageMask, chunkEnd & kPageMask);
            if (result > 0) {
                throw std::runtime_error("FLASH NOT BLANK: " +
                                         std::to_string((a & ~kPageMask) + static_cast<uint32_t>(result) - 1));
            }
            if (result < 0) throw std::runtime_error("CHECK FAILED: " + std::to_string(result));
            QIV_LOG_TRACE("Flash blank " << a << "-" << chunkEnd);
            if (chunkEnd == last) return 0;
            a = chunkEnd + 1;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        return -1;
    }
}

bool DFUProxy::startApp(DFUUSBDev* dev) {
    // The start command is judged by its status like every other command:
    // through the tunnel a refused start shows nowhere else.
    if (!commandWithStatus(dev, kStartAppCommand, sizeof(kStartAppCommand), "DFU OPERATION DOWNLOAD FAILED!",
                           "DFU OPERATION GET FAILED!") ||
        DFUConnector::dfu_download(dev, 0, nullptr, false) != 0) {
        QIV_LOG_ERROR("DFU OPERATION DOWNLOAD FAILED!");
        return false;
    }
    return true;
}

void DFUProxy::notifyProgress(uint32_t first, uint32_t last, uint32_t blockLast) {
    const uint64_t span = static_cast<uint64_t>(last) - first + 1;
    const uint64_t done = (static_cast<uint64_t>(blockLast) - first + 1) * 32;
    while (done > progress) {
        incrementPartialProgress();
        progress += span;
    }
}

// ---- reading ----

bool DFUProxyReader::readSector(DFUUSBDev* dev, bool) {
    if (image.blockLast < image.blockFirst) {
        QIV_LOG_WARNING("START wrongly set!.");
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(image.blockLast) - image.blockFirst + 1;
    if (length > DFUProxyWriter::MAX_BLOCK) {
        QIV_LOG_WARNING("SIZE TOO BIG!");
        return false;
    }
    if (image.blockLast >= image.data.size()) {
        QIV_LOG_ERROR("Block outside the image: " << image.blockFirst << "-" << image.blockLast);
        return false;
    }
    const uint8_t command[] = {0x03,
                               0x00,
                               static_cast<uint8_t>(image.blockFirst >> 8),
                               static_cast<uint8_t>(image.blockFirst),
                               static_cast<uint8_t>(image.blockLast >> 8),
                               static_cast<uint8_t>(image.blockLast)};
    if (download(dev, command, sizeof(command)) != static_cast<int>(sizeof(command))) {
        QIV_LOG_WARNING("DFU OPERATION DOWNLOAD FAILED!");
        return false;
    }
    const int result = DFUConnector::dfu_upload(dev, length, image.data.data() + image.blockFirst);
    if (result == static_cast<int>(length)) return true;
    if (result >= 0) {
        // Fewer bytes than the block: the rest of it would read as erased.
        QIV_LOG_ERROR("SHORT READ: " << result << " of " << length << " bytes");
        return false;
    }
    QIV_LOG_ERROR("ERROR DFU Upload result < 0 : " << result);
    QIV_LOG_DEBUG("DFU OPERATION UPLOAD RESULT: " << result);
    dfu_status_t status;
    if (DFUConnector::dfu_get_status(dev, &status) != 0) {
        consoleLine("DFU COMMUNICATION ERROR.");
    } else if (status.bStatus == DFU_STATUS_ERR_FILE) {
        consoleLine("DEVICE is write protected, please contact manufacturer for more information.");
    } else {
        consoleLine("UNKNOWN Error code: " + std::to_string(status.bStatus) + ", please send logs to manufacturer.");
    }
    DFUConnector::dfu_clear_status(dev);
    return false;
}

bool DFUProxyReader::read(DFUUSBDev* dev, uint8_t memory) {
    if (dev == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTS!");
        return false;
    }
    if (memory >= 2) {
        QIV_LOG_ERROR("WRONG Mem type: " << static_cast<int>(memory));
        return false;
    }
    if (!selectMemoryType(dev, memory)) {
        QIV_LOG_ERROR("Error during memory select");
        return false;
    }
    setPartialProgressSize(33);
    try {
        image.blockFirst = image.walkFirst;
        uint32_t page = image.walkFirst >> kPageBits;
        if (!selectMemoryPage(dev, static_cast<uint16_t>(page)))
            throw std::runtime_error("error selecting memory page: " + std::to_string(page));
        while (image.blockFirst <= image.walkLast) {
            if (image.blockFirst >> kPageBits != page) {
                page = image.blockFirst >> kPageBits;
                if (!selectMemoryPage(dev, static_cast<uint16_t>(page)))
                    throw std::runtime_error("error selecting memory page: " + std::to_string(page));
            }
            image.blockLast = std::min({image.blockFirst + static_cast<uint32_t>(DFUProxyWriter::MAX_BLOCK - 1),
                                        image.blockFirst | kPageMask, image.walkLast});
            if (!readSector(dev, false)) throw std::runtime_error("READ ERROR!");
            notifyProgress(image.walkFirst, image.walkLast, image.blockLast);
            if (image.blockLast == UINT32_MAX) break;
            image.blockFirst = image.blockLast + 1;
        }
        incrementPartialProgress();
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        consoleLine("ERROR!");
        return false;
    }
}

// ---- writing ----

void DFUProxyWriter::initBuffer() {
    if (image.pageSize == 0) return;
    const uint64_t cells = image.cells.size();
    for (uint64_t page = 0; page < cells && page < image.rangeLast; page += image.pageSize) {
        const auto begin = image.cells.begin() + static_cast<std::ptrdiff_t>(page);
        const auto end = image.cells.begin() + static_cast<std::ptrdiff_t>(std::min(page + image.pageSize, cells));
        if (std::any_of(begin, end, [](uint16_t c) { return c <= 0xFF; })) {
            std::for_each(begin, end, [](uint16_t& c) {
                if (c > 0xFF) c = 0xFF;
            });
        }
    }
}

bool DFUProxyWriter::write(DFUUSBDev* dev, bool isEeprom, bool skipBlankCheck) {
    initBuffer();
    const auto& cells = image.cells;
    const auto programmed = [](uint16_t c) { return c <= 0xFF; };
    const auto firstProgrammed = std::find_if(cells.begin(), cells.end(), programmed);
    if (firstProgrammed != cells.end()) {
        image.lowestWritten = static_cast<uint32_t>(firstProgrammed - cells.begin());
        const auto lastProgrammed = std::find_if(cells.rbegin(), cells.rend(), programmed);
        image.highestWritten = static_cast<uint32_t>(cells.rend() - lastProgrammed - 1);
    } else {
        image.lowestWritten = 0xFFFFFFFF;
    }
    QIV_LOG_TRACE("F: " << image.rangeFirst << "," << image.rangeLast << ".");
    QIV_LOG_TRACE("FS: " << image.lowestWritten << ", PS: " << image.pageSize);
    QIV_LOG_TRACE("FE: " << image.highestWritten << ", PS: " << image.pageSize);
    if (firstProgrammed == cells.end()) {
        QIV_LOG_ERROR("ERROR: DATA INITIALIZATION PROBLEM!");
        return false;
    }
    if (image.lowestWritten < image.rangeFirst || image.highestWritten > image.rangeLast) {
        QIV_LOG_ERROR("TOO MUCH DATA!");
        return false;
    }
    if (!skipBlankCheck && isBlank(dev, image.lowestWritten, image.highestWritten) != 0) {
        QIV_LOG_ERROR("Sectors are not blank, quit!");
        return false;
    }
    if (!selectMemoryType(dev, isEeprom ? QIV_DFU_MEM_EEPROM : QIV_DFU_MEM_FLASH)) return false;

    setPartialProgressSize(33);
    try {
        const uint32_t highest = image.highestWritten;
        image.blockFirst = image.lowestWritten;
        uint32_t page = image.blockFirst >> kPageBits;
        if (!selectMemoryPage(dev, static_cast<uint16_t>(page)))
            throw std::runtime_error("PAGE SELECT ERROR: " + std::to_string(page));
        while (image.blockFirst <= highest) {
            if (image.blockFirst >> kPageBits != page) {
                page = image.blockFirst >> kPageBits;
                if (!selectMemoryPage(dev, static_cast<uint16_t>(page)))
                    throw std::runtime_error("PAGE SELECT(2) ERROR: " + std::to_string(page));
            }
            // The run of programmed cells from here, inside this page and at
            // most one block long.
            const uint32_t limit = std::min(
                {highest, image.blockFirst | kPageMask, image.blockFirst + static_cast<uint32_t>(MAX_BLOCK - 1)});
            uint32_t last = image.blockFirst;
            while (last < limit && cells[last + 1] <= 0xFF) ++last;
            image.blockLast = last;
            QIV_LOG_TRACE("WRITE: " << image.blockFirst << "-" << image.blockLast);
            if (!writeSector(dev, isEeprom)) throw std::runtime_error("Can't write sector");

            uint64_t next = static_cast<uint64_t>(last) + 1;
            while (next <= highest && cells[next] > 0xFF) ++next;
            notifyProgress(image.lowestWritten, highest, image.blockLast);
            if (next > highest) break;
            image.blockFirst = static_cast<uint32_t>(next);
        }
        image.blockFirst = image.blockLast + 1;
        incrementPartialProgress();
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        consoleLine("ERROR");
        return false;
    }
}

bool DFUProxyWriter::refusedAsProtected(DFUUSBDev* dev, const dfu_status_t& status) {
    if (status.bStatus != DFU_STATUS_ERR_FILE) return false;
    consoleLine("Can't write _ WRITE PROTECTION IS ON.");
    DFUConnector::dfu_clear_status(dev);
    return true;
}

bool DFUProxyWriter::writeSector(DFUUSBDev* dev, bool isEeprom) {
    const std::size_t count = static_cast<std::size_t>(image.blockLast) - image.blockFirst + 1;
    if (image.blockLast < image.blockFirst || count > MAX_BLOCK || image.blockLast >= image.cells.size()) {
        QIV_LOG_ERROR("Wrong block: " << image.blockFirst << "-" << image.blockLast);
        return false;
    }
    uint8_t buffer[BLOCK_BUFFER_SIZE] = {};
    writeHeader(buffer, image.blockFirst, image.blockLast, isEeprom);
    buffer[1] = 0x00;  // the bootloaders take the memory from the select command
    uint8_t* data = buffer + DATA_OFFSET + image.blockFirst % 64;
    for (std::size_t k = 0; k < count; ++k) data[k] = static_cast<uint8_t>(image.cells[image.blockFirst + k]);
    writeMsgEnd(buffer, data + count);
    const std::size_t length = static_cast<std::size_t>(data - buffer) + count + SUFFIX_SIZE;

    dfu_status_t status;
    if (download(dev, buffer, length) != static_cast<int>(length)) {
        if (DFUConnector::dfu_get_status(dev, &status) == 0 && refusedAsProtected(dev, status)) return false;
        QIV_LOG_ERROR("DFU OPERATION DOWNLOAD FAILED!");
        return false;
    }
    if (DFUConnector::dfu_get_status(dev, &status) != 0) {
        QIV_LOG_ERROR("DFU OPERATION GET FAILED!");
        return false;
    }
    if (status.bStatus == DFU_STATUS_OK) {
        QIV_LOG_DEBUG("Write DONE.");
        return true;
    }
    if (refusedAsProtected(dev, status)) return false;
    QIV_LOG_ERROR("Write ERROR: " << static_cast<int>(status.bStatus));
    if (status.bState == DFU_STATE_DFU_ERROR) DFUConnector::dfu_clear_status(dev);
    return false;
}

void DFUProxyWriter::writeHeader(uint8_t* buffer, uint32_t first, uint32_t last, bool flag) {
    buffer[0] = 0x01;
    buffer[1] = flag ? 0x01 : 0x00;
    buffer[2] = static_cast<uint8_t>(first >> 8);
    buffer[3] = static_cast<uint8_t>(first);
    buffer[4] = static_cast<uint8_t>(last >> 8);
    buffer[5] = static_cast<uint8_t>(last);
}

void DFUProxyWriter::writeMsgEnd(uint8_t* start, uint8_t* suffix) {
    if (start == nullptr || suffix == nullptr) return;
    std::memcpy(suffix, kSuffix, sizeof(kSuffix));
}

}  // namespace Qiv
