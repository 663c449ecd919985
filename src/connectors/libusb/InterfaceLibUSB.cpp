/*
 * Opens one USB device through libusb, claims an interface on it, learns its product name and
 * transfer sizes, and later lets it all go. initialize() runs the whole sequence: it forms an
 * identifier and refuses one already recorded, takes a context reference, opens the device, checks
 * its descriptors and name, claims, and records the identifier. Each failing step undoes what was
 * gained before it, so a false result leaves no handle and no context reference behind. After a
 * true result destroy() must run, because the destructor releases nothing.
 */
#include "connectors/libusb/InterfaceLibUSB.h"

#include <chrono>
#include <thread>

#include "connectors/libusb/ContextLibUSB.h"
#include "connectors/libusb/LIBUSBError.h"
#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/VennarosNamingManager.h"
#include "utilities/StringHelper.h"

// The level is pasted behind ILoggerLevel::, so callers pass the bare enumerator name. The
// expression is passed on without parentheses, which lets it be a chain of << parts.
#define USB_DISCOVERY_LOG(level, expr) \
    QIV_LOG_TO(::Qiv::DefaultLogger::DISCOVERY_LOGGER, ::Qiv::ILoggerLevel::level, expr)

namespace Qiv {

namespace {

// Includes room for the terminating zero, so readAscii yields at most 255 characters.
constexpr int kNameBufferSize = 256;
// Used for all three transfer sizes when setAdditionalConfig cannot read the descriptor or the
// product name.
constexpr uint32_t kDefaultSize = 1300;

// Reads an ASCII string descriptor; the result is the library's answer.
int readAscii(libusb_device_handle* handle, uint8_t index, std::string& text) {
    unsigned char buffer[kNameBufferSize] = {};
    const int result =
        LibUSBApi::get().getStringDescriptorAscii(handle, index, buffer, kNameBufferSize);
    // On a negative result text keeps its old content. The length is capped one below the buffer
    // size: an answer of 12 copies 12 bytes, an answer of 256 or more copies 255.
    if (result >= 0) {
        const int length = result < kNameBufferSize ? result : kNameBufferSize - 1;
        text.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    }
    return result;
}

// Returns string literals, so there is nothing to free. Speeds without a case of their own get the
// default text.
const char* speedText(int speed) {
    switch (speed) {
        case LIBUSB_SPEED_UNKNOWN: return "LIBUSB_SPEED_UNKNOWN";
        case LIBUSB_SPEED_LOW: return "LIBUSB_SPEED_LOW";
        case LIBUSB_SPEED_FULL: return "LIBUSB_SPEED_FULL";
        case LIBUSB_SPEED_HIGH: return "LIBUSB_SPEED_HIGH";
        case LIBUSB_SPEED_SUPER: return "LIBUSB_SPEED_SUPER";
        default: return "Default: Error: ";
    }
}

}  // namespace

// The three sizes are 0 until setAdditionalConfig has run, which is one of the last steps of
// initialize().
uint32_t InterfaceLibUSB::getReceiveMaxSize() { return receiveMaxSize; }
uint32_t InterfaceLibUSB::getSendMaxSize() { return sendMaxSize; }
uint32_t InterfaceLibUSB::getSendAudioMaxSize() { return sendAudioMaxSize; }

// Builds vendor/product/interface/alternate/address in decimal with a closing slash. Ids 0x1209
// and 0x5A10 on interface 0, alternate setting 1, address 7 give "4617/23056/0/1/7/". The address
// keeps two units of the same model apart.
std::string InterfaceLibUSB::idWith(uint32_t interface) const {
    return std::to_string(vendorId) + "/" + std::to_string(productId) + "/" +
           std::to_string(interface) + "/" + std::to_string(alternateSetting) + "/" +
           std::to_string(static_cast<unsigned>(address)) + "/";
}

std::string InterfaceLibUSB::getId() const { return idWith(interfaceNumber); }

// An exact comparison, unlike the prefix match in checkProductName. The name is empty until
// setAdditionalConfig has read it, so the answer is false before that.
bool InterfaceLibUSB::isMaster() const { return productName == "_vardo"; }

// Null before a successful initialize() and again after destroy(); the caller gets that null along
// with the log entry.
libusb_device_handle* InterfaceLibUSB::getHandle() {
    if (!handle) {
        QIV_LOG_ERROR("USB interface: There is no handle to return. Interface not initialized!");
    }
    return handle;
}

// For failures before the handle member is set, hence the parameter. The device is closed first
// because giving back the reference may end the context, and libusb wants every handle closed by
// then. It does not release a claimed interface.
void InterfaceLibUSB::abandon(libusb_device_handle* opened) {
    LibUSBApi::get().close(opened);
    ContextLibUSB::GetInstance()->releaseCtx();
    context = nullptr;
}

// The identifying fields are stored before anything else since getId() reads them. The duplicate
// test comes before the context is taken, so that early return has nothing to undo.
bool InterfaceLibUSB::initialize(uint32_t vendor, uint32_t product, uint32_t interface,
                                 uint32_t alternate, std::vector<std::string> productNames,
                                 libusb_device* device) {
    ILibUSBApi& api = LibUSBApi::get();
    vendorId = vendor;
    productId = product;
    interfaceNumber = interface;
    alternateSetting = alternate;
    address = api.getDeviceAddress(device);

    // A device opened through the claim fallback is recorded under the next
    // interface; it is just as much in use.
    if (exists(getId()) || exists(idWith(interface + 1))) {
        return false;
    }

    USB_DISCOVERY_LOG(INFO_LEVEL, "InterfaceLibUSB::initialize()");
    ScopeLogger scope(DefaultLogger::DISCOVERY_LOGGER, __FILE__, __LINE__,
                      "InterfaceLibUSB::initialize()", ILoggerLevel::TRACE_LEVEL);

    // This object holds its own reference, separate from the factory's, so the context stays alive
    // for an open device even after the factory has given its reference back.
    context = ContextLibUSB::GetInstance()->aquireCtx();
    if (!context) {
        QIV_LOG_ERROR("Main context of USB isn't initialized, close!");
        return false;
    }

    libusb_device_handle* opened = nullptr;
    const int openResult = api.open(device, &opened);
    if (openResult < 0) {
        const std::string reason = LIBUSBError::getErrorString(openResult);
        QIV_LOG_WARNING("Cannot open device, VID: " << vendorId << ", PID: " << productId
                                                    << " reason: " << reason);
        USB_DISCOVERY_LOG(WARNING_LEVEL, "Cannot open device, VID: " << vendorId << ", PID: "
                                                                     << productId
                                                                     << " reason: " << reason);
        // No handle exists yet, so only the context reference is returned here; abandon() would
        // also try to close one.
        ContextLibUSB::GetInstance()->releaseCtx();
        context = nullptr;
        return false;
    }
    USB_DISCOVERY_LOG(WARNING_LEVEL,
                      "Device Opened, VID: " << vendorId << " , PID: " << productId);

    // More than logging: a device whose descriptor or first configuration cannot be read is turned
    // away here.
    if (!printInfo(device)) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Error during information PRINT!");
        abandon(opened);
        return false;
    }

