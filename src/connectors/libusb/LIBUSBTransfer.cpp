/*
 * Runs blocking USB transfers that another thread can stop with close(). transfer() allocates,
 * submits and waits, while state, current and submitted, guarded by the mutex, tell close() how
 * far it has got. Once the state is DISABLED it stays so, and further transfers throw
 * connection_lost.
 */
#include "connectors/libusb/LIBUSBTransfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "connectors/libusb/InterfaceLibUSB.h"
#include "connectors/libusb/LIBUSBError.h"
#include "connectors/libusb/LIBUSBHelper.h"
#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerQiv.h"
#include "proxy/QivExceptions.h"

namespace Qiv {

namespace {

// Length of one waiting round in close(), not a limit on the whole wait.
constexpr auto kCloseWait = std::chrono::seconds(5);

[[noreturn]] void throwLost(const std::string& text) {
    throw exception::connection_lost(text);
}

}  // namespace

LIBUSBTransfer::LIBUSBTransfer(std::string transferName) : name(std::move(transferName)) {}

LIBUSBTransfer::~LIBUSBTransfer() {
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // BUSY remains set after a finished transfer, so an object used once counts as open until
        // closed.
        open = state == BUSY || current != nullptr;
    }
    if (!open) {
        return;
    }
    QIV_LOG_ERROR("Transfer: " << name << " at dtor, but connection isn't closed! FORCE CLOSE!");
    try {
        close();
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception at tranfer dtor: " << e.what());
    }
}

// The caller holds the mutex. Clearing current and notifying is what wakes a waiting close().
void LIBUSBTransfer::releaseCurrent() {
    if (current) {
        LibUSBApi::get().freeTransfer(current);
        current = nullptr;
    }
    submitted = false;
    finished.notify_all();
}

// Always throws, so code after a call may rely on the failed check. It locks the mutex itself;
// calling it with the lock held would deadlock.
void LIBUSBTransfer::triggerEnd(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = DISABLED;
        releaseCurrent();
    }
    QIV_LOG_ERROR(text);
    throwLost(text);
}

uint32_t LIBUSBTransfer::transfer(InterfaceLibUSB* device, uint32_t endpoint, uint32_t timeoutMs,
                                  uint8_t* buffer, uint32_t length) {
    ILibUSBApi& api = LibUSBApi::get();
    const std::string disabledText =
        name + " connection flagged as disabled but still trying to transfer!";
    libusb_transfer* own = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == DISABLED) {
            QIV_LOG_ERROR(disabledText);
            throwLost(disabledText);
        }
        if (state == IDLE) {
            state = BUSY;
        }
        // Published in current at once, so close() waits for this transfer even before it is
        // submitted.
        own = api.allocTransfer(0);
        current = own;
        submitted = false;
    }
    if (!device) {
        triggerEnd(name + ": no device to transfer with");
    }
    if (!own) {
        triggerEnd(name + ": Problem on libusb_alloc_transfer " +
                   LIBUSBError::getErrorString(LIBUSB_ERROR_NO_MEM));
    }

    // Lives on this stack frame, so the function must not leave after submitting until the
    // callback has set it. The alignment is what atomic_ref demands.
    alignas(std::atomic_ref<int>::required_alignment) int completed = 0;
    prepareTransfer(own, device, endpoint, timeoutMs, buffer, length, &completed);

    {
        // Submitting under the mutex: a close that came first is seen here, and
        // a close that comes later finds the transfer in flight and cancels it.
        std::unique_lock<std::mutex> lock(mutex);
        if (state == DISABLED) {
            releaseCurrent();
            lock.unlock();
            QIV_LOG_ERROR(disabledText);
            throwLost(disabledText);
        }
        const int result = api.submitTransfer(own);
        if (result < 0) {
            lock.unlock();
            triggerEnd(name + ": Problem on libusb_submit_transfer " +
                       LIBUSBError::getErrorString(result));
        }
        submitted = true;
    }

    // Runs without the mutex, otherwise close() could not get in to cancel.
    libusb_sync_transfer_wait_for_completion_internal(device->getCtx(), own);

    // Clamped to the caller's length: 600 reported for a length of 512 gives 512, and a negative
    // count gives 0.
    const uint32_t moved =
        own->actual_length > 0 ? std::min(static_cast<uint32_t>(own->actual_length), length) : 0;
    libusb_transfer_status status = own->status;
    std::string text;
    if (LIBUSBError::validateStatus(status, text)) {
        triggerEnd(text);
    }
    // These failures keep the link: the bytes moved so far are returned. A stalled endpoint must
    // first have its halt cleared, or the link is given up.
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        QIV_LOG_ERROR("LIBUSB transfer failed: " << text << ", on: " << name);
        if (status == LIBUSB_TRANSFER_STALL) {
            const int result =
                api.clearHalt(device->getHandle(), static_cast<unsigned char>(endpoint & 0xFF));
            if (result < 0) {
                triggerEnd("LIBUSB clearing endpoint HALT state FAILED: " + std::to_string(result));
            }
            QIV_LOG_ERROR("LIBUSB clearing endpoint HALT state SUCCESS: " << result);
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    releaseCurrent();
    return moved;
}

// True when nothing was in flight or the transfer ended within the first round, false when it took
// longer.
bool LIBUSBTransfer::close() {
    QIV_LOG_INFO("Closing transfer: " << name);
    try {
        std::unique_lock<std::mutex> lock(mutex);
        if (state == IDLE) {
            state = DISABLED;
            return true;
        }
        if (state == BUSY && !current) {
            QIV_LOG_INFO("Transfer is NULL, so thread is not hanging on send/receive, closing.");
            state = DISABLED;
            return true;
        }
        state = DISABLED;
        bool inTime = true;
        // The transfer in flight still uses the device and the caller's buffer,
        // so nothing may be let go before its callback has run.
        while (current) {
            // A transfer not yet submitted cannot be cancelled; its thread sees DISABLED before
            // submitting and releases it. The cancel is repeated each round.
            if (submitted) {
                LibUSBApi::get().cancelTransfer(current);
            }
            if (finished.wait_for(lock, kCloseWait, [this] { return current == nullptr; })) {
                break;
            }
            if (inTime) {
                QIV_LOG_ERROR("Transfer: " << name << " didn't finish, force CLOSE mode!");
                inTime = false;
            }
        }
        return inTime;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception catched in closing USB transfer( " << name << "): " << e.what());
        return true;
    }
}

}  // namespace Qiv
