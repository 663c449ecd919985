/*
 * Keeps DFU buffer rows in memory and turns them into Intel HEX text, for a file or for the log.
 * Both activate and deactivate empty the store, so rows have to be used between the two, and
 * dumpToFile refuses to work outside that span. A pointer from getBuffer points into the stored
 * row and dies when the rows are cleared.
 */
#include "dfu/BufferHolder.h"

#include <stdexcept>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "helpers/QivSWMonitorHelper.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

constexpr const char* kEndRecord = ":00000001FF";

// A console line of the firmware tool, also kept in the log.
void consoleLine(const std::string& text) {
    // Loaded once, so the pointer tested is also the pointer used.
    if (IProgressMonitor* monitor = QivSWMonitorHelper::_monitor.load()) monitor->addTextLine(text);
    QIV_LOG_INFO(text);
}

}  // namespace

void BufferHolder::activate() {
    ScopeLogger scope(__FILE__, __LINE__, "activate", ILoggerLevel::INFO_LEVEL);
    rows.clear();
    rows.shrink_to_fit();
    activated = true;
}

void BufferHolder::deactivate() {
    ScopeLogger scope(__FILE__, __LINE__, "deactivate", ILoggerLevel::INFO_LEVEL);
    rows.clear();
    rows.shrink_to_fit();
    activated = false;
}

void BufferHolder::eraseElements() {
    rows.clear();
    rows.shrink_to_fit();
}

void BufferHolder::pushRecord(const DFUBuffer::DFUBufferRow& row) { rows.push_back(row); }

uint8_t* BufferHolder::getBuffer(uint32_t index) {
    try {
        return rows.at(index).data;
    } catch (const std::out_of_range& e) {
        QIV_LOG_ERROR("There is no such record..." << e.what());
        return nullptr;
    }
}

bool BufferHolder::dumpToFile(const std::string& path) {
    if (!activated) return false;
    std::string content;
    // A line has at most 43 characters plus CR LF, 45 in all, and the end record has 11 plus 2: 32
    // rows reserve 32 * 45 + 13 = 1453 bytes.
    content.reserve(rows.size() * 45 + 13);
    bool failed = false;
    char line[44];
    for (DFUBuffer::DFUBufferRow& row : rows) {
        if (!DFUBufferReader::intelCreateLine(&row, line)) {
            QIV_LOG_ERROR("Creating line failed!");
            // The row is left out and the rest is still written, so false can come back although
            // the file exists.
            failed = true;
            continue;
        }
        content += line;
        content += "\r\n";
    }
    content += kEndRecord;
    content += "\r\n";
    // Replaced in one step: a reader never meets half a dump.
    if (!FileHelper::writeFileAtomically(path, content)) {
        consoleLine("Coudn't create file with EEPROM dump.");
        return false;
    }
    // Reached only after a successful write; a failed one keeps the rows.
    eraseElements();
    if (failed) {
        consoleLine("There was a problem during eeprom dump creation.");
        return false;
    }
    return true;
}

void BufferHolder::printToLog() {
    char line[44];
    for (DFUBuffer::DFUBufferRow& row : rows) {
        if (!DFUBufferReader::intelCreateLine(&row, line)) {
            QIV_LOG_ERROR("Creating line failed!");
            continue;
        }
        QIV_LOG_TRACE(line);
    }
    QIV_LOG_TRACE(kEndRecord << "\r\n");
}

}  // namespace Qiv
