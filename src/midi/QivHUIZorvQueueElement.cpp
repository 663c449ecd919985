/*
 * Copies one unit frame into memory the element owns, so the caller's buffer may be reused once
 * the call returns. Both public entry points run the same steps: check the sizes, take off a
 * virtual-id wrapper if there is one, then read the two ids. They differ only in which header
 * field counts as the unit.
 */
#include "midi/QivHUIZorvQueueElement.h"

#include <cstring>
#include <new>

#include "core/LoggerFactoryQiv.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {

// Little-endian: 34 12 00 00 gives 0x1234. Going through unsigned char keeps a byte of 0x80 or
// more from being sign-extended over the higher bits.
uint32_t readU32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void refuse(const char* what, unsigned size) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
               what << " too short (" << size << " bytes), not queued.");
}

}  // namespace

bool QivHUIZorvQueueElement::createSouthbound(char* frame, unsigned size) { return create(frame, size, true); }

bool QivHUIZorvQueueElement::createNorthbound(char* frame, unsigned size) { return create(frame, size, false); }

bool QivHUIZorvQueueElement::create(char* frame, unsigned size, bool fromUnit) {
    if (frame == nullptr || size == 0) return false;
    // Bridge clients can hand us anything: nothing is read past the end.
    if (size < MIN_FRAME) {
        refuse("Unit frame", size);
        return false;
    }
    const auto type = static_cast<uint8_t>(frame[1]);
    const bool wrapped = type == ZORV_MSG_VIRTUAL_HEADER;
    if (wrapped && size < MIN_WRAPPER) {
        refuse("Virtual header frame", size);
        return false;
    }
    const uint8_t innerType = wrapped ? static_cast<uint8_t>(frame[14]) : type;
    const unsigned copySize = wrapped ? size - 2 : size;
    // Measured after unwrapping, so a wrapped event needs 18 bytes where a plain one needs 16.
    if (innerType == ZORV_MSG_PARAMETER_EVENT && copySize < MIN_EVENT) {
        refuse("Parameter event frame", copySize);
        return false;
    }

    // No member is written before this succeeds, so a refused frame leaves the element as it was.
    std::shared_ptr<char[]> copy(new (std::nothrow) char[copySize]);
    if (!copy) return false;
    if (wrapped) {
        std::memcpy(copy.get(), frame, ZORV_HEADER_SIZE);
        // A 20-byte wrapper becomes an 18-byte copy: the 13 header bytes, then the 5 from offset
        // 15. Byte 1 then gets the inner type, so readers see an ordinary frame.
        std::memcpy(copy.get() + ZORV_HEADER_SIZE, frame + MIN_WRAPPER, size - MIN_WRAPPER);
        copy[1] = static_cast<char>(innerType);
        virtualId = static_cast<uint8_t>(frame[13]);
    } else {
        std::memcpy(copy.get(), frame, size);
    }
    const uint32_t toField = readU32(frame + 4);
    const uint32_t fromField = readU32(frame + 8);
    receiver = fromUnit ? fromField : toField;
    sender = fromUnit ? toField : fromField;
    msgType = innerType;
    msg = std::move(copy);
    msgSize = copySize;
    return true;
}

void QivHUIZorvQueueElement::destroy() {
    msg.reset();
}

}  // namespace Qiv
