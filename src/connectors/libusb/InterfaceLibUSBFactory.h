#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connectors/libusb/InterfaceLibUSB.h"

namespace Qiv {

// Enumerates the attached USB devices and opens those that match the unit
// table, on a reference to the shared context.
class InterfaceLibUSBFactory {
public:
    // One row of the USB device table.
    struct InterfaceUSBInfo {
        uint32_t vendorId;
        uint32_t productId;
        uint32_t interfaceNumber;
        uint32_t alternateSetting;  // 0 bootloader, 1 normal mode
    };

    InterfaceLibUSBFactory() = default;
    virtual ~InterfaceLibUSBFactory();
    InterfaceLibUSBFactory(const InterfaceLibUSBFactory&) = delete;
    InterfaceLibUSBFactory& operator=(const InterfaceLibUSBFactory&) = delete;

    void initialize();
    void destroy();

    // The devices opened by this call, in the library's list order; the caller
    // owns them.
    std::vector<InterfaceLibUSB*> create(const std::vector<InterfaceUSBInfo>& table,
                                         std::vector<std::string> productNames);
    std::vector<InterfaceLibUSB*> createDefault();
    std::vector<InterfaceLibUSB*> createDefaultBoot(std::vector<std::string> productNames);

    static const std::vector<InterfaceUSBInfo>& normalModeTable();
    static const std::vector<InterfaceUSBInfo>& bootModeTable();

private:
    libusb_context* context = nullptr;
};

}  // namespace Qiv
