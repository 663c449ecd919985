#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

// The one libusb context of the process, reference-counted: created on the
// first aquireCtx, ended by the releaseCtx that drops the last reference.
class ContextLibUSB : public SingletonQiv<ContextLibUSB> {
    friend class SingletonQiv<ContextLibUSB>;

public:
    // Takes a reference; null (and no reference) when the context cannot be made.
    libusb_context* aquireCtx();
    void releaseCtx();

    void start();
    void stop();
    // With "logs/usb" set, libusb's own messages go to "usb_err.log" (errors and
    // warnings) and "usb_std.log" (the rest) in the logs folder.
    void configureLogging();

private:
    ContextLibUSB() = default;

    std::mutex mutex;
    libusb_context* context = nullptr;
    uint32_t refCount = 0;
};

}  // namespace Qiv
