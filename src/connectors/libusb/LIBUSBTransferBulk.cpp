/*
 * Fills libusb transfers for bulk endpoints, either plain or on a USB 3 bulk stream. The base
 * class's transfer needs a filled libusb_transfer, and prepareTransfer supplies it; streamId, set
 * by initializeStream, decides which of the two types it becomes. A stream therefore has to be set
 * up before the transfers that are to use it.
 */
#include "connectors/libusb/LIBUSBTransferBulk.h"

#include "connectors/libusb/InterfaceLibUSB.h"
#include "connectors/libusb/LIBUSBHelper.h"
#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerQiv.h"

namespace Qiv {

LIBUSBTransferBulk::LIBUSBTransferBulk(std::string transferName)
    : LIBUSBTransfer(std::move(transferName)) {}

bool LIBUSBTransferBulk::prepareTransfer(libusb_transfer* transfer, InterfaceLibUSB* device,
                                         uint32_t endpoint, uint32_t timeoutMs, uint8_t* buffer,
                                         uint32_t length, void* userData) {
    transfer->dev_handle = device->getHandle();
    // Keeps the low byte, direction bit included: 0x81 stays 0x81, an in endpoint with number 1.
    transfer->endpoint = static_cast<unsigned char>(endpoint & 0xFF);
    transfer->timeout = timeoutMs;
    transfer->buffer = buffer;
    transfer->length = static_cast<int>(length);
    transfer->user_data = userData;
    transfer->callback = libusb_sync_transfer_cb_internal;
    transfer->num_iso_packets = 0;
    // Stream ids start at 1, so the initial -1 selects a plain bulk transfer.
    if (streamId <= 0) {
        transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
    } else {
        transfer->type = LIBUSB_TRANSFER_TYPE_BULK_STREAM;
        LibUSBApi::get().transferSetStreamId(transfer, static_cast<uint32_t>(streamId));
    }
    return true;
}

void LIBUSBTransferBulk::initializeStream(InterfaceLibUSB* device, uint8_t endpoint) {
    unsigned char endpoints[1] = {endpoint};
    // One stream is requested, so success answers 1, which is also that stream's id.
    const int result = LibUSBApi::get().allocStreams(device->getHandle(), 1, endpoints, 1);
    if (result < 1) {
        QIV_LOG_ERROR("Stream not allocated = " << result);
        streamId = -1;
    } else {
        streamId = result;
    }
}

void LIBUSBTransferBulk::destroyStream(InterfaceLibUSB* device, uint8_t endpoint) {
    if (streamId != -1) {
        unsigned char endpoints[1] = {endpoint};
        LibUSBApi::get().freeStreams(device->getHandle(), endpoints, 1);
    }
}

}  // namespace Qiv
