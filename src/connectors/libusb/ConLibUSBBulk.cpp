/*
 * Sends and receives device frames over bulk endpoints through three transfer objects, one each
 * for audio out, other frames out and input. Keeping them apart gives each direction its own
 * transfer. send() picks the route from the frame's type byte and turns a run of short writes into
 * a lost connection.
 */
#include "connectors/libusb/ConLibUSBBulk.h"

#include "connectors/libusb/InterfaceLibUSB.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/QivExceptions.h"

namespace Qiv {

namespace {

// Leading bytes of an audio-data frame that the unit does not take on its
// audio endpoint.
constexpr uint32_t kMasterAudioSkip = 15;
constexpr uint32_t kAudioSkip = 16;

}  // namespace

ConLibUSBBulk::ConLibUSBBulk() : bigSender("SENDER BIG"), sender("SENDER"), receiver("RECEIVER") {}

bool ConLibUSBBulk::initialize(InterfaceLibUSB* usbDevice, uint32_t in, uint32_t out) {
    return ConLibUSB::initialize(usbDevice, in, out);
}

bool ConLibUSBBulk::send(unsigned int length, std::shared_ptr<char> data) {
    ScopeLogger scope(__FILE__, __LINE__, "ConLibUSBBulk::SEND, size: " + std::to_string(length),
                      ILoggerLevel::TRACE_LEVEL);
    return send(length, data.get());
}

bool ConLibUSBBulk::send(unsigned int length, char* data) {
    // A null pointer with length 0 is let through as an empty transfer, which is why data is
    // tested again before its type byte is read.
    if (!data && length > 0) {
        QIV_LOG_ERROR("LIbUSB: Write refused, no data for " << length << " bytes.");
        return false;
    }
    LIBUSBTransferBulk* route = &sender;
    uint32_t endpoint = kOutEndpoint;
    uint8_t* start = reinterpret_cast<uint8_t*>(data);
    uint32_t toWrite = length;
    if (data && length >= 2 && static_cast<uint8_t>(data[1]) == kAudioDataType) {
        // A 100-byte audio frame goes out as 85 bytes from offset 15 on a master, and as 84 bytes
        // from offset 16 otherwise.
        const uint32_t skip = master ? kMasterAudioSkip : kAudioSkip;
        if (length < skip) {
            // Nothing of it would reach the unit; the unit is not to blame.
            QIV_LOG_ERROR("LIbUSB: Audio frame refused, size: " << length << " shorter than "
                                                                 << skip);
            return false;
        }
        route = &bigSender;
        endpoint = kAudioOutEndpoint;
        start += skip;
        toWrite -= skip;
    }

    const uint32_t written = route->transfer(device.load(), endpoint, kSendTimeoutMs, start, toWrite);
    if (written == toWrite) {
        // Any complete write, audio or not, ends the run of short writes, so only uninterrupted
        // failures add up to the limit.
        shortWrites.store(0);
        return true;
    }
    QIV_LOG_ERROR("LIbUSB: Write Error, send data: " << written
                                                     << " different then expected: " << toWrite);
    // fetch_add() returns the old value, hence the + 1: nine short writes in a row return false
    // and the tenth throws. The count is cleared first, so a later run starts from zero.
    if (shortWrites.fetch_add(1) + 1 >= kShortWriteLimit) {
        shortWrites.store(0);
        const std::string text = "Send ERROR - transfer failed too many times!";
        QIV_LOG_ERROR(text);
        throw exception::connection_lost(text);
    }
    return false;
}

unsigned int ConLibUSBBulk::receive(unsigned int size, char* buffer) {
    const uint32_t received =
        receiver.transfer(device.load(), kInEndpoint, 0, reinterpret_cast<uint8_t*>(buffer), size);
    if (received == 0) {
        QIV_LOG_ERROR("LIbUSB: READ Error, no data received.");
        // Not treated as a lost link: by the rule of IConnector, 0 tells the caller to call again.
        return 0;
    }
    if (received >= getReceiveMaxSize()) {
        QIV_LOG_WARNING("Received size <= MAX => connection was broken, or some other problem "
                        "occurs: "
                        << received);
    }
    return received;
}

bool ConLibUSBBulk::closeConnection() {
    // The transfers are closed before the base class destroys and deletes the device they work on.
    bigSender.close();
    sender.close();
    receiver.close();
    return ConLibUSB::closeConnection();
}

}  // namespace Qiv