    // The unit's function always sits on interface 0, whatever the row says.
    if (api.kernelDriverActive(opened, 0) == 1) {
        USB_DISCOVERY_LOG(WARNING_LEVEL, "Kernel Driver Active");
        // A failed detach does not end the attempt; whether the interface can be used is decided
        // by the claim further down.
        if (api.detachKernelDriver(opened, 0) == 0) {
            USB_DISCOVERY_LOG(WARNING_LEVEL, "Kernel Driver Detached!");
        }
    }

    // An empty list accepts whatever name the device has, and the name is then first read in
    // setAdditionalConfig.
    if (!productNames.empty() && !checkProductName(productNames, device, opened)) {
        USB_DISCOVERY_LOG(ERROR_LEVEL,
                          "Product name didn't match, connect scenario won't be performed.");
        abandon(opened);
        return false;
    }

    // If the requested interface cannot be claimed, the next one is tried: a request for 0 may end
    // up on 1. From then on the member interfaceNumber, not the parameter, says what is claimed,
    // and the alternate setting, the identifier and the later release all use it.
    if (api.claimInterface(opened, static_cast<int>(interface)) < 0) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Cannot Claim Interface: " << interface);
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Try to Claim next interface " << interface);
        interfaceNumber = interface + 1;
        if (api.claimInterface(opened, static_cast<int>(interfaceNumber)) < 0) {
            USB_DISCOVERY_LOG(ERROR_LEVEL, "Cannot Claim Second Interface: " << interfaceNumber);
            abandon(opened);
            // Puts the requested number back, so the object does not keep the number of an
            // interface it never got.
            interfaceNumber = interface;
            return false;
        }
    }
    QIV_LOG_INFO("Claimed Interface: " << interfaceNumber);

    // Setting 0 is the USB default for an interface, so only other values need a request.
    if (alternateSetting != 0) {
        const int altResult = api.setInterfaceAltSetting(
            opened, static_cast<int>(interfaceNumber), static_cast<int>(alternateSetting));
        if (altResult < 0) {
            USB_DISCOVERY_LOG(ERROR_LEVEL, "Cannot change alt settings to: "
                                               << alternateSetting << " , problem: " << altResult);
            // The interface is already claimed, so abandon() is not enough. With the handle
            // stored, destroy() can release the interface, close the device and return the context
            // reference.
            handle = opened;
            destroy();
            return false;
        }
    }

    handle = opened;
    // Taken only now, because the claim fallback may have changed the interface number. destroy()
    // builds the identifier again to remove it, so the fields in it must not change while the
    // device is open.
    const std::string id = getId();
    USB_DISCOVERY_LOG(INFO_LEVEL, "Adding to storage: " << id);
    addToStorage(id);

    // Cannot make initialize() fail: when the name or descriptor is unreadable it falls back to
    // default sizes.
    setAdditionalConfig(device, opened);

    // Blocks the calling thread, so a factory run that opens two devices spends at least 100 ms
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

