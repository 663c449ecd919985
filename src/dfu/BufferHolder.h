#pragma once

#include <cstdint>
#include <string>
#include <deque>

#include "IQiv/SingletonQiv.h"
#include "dfu/dfuLIB/DFUBuffer.h"

namespace Qiv {

// The Intel HEX records of the latest read-back, in the order produced. Used
// from the firmware tool's operation thread only.
class BufferHolder : public SingletonQiv<BufferHolder> {
    friend class SingletonQiv<BufferHolder>;

public:
    void activate();
    void deactivate();
    bool isActivated() const { return activated; }
    void eraseElements();

    void pushRecord(const DFUBuffer::DFUBufferRow& row);
    // The data bytes of the row at index, or null (logged) when there is none.
    uint8_t* getBuffer(uint32_t index);

    // Every row and the end record into an Intel HEX file, lines ended by
    // CR LF; the rows are freed afterwards. False when inactive or on failure.
    bool dumpToFile(const std::string& path);
    void printToLog();

private:
    BufferHolder() = default;

    bool activated = false;
    std::deque<DFUBuffer::DFUBufferRow> rows;  // grows without moving what it holds
};

}  // namespace Qiv
