#pragma once

#include <libusb.h>

#include <string>

namespace Qiv {

// Texts of libusb error codes and transfer states for log lines and
// connection_lost messages.
class LIBUSBError {
public:
    static std::string getErrorString(int code);
    // Replaces text with the state's name; true for the states after which the
    // link is given up (timed out, cancelled, device gone).
    static bool validateStatus(libusb_transfer_status& status, std::string& text);
};

}  // namespace Qiv