// Works from the inside out: interface, device, context reference, identifier. The identifier goes
// last, so the unit counts as in use until it is closed. Handle and context are set to null on the
// way, so a second call does not close or give back anything twice.
bool InterfaceLibUSB::destroy() {
    ScopeLogger scope(__FILE__, __LINE__, "InterfaceLibUSB::stop()", ILoggerLevel::INFO_LEVEL);
    QIV_LOG_INFO("ADDR: " << static_cast<unsigned>(address)
                          << ", Product name: " << StringHelper::escapeControl(productName)
                          << ", VID: " << vendorId << ", PID: " << productId);
    ILibUSBApi& api = LibUSBApi::get();
    bool released = true;
    if (handle) {
        const int result = api.releaseInterface(handle, static_cast<int>(interfaceNumber));
        if (result != 0) {
            // The owner deletes this object next, so nothing may stay behind.
            QIV_LOG_ERROR("Cannot Release Interface: " << LIBUSBError::getErrorString(result));
            released = false;
        } else {
            QIV_LOG_INFO("Released Interface, closing device.");
        }
        api.close(handle);
        QIV_LOG_INFO("Device closed.");
        handle = nullptr;
    }
    if (context) {
        ContextLibUSB::GetInstance()->releaseCtx();
        context = nullptr;
    }
    removeFromStorage(getId());
    return released;
}

// Logs the device, then walks its first configuration by interface, alternate setting and
// endpoint. False means that the device descriptor or configuration 0 could not be read, and
// initialize() then gives up the device.
bool InterfaceLibUSB::printInfo(libusb_device* device) {
    ILibUSBApi& api = LibUSBApi::get();
    USB_DISCOVERY_LOG(INFO_LEVEL, "DEVICE INFO");
    libusb_device_descriptor descriptor{};
    if (api.getDeviceDescriptor(device, &descriptor) < 0) {
        QIV_LOG_ERROR("failed to get device descriptor\n");
        return false;
    }
    USB_DISCOVERY_LOG(INFO_LEVEL, "VID: " << descriptor.idVendor << ", PID: " << descriptor.idProduct
                                          << ", iProduct: "
                                          << static_cast<unsigned>(descriptor.iProduct));
    USB_DISCOVERY_LOG(INFO_LEVEL, "SPEED: " << speedText(api.getDeviceSpeed(device)) << ", Addr: "
                                            << static_cast<unsigned>(api.getDeviceAddress(device))
                                            << ", Port: "
                                            << static_cast<unsigned>(api.getPortNumber(device)));
    USB_DISCOVERY_LOG(INFO_LEVEL, "Number of possible configurations: "
                                      << static_cast<unsigned>(descriptor.bNumConfigurations)
                                      << ", Device Class: "
                                      << static_cast<unsigned>(descriptor.bDeviceClass));
    libusb_config_descriptor* config = nullptr;
    // Index 0 is the first configuration; others are counted in the log above but not walked.
    if (api.getConfigDescriptor(device, 0, &config) < 0 || !config) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Can't get config!");
        return false;
    }
    USB_DISCOVERY_LOG(INFO_LEVEL, "Interfaces: " << static_cast<unsigned>(config->bNumInterfaces));
    if (config->interface) {
        for (unsigned i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            USB_DISCOVERY_LOG(INFO_LEVEL, "Number of alternate settings: " << iface.num_altsetting);
            if (!iface.altsetting) {
                // Skips just this interface and stays in the loop, so the release of the
                // descriptor below is still reached.
                continue;
            }
            for (int k = 0; k < iface.num_altsetting; ++k) {
                const libusb_interface_descriptor& alt = iface.altsetting[k];
                USB_DISCOVERY_LOG(INFO_LEVEL,
                                  "Alt Setting: " << k << ", Interface Number: "
                                                  << static_cast<unsigned>(alt.bInterfaceNumber)
                                                  << ", Number of endpoints: "
                                                  << static_cast<unsigned>(alt.bNumEndpoints));
                USB_DISCOVERY_LOG(INFO_LEVEL, "-----------ENDPOINTS_START-----------");
                // The pointer is tested in the loop condition, so a setting without an endpoint
                // array logs an empty list whatever its count says.
                for (unsigned e = 0; alt.endpoint && e < alt.bNumEndpoints; ++e) {
                    USB_DISCOVERY_LOG(
                        INFO_LEVEL,
                        "Descriptor Type: " << static_cast<unsigned>(alt.endpoint[e].bDescriptorType)
                                            << ", EP Address: "
                                            << static_cast<unsigned>(alt.endpoint[e].bEndpointAddress));
                }
                USB_DISCOVERY_LOG(INFO_LEVEL, "-----------ENDPOINTS_END------------");
            }
        }
    }
    // libusb allocated the whole tree, and alt and iface point into it, so it is freed only after
    // the walk.
    api.freeConfigDescriptor(config);
    return true;
}

