#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connectors/Boost/SharedStorage.h"

namespace Qiv {

// One opened USB unit: interface claimed, alternate setting chosen, product
// name and transfer sizes known, identifier recorded in the id list.
// The owner calls destroy() before deleting it.
class InterfaceLibUSB : public SharedStorage<std::string> {
public:
    InterfaceLibUSB() = default;
    ~InterfaceLibUSB() override = default;
    InterfaceLibUSB(const InterfaceLibUSB&) = delete;
    InterfaceLibUSB& operator=(const InterfaceLibUSB&) = delete;

    virtual uint32_t getReceiveMaxSize();
    virtual uint32_t getSendMaxSize();
    virtual uint32_t getSendAudioMaxSize();

    bool initialize(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                    uint32_t alternateSetting, std::vector<std::string> productNames,
                    libusb_device* device);
    // Releases the interface, closes the device, drops the context reference and
    // the identifier. False when the release failed; everything is let go anyway.
    bool destroy();

    std::string getId() const;
    libusb_device_handle* getHandle();
    libusb_context* getCtx() const { return context; }
    bool isMaster() const;
    std::string getProductName() const { return productName; }

    bool printInfo(libusb_device* device);
    bool checkProductName(std::vector<std::string> productNames, libusb_device* device,
                          libusb_device_handle* handle);
    void setAdditionalConfig(libusb_device* device, libusb_device_handle* handle);

private:
    std::string idWith(uint32_t interface) const;
    // Closes what a failed initialize opened and gives its reference back.
    void abandon(libusb_device_handle* handle);

    uint32_t receiveMaxSize = 0;
    uint32_t sendMaxSize = 0;
    uint32_t sendAudioMaxSize = 0;
    libusb_device_handle* handle = nullptr;
    libusb_context* context = nullptr;
    uint32_t interfaceNumber = 0;
    uint32_t alternateSetting = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint8_t address = 0;
    std::string productName;
};

}  // namespace Qiv
