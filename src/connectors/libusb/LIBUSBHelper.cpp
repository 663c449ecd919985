/*
 * Makes an asynchronous libusb transfer synchronous: the callback sets a flag, and the waiting
 * thread handles events until it sees it.
 */
#include "connectors/libusb/LIBUSBHelper.h"

#include <atomic>

#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

// The flag is written by whichever thread handles the completion and read by
// the waiting one.
bool isCompleted(int* flag) { return std::atomic_ref<int>(*flag).load() != 0; }

}  // namespace

// user_data must point to an int that outlives the transfer.
void LIBUSB_CALL libusb_sync_transfer_cb_internal(libusb_transfer* transfer) {
    std::atomic_ref<int>(*static_cast<int*>(transfer->user_data)).store(1);
}

void libusb_sync_transfer_wait_for_completion_internal(libusb_context* context,
                                                        libusb_transfer* transfer) {
    ILibUSBApi& api = LibUSBApi::get();
    int* completed = static_cast<int*>(transfer->user_data);
    while (!isCompleted(completed)) {
        const int result = api.handleEventsCompleted(context, completed);
        if (result >= 0) {
            continue;
        }
        // An interrupted wait says nothing about the transfer, so it is simply repeated.
        if (result == LIBUSB_ERROR_INTERRUPTED) {
            QIV_LOG_ERROR("libusb_handle_events failed: " << result << "  LIBUSB_ERROR_INTERRUPTED");
            continue;
        }
        QIV_LOG_ERROR("libusb_handle_events failed: " << result
                                                      << "  cancelling transfer and retrying");
        // Cancelling is only a request; the loop goes on until the callback has run, since the
        // transfer is in use until then.
        api.cancelTransfer(transfer);
    }
}

}  // namespace Qiv
