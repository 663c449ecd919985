/*
 * Turns libusb result codes and transfer states into text, and tells which states end a link. Both
 * functions are stateless, so threads can call them without locking.
 */
#include "connectors/libusb/LIBUSBError.h"

namespace Qiv {

// Codes without a case keep their number: -50 becomes "Unknown error code: -50". Success has no
// case either, so 0 is reported as unknown; call this for failures only.
std::string LIBUSBError::getErrorString(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "Unknown error code: " + std::to_string(code);
    }
}

// False does not mean success: a completed transfer returns it, but so do error, stall and
// overflow. The caller still has to compare the status with LIBUSB_TRANSFER_COMPLETED, as
// LIBUSBTransfer does.
bool LIBUSBError::validateStatus(libusb_transfer_status& status, std::string& text) {
    // The status may come straight from the library, so any number can arrive.
    switch (static_cast<int>(status)) {
        case LIBUSB_TRANSFER_COMPLETED: text = "LIBUSB_TRANSFER_COMPLETED"; return false;
        case LIBUSB_TRANSFER_ERROR: text = "LIBUSB_TRANSFER_ERROR"; return false;
        case LIBUSB_TRANSFER_TIMED_OUT: text = "LIBUSB_TRANSFER_TIMED_OUT"; return true;
        case LIBUSB_TRANSFER_CANCELLED: text = "LIBUSB_TRANSFER_CANCELLED"; return true;
        case LIBUSB_TRANSFER_STALL: text = "LIBUSB_TRANSFER_STALL"; return false;
        case LIBUSB_TRANSFER_NO_DEVICE: text = "LIBUSB_TRANSFER_NO_DEVICE"; return true;
        case LIBUSB_TRANSFER_OVERFLOW: text = "LIBUSB_TRANSFER_OVERFLOW"; return false;
        // An unlisted number counts as a failed transfer that leaves the link up.
        default: text = "Unknown STATUS CODE!"; return false;
    }
}

}  // namespace Qiv
