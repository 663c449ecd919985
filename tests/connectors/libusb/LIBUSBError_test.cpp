/*
 * Pins the texts for libusb error codes and transfer states, and which states count as the end of
 * a link. Numbers are used in place of the library's names, so a shifted value would show.
 */
#include <gtest/gtest.h>

#include "connectors/libusb/LIBUSBError.h"

using Qiv::LIBUSBError;

// Codes outside the list get a text with their number. That includes 0, which is success in
// libusb, -13 just past the consecutive codes, and positive values.
TEST(LIBUSBError, ErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {-1, "LIBUSB_ERROR_IO"},
        {-2, "LIBUSB_ERROR_INVALID_PARAM"},
        {-3, "LIBUSB_ERROR_ACCESS"},
        {-4, "LIBUSB_ERROR_NO_DEVICE"},
        {-5, "LIBUSB_ERROR_NOT_FOUND"},
        {-6, "LIBUSB_ERROR_BUSY"},
        {-7, "LIBUSB_ERROR_TIMEOUT"},
        {-8, "LIBUSB_ERROR_OVERFLOW"},
        {-9, "LIBUSB_ERROR_PIPE"},
        {-10, "LIBUSB_ERROR_INTERRUPTED"},
        {-11, "LIBUSB_ERROR_NO_MEM"},
        {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
        {-99, "LIBUSB_ERROR_OTHER"},
        {0, "Unknown error code: 0"},
        {-13, "Unknown error code: -13"},
        {5, "Unknown error code: 5"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(LIBUSBError::getErrorString(code), text) << code;
    }
}

TEST(LIBUSBError, TransferStatesAndWhichEndTheLink) {
    struct Case {
        int status;
        const char* text;
        bool ends;
    };
    const Case cases[] = {
        {0, "LIBUSB_TRANSFER_COMPLETED", false}, {1, "LIBUSB_TRANSFER_ERROR", false},
        {2, "LIBUSB_TRANSFER_TIMED_OUT", true},  {3, "LIBUSB_TRANSFER_CANCELLED", true},
        {4, "LIBUSB_TRANSFER_STALL", false},     {5, "LIBUSB_TRANSFER_NO_DEVICE", true},
        {6, "LIBUSB_TRANSFER_OVERFLOW", false},  {7, "Unknown STATUS CODE!", false},
    };
    for (const Case& c : cases) {
        auto status = static_cast<libusb_transfer_status>(c.status);
        // Starting with other content shows that the text is replaced, not appended to, also for
        // the unknown state 7, which does not end the link.
        std::string text = "previous";
        EXPECT_EQ(LIBUSBError::validateStatus(status, text), c.ends) << c.status;
        EXPECT_EQ(text, c.text);
    }
}
