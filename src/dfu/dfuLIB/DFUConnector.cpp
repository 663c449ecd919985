/*
 * Carries DFU class requests to a bootloader, as USB control transfers or as tunnel frames,
 * depending on dev->transport. The request functions check their arguments, choose wValue and call
 * dfu_transfer_out or dfu_transfer_in, which branch to directTransfer or to the tunnel pair.
 * Sending through the tunnel cuts the data into numbered frames and can wait for a reply to each;
 * receiving repeats one request frame until the last part has come. Calls share the process-wide
 * seqID, the message sequence generator and the timing values. The order of the requests is left
 * to the caller.
 */
#include "dfu/dfuLIB/DFUConnector.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerQiv.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/DefaultMessage.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyInterfaces.h"
#include "proxy/messages/SendMessages.h"

namespace Qiv {

namespace {

constexpr uint8_t kRequestOut = 0x21;  // class request to the interface, host to device
constexpr uint8_t kRequestIn = 0xA1;   // class request to the interface, device to host
// Applies to each sent tunnel part and to the first reply of a tunnel read; further parts of an
// answer are asked for once.
constexpr int kTries = 3;

// Transaction counter of DNLOAD and UPLOAD (their wValue), for the whole process.
std::atomic<uint16_t> seqID{0};

// Low byte first: 0x1234 is stored as 34 12, and bits above the sixteenth are dropped. Writing
// bytes one by one also works at odd offsets such as 17.
void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Low byte first as well: 0xFFFA becomes FA FF 00 00.
void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One type-19 frame: the device header, then the request's setup fields and
// n bytes of its data.
std::shared_ptr<char> tunnelFrame(const DFUUSBDev* dev, uint8_t seq, uint8_t parts, uint8_t index,
                                  uint8_t requestType, uint8_t request, int value, uint16_t wLength,
                                  const uint8_t* data, std::size_t n) {
    const std::size_t size = DFUConnector::TUNNEL_FRAME_HEADER + n;
    // Memory from calloc must not go to the default delete of shared_ptr, hence the deleter of its
    // own.
    std::shared_ptr<char> frame(static_cast<char*>(std::calloc(size, 1)), CustomFree());
    if (!frame) throw std::bad_alloc();
    auto* f = reinterpret_cast<uint8_t*>(frame.get());
    f[0] = ZORV_IF_VERSION_1;
    f[1] = ZORV_MSG_DFU_UPGRADE;
    // Counts what follows the device header, not the whole frame.
    put16(f + 2, static_cast<uint32_t>(size - ZORV_HEADER_SIZE));
    put32(f + 4, dev->elementId);
    put32(f + 8, ZORV_ID_SERVICE);
    // From here on the fields fill offsets 12 to 24 without gaps, so the data starts at
    // TUNNEL_FRAME_HEADER. Moving a field means changing that constant and the receiving side too.
    f[12] = seq;
    f[13] = parts;
    f[14] = index;
    f[15] = requestType;
    f[16] = request;
    put16(f + 17, static_cast<uint16_t>(value));
    put16(f + 19, static_cast<uint16_t>(dev->interfaceNumber));
    // wLength speaks for the whole request, the field after it for this frame: a download of 3000
    // bytes has 3000 here in all three frames, followed by 1200, 1200 and 600.
    put16(f + 21, wLength);
    put16(f + 23, static_cast<uint32_t>(n));
    // An empty part comes with a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(f + DFUConnector::TUNNEL_FRAME_HEADER, data, n);
    return frame;
}

int directTransfer(DFUUSBDev* dev, uint8_t requestType, uint8_t request, int value, uint8_t* data,
                   std::size_t length) {
    if (dev->handle == nullptr) {
        QIV_LOG_ERROR("USB handle is NULL!");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // wLength has 16 bits; without this check the cast below would turn 65536 into 0.
    if (length > 0xFFFF) {
        QIV_LOG_ERROR("Control transfer too long: " << length);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    return LibUSBApi::get().controlTransfer(dev->handle, requestType, request, static_cast<uint16_t>(value),
                                            static_cast<uint16_t>(dev->interfaceNumber), data,
                                            static_cast<uint16_t>(length), DFUConnector::timing().usbTimeoutMs);
}

}  // namespace

// Built on first use and returned by reference, so a change applies to later requests of the whole
// process. The fields are plain integers: do not change them while another thread is running a
// request.
DFUConnector::Timing& DFUConnector::timing() {
    static Timing values;
    return values;
}

int DFUConnector::dfu_transfer_out(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length,
                                   bool waitReply) {
    QIV_LOG_DEBUG("dfu_transfer_out");
    if (dev == nullptr) return -1;
    // waitReply matters to the tunnel only; the direct path ignores it. An unknown transport is
    // refused with -1 before anything is sent.
    switch (dev->transport) {
        case 0: return directTransfer(dev, kRequestOut, request, value, data, length);
        case 1: return dfu_tunel_send(dev, request, value, data, length, waitReply);
        default: return -1;
    }
}

int DFUConnector::dfu_transfer_in(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length) {
    QIV_LOG_TRACE("dfu_transfer_in");
    if (dev == nullptr) return -1;
    // The direct path returns the result of the control transfer, the tunnel the sum of the parts
    // it gathered.
    switch (dev->transport) {
        case 0: return directTransfer(dev, kRequestIn, request, value, data, length);
        case 1: return dfu_tunel_receive(dev, request, value, data, length);
        default: return -1;
    }
}

int DFUConnector::dfu_download(DFUUSBDev* dev, std::size_t length, uint8_t* data, bool waitReply) {
    QIV_LOG_TRACE("dfu_download");
    // Data and length must agree. A null pointer with length 0 is valid: in DFU an empty DNLOAD
    // tells the device that the image is complete.
    if (length != 0 && data == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -2;
    }
    if (length == 0 && data != nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -3;
    }
    // fetch_add returns the old value and wraps from 65535 to 0. The number is taken once per
    // call, so all tunnel parts of one block carry the same wValue, and calls refused above use
    // none up.
    const int result = dfu_transfer_out(dev, DFU_DNLOAD, seqID.fetch_add(1), data, length, waitReply);
    QIV_LOG_DEBUG("DFU TRANSFER OUT size: " << length << ", RESULT: " << result);
    return result;
}

int DFUConnector::dfu_upload(DFUUSBDev* dev, std::size_t length, uint8_t* data) {
    QIV_LOG_TRACE("dfu_upload");
    // Unlike dfu_download, there is no valid empty form here.
    if (length == 0 || data == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -2;
    }
    const int result = dfu_transfer_in(dev, DFU_UPLOAD, seqID.fetch_add(1), data, length);
    QIV_LOG_DEBUG("DFU TRANSFER IN: " << length << ", RESULT: " << result);
    return result;
}

int DFUConnector::dfu_get_status(DFUUSBDev* dev, dfu_status_t* status) {
    QIV_LOG_TRACE("dfu_get_status");
    if (status == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -2;
    }
    // What the caller sees when no answer comes: an unknown error, in the error state.
    status->bStatus = DFU_STATUS_ERR_UNKNOWN;
    status->bState = DFU_STATE_DFU_ERROR;
    uint8_t answer[6] = {};
    const int result = dfu_transfer_in(dev, DFU_GETSTATUS, 0, answer, sizeof(answer));
    QIV_LOG_DEBUG("DFU RESULT: " << result);
    // Byte 0 is bStatus and byte 4 bState; the poll timeout in bytes 1 to 3 is not passed on, so a
    // caller has to choose its own wait.
    if (result == static_cast<int>(sizeof(answer))) {
        status->bStatus = answer[0];
        status->bState = answer[4];
        QIV_LOG_DEBUG("DFU STATUS: " << static_cast<int>(status->bStatus));
        QIV_LOG_DEBUG("DFU STATE: " << static_cast<int>(status->bState));
        return 0;
    }
    // A failed or empty transfer also returns 0, with the error state set above still in place, so
    // callers must judge by bStatus and bState. Only an answer of the wrong length, say 3 bytes,
    // gives -2.
    if (result <= 0) return 0;
    QIV_LOG_ERROR("DFU ERROR: " << result);
    return -2;
}

int DFUConnector::dfu_clear_status(DFUUSBDev* dev) {
    QIV_LOG_TRACE("dfu_clear_status");
    // There is no data to count, so 0 means success and a negative value failure. With waitReply
    // set, 0 over the tunnel also means that the frame was acknowledged.
    const int result = dfu_transfer_out(dev, DFU_CLRSTATUS, 0, nullptr, 0, true);
    QIV_LOG_DEBUG("DFU RESULT: " << result);
    return result;
}

int DFUConnector::dfu_abort(DFUUSBDev* dev) {
    QIV_LOG_TRACE("dfu_abort");
    const int result = dfu_transfer_out(dev, DFU_ABORT, 0, nullptr, 0, true);
    QIV_LOG_DEBUG("DFU RESULT: " << result);
    return result;
}

int DFUConnector::dfu_detach(DFUUSBDev* dev, int timeout) {
    QIV_LOG_TRACE("dfu_detach");
    if (dev == nullptr || dev->handle == nullptr || timeout < 0) {
        QIV_LOG_ERROR("NULL!");
        return -1;
    }
    // The timeout travels as wValue, which is unsigned; a negative one would arrive as a long wait
    // (-1 as 65535), which is why it is refused above.
    const int result = dfu_transfer_out(dev, DFU_DETACH, timeout, nullptr, 0, true);
    QIV_LOG_DEBUG("DFU RESULT: " << result);
    return result;
}

int DFUConnector::dfu_tunel_send(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t count,
                                 bool waitReply) {
    QIV_LOG_DEBUG("dfu_tunel_send, length: " << count);
    if (dev == nullptr || dev->transport != 1) return -1;
    if (!dev->proxy) {
        QIV_LOG_ERROR("PROXY is NULL!");
        return -1;
    }
    if (count > 0 && data == nullptr) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -1;
    }
    // Rounds up: 2500 bytes make 3 parts and 1200 make 1. A request without data still needs one
    // empty frame to carry its setup fields.
    const std::size_t parts = count == 0 ? 1 : (count + TUNNEL_PART_SIZE - 1) / TUNNEL_PART_SIZE;
    // Part count and index are single bytes in the frame, so more than 255 parts could not be
    // numbered.
    if (parts > TUNNEL_MAX_PARTS) {
        QIV_LOG_ERROR("Something went wrong during parts calculation, this upgrade can fall!");
        return -1;
    }
    for (std::size_t index = 0; index < parts; ++index) {
        const std::size_t offset = TUNNEL_PART_SIZE * index;
        // The last part takes the remainder: of 2500 bytes, index 2 starts at 2400 and holds 100.
        const std::size_t n = count == 0 ? 0 : std::min(TUNNEL_PART_SIZE, count - offset);
        // One sequence number per part; the retries below send the same message again and so keep
        // its number.
        const uint8_t seq = DefaultMessage::generator.generate();
        DefaultSendMsg message(tunnelFrame(dev, seq, static_cast<uint8_t>(parts), static_cast<uint8_t>(index),
                                           kRequestOut, request, value, static_cast<uint16_t>(count),
                                           n > 0 ? data + offset : nullptr, n),
                               static_cast<uint32_t>(TUNNEL_FRAME_HEADER + n));
        if (!waitReply) {
            // Nothing answers a request that is only queued; one that is not
            // even queued has failed.
            if (!dev->proxy->pushMessage(message)) {
                QIV_LOG_ERROR("Message NOT queued!");
                return -1;
            }
            continue;
        }
        bool acknowledged = false;
        // Only silence is retried. A reply that reports failure ends the whole request at once,
        // and parts acknowledged before it are not taken back.
        for (int attempt = 0; attempt < kTries && !acknowledged; ++attempt) {
            std::shared_ptr<IReplyMessage> reply = dev->proxy->send(message, timing().sendReplyMs);
            if (!reply) {
                QIV_LOG_INFO("Reply NOT received, continue....");
                continue;
            }
            if (!reply->getReplyStatus()) {
                QIV_LOG_INFO("Reply received, FAILURE marked by remote endpoint!");
                return -1;
            }
            QIV_LOG_TRACE("Sending success...");
            acknowledged = true;
        }
        if (!acknowledged) {
            QIV_LOG_ERROR("Reply NOT received even with re-trying...");
            return -1;
        }
    }
    // Without waitReply this count means queued, not delivered.
    return static_cast<int>(count);
}

int DFUConnector::dfu_tunel_receive(DFUUSBDev* dev, uint8_t request, int value, uint8_t* data, std::size_t length) {
    QIV_LOG_DEBUG("dfu_tunel_receive, length: " << length);
    if (dev == nullptr || dev->transport != 1) return -1;
    if (length > 0xFFFF || (length > 0 && data == nullptr)) {
        QIV_LOG_ERROR("WRONG ARGUMENTs!");
        return -1;
    }
    const uint8_t seq = DefaultMessage::generator.generate();
    // Built once: every further part is asked for with this same frame.
    DefaultSendMsg frame(tunnelFrame(dev, seq, 1, 0, kRequestIn, request, value, static_cast<uint16_t>(length),
                                        nullptr, 0),
                            static_cast<uint32_t>(TUNNEL_FRAME_HEADER));
    QIV_LOG_DEBUG("Sending message with SEQ: " << static_cast<int>(seq));

    std::shared_ptr<IUpgradeReply> reply;
    // Without a proxy no attempt sends anything, and the null reply ends in the -1 below.
    for (int attempt = 0; attempt < kTries && !reply; ++attempt) {
        if (dev->proxy) reply = requestUpgradeReply(dev, frame, timing().firstReplyMs);
        if (!reply) QIV_LOG_INFO("Reply not received, re-trying...");
    }
    if (!reply) {
        QIV_LOG_INFO("Reply NOT received, continue....");
        return -1;
    }
    QIV_LOG_DEBUG("Reply received!");
    // Only logged here; the first pass of the loop returns -1 for this status.
    if (!reply->getStatus()) QIV_LOG_ERROR("Status ERROR received, continueing anyway...");

    // A unit may split its answer, but never into more parts than its first
    // reply announced, nor into more bytes than were asked for.
    const unsigned announced = reply->getPartsNo();
    unsigned gathered = 0;
    std::size_t total = 0;
    // On each pass, total is the number of bytes already in data. For 2000 bytes sent as 1200 and
    // 800, the first pass copies to offset 0 and asks again, the second copies to 1200 and returns
    // 2000.
    for (unsigned further = 1;; ++further) {
        if (!reply->getStatus()) return -1;
        // Ends the loop even if no reply ever calls itself the last: with 2 parts announced, a
        // third reply gives -1.
        if (++gathered > announced) {
            QIV_LOG_ERROR("Too many parts: " << gathered << " of " << announced);
            return -1;
        }
        const std::size_t n = reply->getBufferSize();
        // Tested before the copy, so nothing is written past length. The result here is 0, not
        // negative, and data may already hold earlier parts.
        if (total + n > length) {
            QIV_LOG_ERROR("Buffer Overflow!");
            return 0;
        }
        if (n > 0) {
            const uint8_t* bytes = reply->getBuffer();
            if (bytes == nullptr) return -1;
            std::memcpy(data + total, bytes, n);
        }
        const unsigned partId = reply->getPartId();
        const unsigned partsNo = reply->getPartsNo();
        QIV_LOG_TRACE("Received part : " << partId << " of " << partsNo);
        // Part ids count from 0, so the last of 3 parts has id 2. The numbers are those of the
        // current reply, not the first one.
        if (partId + 1 == partsNo) return static_cast<int>(total + n);

        QIV_LOG_TRACE("Requesting part : " << further);
        // Asked once, with its own wait; if no reply comes, the call fails although data holds the
        // parts so far.
        reply = requestUpgradeReply(dev, frame, timing().nextPartMs);
        total += n;
        if (!reply) {
            QIV_LOG_INFO("Reply NOT received, continue....");
            return -1;
        }
    }
}

// Null stands for a missing proxy or executor as well as for no reply. The executor is given the
// address of the request, which the caller keeps alive during the call.
std::shared_ptr<IUpgradeReply> DFUConnector::requestUpgradeReply(DFUUSBDev* dev, IMessage& request,
                                                                  uint32_t timeoutMs) {
    if (!dev->proxy) return nullptr;
    if (!dev->executor) {
        QIV_LOG_ERROR("EXECUTOR is NULL!");
        return nullptr;
    }
    return dev->executor->sendSWUpgradeMsg(&request, timeoutMs);
}

}  // namespace Qiv
