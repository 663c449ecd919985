#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Qiv {

class IConnectionProxy;
class IConnectionExecutor;
class IConnectionManager;
class IMessage;
class IUpgradeReply;

// How a bootloader is reached. The requests read it and never change it.
struct DFUUSBDev {
    uint32_t transport = 0;  // 0 direct USB, 1 tunnel through the device protocol
    libusb_device_handle* handle = nullptr;
    uint32_t interfaceNumber = 0;
    std::shared_ptr<IConnectionProxy> proxy;
    std::shared_ptr<IConnectionExecutor> executor;
    IConnectionManager* manager = nullptr;  // not owned
    uint32_t elementId = 0xFFFA;
};

// What this engine keeps of a GETSTATUS answer.
struct dfu_status_t {
    uint8_t bStatus = 0;
    uint8_t bState = 0;
};

// USB DFU 1.1 class requests, statuses and states.
enum : uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};
enum : uint8_t {
    DFU_STATUS_OK = 0x00,
    DFU_STATUS_ERR_FILE = 0x02,
    DFU_STATUS_ERR_CHECK_ERASED = 0x05,
    DFU_STATUS_ERR_NOTDONE = 0x09,
    DFU_STATUS_ERR_UNKNOWN = 0x0E,
};
enum : uint8_t {
    DFU_STATE_DFU_IDLE = 0x02,
    DFU_STATE_DFU_DNBUSY = 0x04,
    DFU_STATE_DFU_DNLOAD_IDLE = 0x05,
    DFU_STATE_DFU_ERROR = 0x0A,
};

// The DFU class requests, straight over USB or packed into device frames of
// type 19 (answered by type 21). A result is a byte count or a negative code.
class DFUConnector {
public:
    // Waits of the requests, in milliseconds.
    struct Timing {
        unsigned usbTimeoutMs = 22000;
        unsigned sendReplyMs = 3000;
        unsigned firstReplyMs = 3000;
        unsigned nextPartMs = 2000;
    };
    static Timing& timing();

    // Data bytes of one tunnel frame, and the most parts one request may take.
    static constexpr std::size_t TUNNEL_PART_SIZE = 1200;
    static constexpr std::size_t TUNNEL_MAX_PARTS = 255;
    static constexpr std::size_t TUNNEL_FRAME_HEADER = 25;

    static int dfu_transfer_out(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length,
                                bool waitReply);
    static int dfu_transfer_in(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length);
    static int dfu_download(DFUUSBDev* dev, std::size_t length, uint8_t* data, bool waitReply);
    static int dfu_upload(DFUUSBDev* dev, std::size_t length, uint8_t* data);
    static int dfu_get_status(DFUUSBDev* dev, dfu_status_t* status);
    static int dfu_clear_status(DFUUSBDev* dev);
    static int dfu_abort(DFUUSBDev* dev);
    static int dfu_detach(DFUUSBDev* dev, int timeout);
    static int dfu_tunel_send(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t count,
                              bool waitReply);
    static int dfu_tunel_receive(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length);

private:
    // One upgrade request through the element's executor; the reply when it
    // is an upgrade reply.
    static std::shared_ptr<IUpgradeReply> requestUpgradeReply(DFUUSBDev* dev, IMessage& request,
                                                              uint32_t timeoutMs);
};

}  // namespace Qiv