// Accepts the device when its name begins with one of the listed texts. It works on the handle
// passed in, since the member is not set at this stage, and keeps the name local.
bool InterfaceLibUSB::checkProductName(std::vector<std::string> productNames,
                                       libusb_device* device, libusb_device_handle* opened) {
    libusb_device_descriptor descriptor{};
    if (LibUSBApi::get().getDeviceDescriptor(device, &descriptor) < 0) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "failed to get device descriptor!");
        return false;
    }
    std::string name;
    const int result = readAscii(opened, descriptor.iProduct, name);
    if (result < 0) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Cannot get Product name: " << result << ".");
        return false;
    }
    // The name is the device's own text: logged escaped.
    const std::string shown = StringHelper::escapeControl(name);
    USB_DISCOVERY_LOG(INFO_LEVEL, "Product name retrieved: " << shown << ".");
    for (const std::string& listed : productNames) {
        USB_DISCOVERY_LOG(DEBUG_LEVEL, "Checking product name: " << listed << ".");
        // Listed "AB" matches a device named "AB-2", while listed "AB-2" does not match "AB": the
        // length test rejects names shorter than the entry. An empty entry matches any name.
        if (name.size() >= listed.size() && name.compare(0, listed.size(), listed) == 0) {
            USB_DISCOVERY_LOG(INFO_LEVEL, "Product name: " << listed << " matches.");
            return true;
        }
        USB_DISCOVERY_LOG(DEBUG_LEVEL,
                          "Product name: " << listed << " doesn't match with: " << shown << ".");
    }
    USB_DISCOVERY_LOG(WARNING_LEVEL, "There is no matching configuration to " << shown << ".");
    return false;
}

// Reads the name again because checkProductName does not store it and is skipped for an empty
// list. The name selects the sizes; the connection is kept even if it cannot be read.
void InterfaceLibUSB::setAdditionalConfig(libusb_device* device, libusb_device_handle* opened) {
    libusb_device_descriptor descriptor{};
    if (LibUSBApi::get().getDeviceDescriptor(device, &descriptor) < 0) {
        USB_DISCOVERY_LOG(ERROR_LEVEL, "failed to get device descriptor!");
        // Sizes of 0 would leave the connection without a receive buffer.
        sendMaxSize = receiveMaxSize = sendAudioMaxSize = kDefaultSize;
        return;
    }
    std::string name;
    const int result = readAscii(opened, descriptor.iProduct, name);
    if (result >= 0) {
        USB_DISCOVERY_LOG(INFO_LEVEL, "Product name retrieved: " << StringHelper::escapeControl(name));
        productName = name;
        USB_DISCOVERY_LOG(INFO_LEVEL, "Product name retrieved: " << StringHelper::escapeControl(productName));
        // The sizes are passed in the order send, receive, send audio; swapping them would compile
        // unnoticed, as all are uint32_t.
        VennarosNamingManager::getUSBMaxRecvQueueSizes(productName, sendMaxSize, receiveMaxSize,
                                                       sendAudioMaxSize);
    } else {
        sendMaxSize = receiveMaxSize = sendAudioMaxSize = kDefaultSize;
        USB_DISCOVERY_LOG(ERROR_LEVEL, "Cannot get Product name: "
                                           << result
                                           << ". Try to establish connection anyway...Setting "
                                              "default values.");
    }
}

}  // namespace Qiv
