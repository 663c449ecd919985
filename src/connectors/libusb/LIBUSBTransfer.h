#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace Qiv {

class InterfaceLibUSB;

// One synchronous libusb transfer at a time, which another thread can end
// with close(): the transferring thread then leaves with connection_lost.
class LIBUSBTransfer {
public:
    enum State : int32_t { IDLE = 0, BUSY = 1, DISABLED = 2 };

    explicit LIBUSBTransfer(std::string name);
    virtual ~LIBUSBTransfer();
    LIBUSBTransfer(const LIBUSBTransfer&) = delete;
    LIBUSBTransfer& operator=(const LIBUSBTransfer&) = delete;

    // Moves up to length bytes (endpoint bit 7 set: in, else out) and answers
    // how many moved; timeoutMs 0 waits for ever. Throws connection_lost.
    uint32_t transfer(InterfaceLibUSB* device, uint32_t endpoint, uint32_t timeoutMs,
                      uint8_t* buffer, uint32_t length);
    // Disables the object and throws connection_lost with the text.
    [[noreturn]] void triggerEnd(const std::string& text);
    // Disables the object, cancels a transfer in flight and returns once that
    // transfer has ended; false when that took longer than 5 s.
    virtual bool close();
    virtual bool prepareTransfer(libusb_transfer* transfer, InterfaceLibUSB* device,
                                 uint32_t endpoint, uint32_t timeoutMs, uint8_t* buffer,
                                 uint32_t length, void* userData) = 0;

    const std::string& getName() const { return name; }

protected:
    // Frees the current transfer; the mutex is held.
    void releaseCurrent();

    libusb_transfer* current = nullptr;
    bool submitted = false;
    int32_t state = IDLE;
    std::mutex mutex;
    std::condition_variable finished;
    std::string name;
};

}  // namespace Qiv
