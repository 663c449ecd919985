/*
 * Runs one bootloader job, chosen by config->operation: erase, write, launch or read. A write
 * loads and checks the image, programs it, then reads the memory back up to three times, with one
 * history shared by the comparisons. A read fetches the range, trims erased pages from its ends
 * and turns the rest into records. loadImage reports refusals by throwing; checkImage, write,
 * validate and read catch standard exceptions, log them and return a failure value, while erase
 * and launch have no handler.
 */
#include "dfu/dfuLIB/DFUEntry.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "dfu/DFUConsole.h"

namespace Qiv {

namespace {

// Counts read-backs, not programming runs: the memory is written once.
constexpr int kValidationTries = 3;

// Every value but EEPROM reads as FLASH; write calls this after loadImage has refused other types.
const char* memoryName(uint8_t memory) { return memory == QIV_DFU_MEM_EEPROM ? "EEPROM" : "FLASH"; }

}  // namespace

bool DFUEntry::start(DFUUSBDev* dev, QivDeviceConfig* config) {
    if (config == nullptr) {
        QIV_LOG_ERROR("Not supported.");
        return false;
    }
    switch (config->operation) {
        case ERASE: return erase(dev, config);
        case WRITE: return write(dev, config);
        case LAUNCH: return launch(dev, config);
        case READ: return read(dev, config);
        default:
            QIV_LOG_ERROR("Not supported.");
            return false;
    }
}

bool DFUEntry::erase(DFUUSBDev* dev, QivDeviceConfig* config) {
    // The figure is for the log only; what is erased depends on eraseMemory.
    QIV_LOG_DEBUG("ERASE: " << static_cast<int64_t>(config->appEnd) - config->appStart);
    DFUProxy proxy;
    return proxy.erase(dev, config->eraseMemory);
}

// The order matters: init sizes the cells, toBuffer fills them, and only then can the range and
// bootloader checks look at them. After a throw the image may be partly loaded and must not be
// used.
void DFUEntry::loadImage(QivDeviceConfig* config, DFUBufferWriter& image) {
    const bool flash = config->writeMemory == QIV_DFU_MEM_FLASH;
    if (!flash && config->writeMemory != QIV_DFU_MEM_EEPROM) throw std::runtime_error("Wrong memory TYPE!");
    if (flash) {
        // flashEnd is the last address, so there is one cell more: 0x1FFFF gives 0x20000.
        image.init(static_cast<uint64_t>(config->flashEnd) + 1, config->flashPageSize);
    } else {
        image.init(config->eepromSize, config->eepromPageSize);
    }
    // With base address 0 a cell's index is the address in the file, which the checks below rely
    // on.
    if (image.cells.empty() || !image.toBuffer(config->file, 0)) throw std::runtime_error("ERROR on conversion!");
    if (flash) {
        image.rangeFirst = config->appStart;
        image.rangeLast = config->appEnd;
        // A start above the end means that there is no bootloader area to protect.
        if (config->bootStart <= config->bootEnd) {
            // The 64-bit counter can step past a bootEnd of 0xFFFFFFFF, where a 32-bit one would
            // wrap and never finish. A cell up to 0xFF is one the file programs, so even an
            // explicit 0xFF byte in this area is refused.
            for (uint64_t a = config->bootStart; a <= config->bootEnd && a < image.cells.size(); ++a) {
                if (image.cells[a] <= 0xFF) throw std::runtime_error("BOOTLOADER or CODE - WRONG POSITION.");
            }
        }
    }
    // What the command layer refuses once it has the device: checked here
    // too, so that a caller can refuse a file before it touches a unit.
    if (image.lowestWritten > image.highestWritten) throw std::runtime_error("ERROR: DATA INITIALIZATION PROBLEM!");
    // Both limits are inclusive: with a range ending at 0x1FFF, a byte there passes and one at
    // 0x2000 is refused.
    if (image.lowestWritten < image.rangeFirst || image.highestWritten > image.rangeLast) {
        throw std::runtime_error("TOO MUCH DATA!");
    }
}

// Needs no device and runs the same loadImage as write, so both refuse the same files. The text in
// why is set only on failure.
bool DFUEntry::checkImage(QivDeviceConfig* config, std::string& why) {
    try {
        DFUBufferWriter image;
        loadImage(config, image);
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        why = e.what();
        return false;
    }
}

bool DFUEntry::write(DFUUSBDev* dev, QivDeviceConfig* config) {
    try {
        DFUBufferWriter image;
        loadImage(config, image);
        const uint8_t memory = config->writeMemory;
        DFUProxyWriter writer(image);
        if (!writer.write(dev, memory == QIV_DFU_MEM_EEPROM, config->force)) throw std::runtime_error("Can't WRITE!");

        dfuconsole::mainStep();
        dfuconsole::partialLabel(std::string(memoryName(memory)) + " validate");

        // Only a read-back equal to the image counts. One that differs in
        // other bytes each time is read again; a wrong byte that comes back
        // with the same value has been programmed wrong.
        DFUValidationHistory history;
        // The history lives outside the loop, because a repeated wrong byte can only be recognised
        // against earlier read-backs.
        for (int attempt = 0; attempt < kValidationTries; ++attempt) {
            QIV_LOG_INFO("VALIDATION TRY: " << attempt);
            switch (validate(dev, config, &image, memory, history)) {
                case EQUAL:
                    return true;
                case EQUAL_ON_CONDITION:
                    QIV_LOG_INFO("Read-back differs from the image again, in other bytes: not accepted.");
                    history.printResult();
                    break;
                // Leaves the loop by throwing, so no tries are spent on a byte that stays wrong.
                case CONDITION_FAILED:
                    QIV_LOG_INFO("Conditional validation detected an issue - UPGRADE fails.");
                    dfuconsole::line("Conditional validation FAILED.");
                    history.printResult();
                    throw std::runtime_error("Memory did not validate.");
                // DIFFERS, which also covers a read-back that failed, uses up one try.
                default:
                    break;
            }
        }
        throw std::runtime_error("Memory did not validate.");
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        return false;
    }
}

int DFUEntry::validate(DFUUSBDev* dev, QivDeviceConfig*, DFUBufferWriter* image, unsigned char memory,
                       DFUValidationHistory& history) {
    try {
        DFUBufferReader reader;
        // Same size and page size as the image, so that equal indexes mean equal addresses; the
        // walk limits then keep the read to the range being programmed.
        reader.init(image->size, image->pageSize);
        reader.walkFirst = image->rangeFirst;
        reader.walkLast = image->rangeLast;
        DFUProxyReader proxy(reader);
        if (!proxy.read(dev, memory)) throw std::runtime_error("ERROR: could not read memory!");
        switch (reader.compare(*image, history)) {
            case 0: return EQUAL;
            case -1: return EQUAL_ON_CONDITION;
            case -2: return CONDITION_FAILED;
            default: return DIFFERS;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
        // A failed read is not final: write sees an ordinary difference and tries again.
        return DIFFERS;
    }
}

bool DFUEntry::read(DFUUSBDev* dev, QivDeviceConfig* config) {
    try {
        DFUBufferReader image;
        uint64_t pageSize = 0;
        switch (config->readMemory) {
            case QIV_DFU_MEM_EEPROM:
                pageSize = config->eepromPageSize;
                image.init(config->eepromSize, pageSize);
                break;
            case QIV_DFU_MEM_FLASH:
                pageSize = config->flashPageSize;
                image.init(static_cast<uint64_t>(config->flashEnd) + 1, pageSize);
                image.walkFirst = config->appStart;
                image.walkLast = config->appEnd;
                break;
            default:
                throw std::runtime_error("Wrong memory TYPE!");
        }
        // Guards the code below, which divides by pageSize and indexes data up to walkLast.
        if (image.data.empty() || pageSize == 0 || image.walkFirst > image.walkLast ||
            image.walkLast >= image.data.size()) {
            throw std::runtime_error("Wrong memory geometry!");
        }
        DFUProxyReader proxy(image);
        if (!proxy.read(dev, config->readMemory)) throw std::runtime_error("ERROR: MEM READ FAILED!!!!!");

        if (config->force) {
            image.walkFirst = 0;
        } else {
            // Erased pages at either end of the range are left out.
            const auto pageOf = [pageSize](uint64_t a) { return a / pageSize; };
            const auto& data = image.data;
            // 64-bit copies let the counter go past last even when that is the highest 32-bit
            // address.
            uint64_t first = image.walkFirst;
            uint64_t last = image.walkLast;
            // Each scan moves the boundary as it enters a page, before it
            // looks at the byte there.
            uint64_t a = first;
            // With pages of 0x100, a range from 0 and the first programmed byte at 0x123, first
            // moves to 0x100 on entering that page and the scan stops at 0x123. If the first page
            // holds data, first stays as it was, even in mid-page.
            for (; a <= last; ++a) {
                if (pageOf(a) > pageOf(first)) first = a;
                if (data[a] != 0xFF) break;
            }
            // Getting past last means that the whole range is blank; it is then replaced by the
            // page at address 0.
            if (a > last) {
                first = 0;
                last = pageSize - 1;
            } else {
                // The same from the other end: from 0x3FF with the last programmed byte at 0x210,
                // last becomes 0x2FF. Stopping at first keeps the range from turning inside out.
                for (uint64_t b = last; b > first; --b) {
                    if (pageOf(b) < pageOf(last)) last = b;
                    if (data[b] != 0xFF) break;
                }
            }
            image.walkFirst = static_cast<uint32_t>(first);
            // The blank case sets last from the page size alone, which may exceed a memory smaller
            // than one page.
            image.walkLast = static_cast<uint32_t>(std::min<uint64_t>(last, image.data.size() - 1));
        }
        // force also decides whether blank pages inside the range are kept.
        if (!image.fromBuffer(config->force, 0)) throw std::runtime_error("converting from BUFFER failed.");
        std::fflush(stdout);
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

bool DFUEntry::launch(DFUUSBDev* dev, QivDeviceConfig*) {
    ScopeLogger scope(__FILE__, __LINE__, "launch", ILoggerLevel::INFO_LEVEL);
    DFUProxy proxy;
    return proxy.startApp(dev);
}

}  // namespace Qiv
