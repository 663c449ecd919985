#pragma once

#include <libusb.h>

namespace Qiv {

// Completion callback of every transfer: sets the int that user_data points to.
void LIBUSB_CALL libusb_sync_transfer_cb_internal(libusb_transfer* transfer);

// Handles events on the context until the transfer's completion flag is set.
// Every transfer completes in the end (done, timed out, cancelled or failed).
void libusb_sync_transfer_wait_for_completion_internal(libusb_context* context,
                                                        libusb_transfer* transfer);

}  // namespace Qiv
