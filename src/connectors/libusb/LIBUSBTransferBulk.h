/*
 * Adds bulk endpoints to the base class's transfer handling, with a stream id shared by the setup
 * and the filling of transfers.
 */
#pragma once

#include "connectors/libusb/LIBUSBTransfer.h"

namespace Qiv {

// Bulk transfers, optionally on a USB 3 bulk stream.
class LIBUSBTransferBulk : public LIBUSBTransfer {
public:
    explicit LIBUSBTransferBulk(std::string name);
    ~LIBUSBTransferBulk() override = default;

    bool prepareTransfer(libusb_transfer* transfer, InterfaceLibUSB* device, uint32_t endpoint,
                         uint32_t timeoutMs, uint8_t* buffer, uint32_t length,
                         void* userData) override;

    void initializeStream(InterfaceLibUSB* device, uint8_t endpoint);
    void destroyStream(InterfaceLibUSB* device, uint8_t endpoint);

private:
    // -1 means no stream; initializeStream stores a positive id or goes back to -1.
    int32_t streamId = -1;
};

}  // namespace Qiv
