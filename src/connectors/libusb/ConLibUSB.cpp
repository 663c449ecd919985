/*
 * Binds a connector to one opened USB device and lets go of it again. A successful initialize()
 * takes ownership and records the connector's id in the shared storage; closeConnection() undoes
 * both. The two may run on different threads, so stateMutex orders them, and the closed flag makes
 * a close final.
 */
#include "connectors/libusb/ConLibUSB.h"

#include "connectors/libusb/InterfaceLibUSB.h"
#include "core/LoggerQiv.h"

namespace Qiv {

// Joins the parts without separators: device id "7" with endpoints 133 and 6 gives "71336".
std::string ConLibUSB::createId(const std::string& deviceId, uint32_t in, uint32_t out) {
    return deviceId + std::to_string(in) + std::to_string(out);
}

unsigned int ConLibUSB::getReceiveMaxSize() { return receiveMaxSize; }
unsigned int ConLibUSB::getSendMaxSize() { return sendMaxSize; }
unsigned int ConLibUSB::getSendAudioMaxSize() { return sendAudioMaxSize; }

bool ConLibUSB::initialize(InterfaceLibUSB* usbDevice, uint32_t in, uint32_t out) {
    QIV_LOG_DEBUG("Initializing ConLibUSB.");
    if (!usbDevice) {
        return false;
    }
    const std::string newId = createId(usbDevice->getId(), in, out);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed) {
        QIV_LOG_DEBUG("Connector for: " << newId << " is already closed, device not taken.");
        return false;
    }
    if (exists(newId)) {
        QIV_LOG_DEBUG("Connection to endpoint: " << newId << " already exists, check others...");
        return false;
    }
    if (!usbDevice->getHandle()) {
        return false;
    }
    // Members change only after the last refusal above, so a false result leaves the connector as
    // it was and the device with the caller.
    id = newId;
    inEndpoint = in;
    outEndpoint = out;
    master = usbDevice->isMaster();
    receiveMaxSize = usbDevice->getReceiveMaxSize();
    sendMaxSize = usbDevice->getSendMaxSize();
    sendAudioMaxSize = usbDevice->getSendAudioMaxSize();
    device.store(usbDevice);
    addToStorage(id);
    return true;
}

std::string ConLibUSB::getId() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return id;
}

bool ConLibUSB::closeConnection() {
    QIV_LOG_DEBUG("ConLibUSB::Close connection");
    std::lock_guard<std::mutex> lock(stateMutex);
    // Set even when there is no device, so that an initialize() arriving later is refused.
    closed = true;
    // Taking the pointer out in one step means a repeated close finds null and returns true, and
    // the device is deleted once.
    InterfaceLibUSB* owned = device.exchange(nullptr);
    if (!owned) {
        return true;
    }
    owned->destroy();
    removeFromStorage(id);
    delete owned;
    return true;
}

}  // namespace Qiv
