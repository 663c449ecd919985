/*
 * Scans the attached USB devices and opens those whose ids appear in a table and whose product
 * name is accepted. initialize() must come first, since create() needs the context reference it
 * takes; destroy() gives that back. The two default entry points feed create() with tables that
 * differ only in the alternate setting.
 */
#include "connectors/libusb/InterfaceLibUSBFactory.h"

#include "connectors/libusb/ContextLibUSB.h"
#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/VennarosNamingManager.h"

namespace Qiv {

namespace {

// Vendor and product ids of the units, as supplied with the system.
constexpr uint32_t kUnitIds[][2] = {
    {0x1209, 0x5A10},
    {0x1209, 0x5A11},
};

// Every row uses interface 0. With setting 1 the first row becomes {0x1209, 0x5A10, 0, 1}.
std::vector<InterfaceLibUSBFactory::InterfaceUSBInfo> tableFor(uint32_t alternateSetting) {
    std::vector<InterfaceLibUSBFactory::InterfaceUSBInfo> table;
    for (const auto& ids : kUnitIds) {
        table.push_back({ids[0], ids[1], 0, alternateSetting});
    }
    return table;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<InterfaceLibUSBFactory::InterfaceUSBInfo>& InterfaceLibUSBFactory::normalModeTable() {
    static const std::vector<InterfaceUSBInfo> table = tableFor(1);
    return table;
}

const std::vector<InterfaceLibUSBFactory::InterfaceUSBInfo>& InterfaceLibUSBFactory::bootModeTable() {
    static const std::vector<InterfaceUSBInfo> table = tableFor(0);
    return table;
}

// A fallback for an owner that skipped destroy(); otherwise the context reference would never be
// returned.
InterfaceLibUSBFactory::~InterfaceLibUSBFactory() {
    if (context) {
        QIV_LOG_ERROR("Factory is at dtor, but destroy hansn't been called!");
        destroy();
    }
}

void InterfaceLibUSBFactory::initialize() {
    // A second initialize would take a reference that no destroy gives back.
    if (!context) {
        // When this fails the context stays null, create() returns an empty list, and a later
        // initialize() can try again.
        context = ContextLibUSB::GetInstance()->aquireCtx();
    }
}

void InterfaceLibUSBFactory::destroy() {
    // Only a reference actually held is given back.
    if (context) {
        ContextLibUSB::GetInstance()->releaseCtx();
    }
    // Makes a repeated destroy() harmless to the shared reference count.
    context = nullptr;
}

std::vector<InterfaceLibUSB*> InterfaceLibUSBFactory::create(
    const std::vector<InterfaceUSBInfo>& table, std::vector<std::string> productNames) {
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::TRACE_LEVEL,
               "InterfaceLibUSBFactory::create.");
    std::vector<InterfaceLibUSB*> opened;
    if (!context) {
        QIV_LOG_ERROR("Main USB context is unavaible, can't create usb connection!");
        return opened;
    }
    ILibUSBApi& api = LibUSBApi::get();
    libusb_device** list = nullptr;
    // The count is signed because libusb reports failure as a negative number.
    const ssize_t count = api.getDeviceList(context, &list);
    if (count < 0) {
        QIV_LOG_ERROR("LIBUSB: Get Device Error");
        return opened;
    }
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor{};
        if (api.getDeviceDescriptor(device, &descriptor) < 0) {
            continue;
        }
        // The loop does not stop at a match. A repeated identical row is refused by initialize()
        // once the first has opened the device.
        for (const InterfaceUSBInfo& row : table) {
            if (row.vendorId != descriptor.idVendor || row.productId != descriptor.idProduct) {
                continue;
            }
            auto* candidate = new InterfaceLibUSB();
            if (candidate->initialize(row.vendorId, row.productId, row.interfaceNumber,
                                      row.alternateSetting, productNames, device)) {
                opened.push_back(candidate);
            } else {
                // Needs no destroy() first: a failed initialize() has already let go of the device
                // and the context.
                delete candidate;
            }
        }
    }
    // The 1 also drops the list's reference on each device. Opened ones stay valid because
    // libusb_open takes its own.
    api.freeDeviceList(list, 1);
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::TRACE_LEVEL,
               "InterfaceLibUSBFactory::create. OUT");
    return opened;
}

std::vector<InterfaceLibUSB*> InterfaceLibUSBFactory::createDefault() {
    return create(normalModeTable(), VennarosNamingManager::getUSBTypes());
}

// With an empty name list, every attached unit with a matching id is tried.
std::vector<InterfaceLibUSB*> InterfaceLibUSBFactory::createDefaultBoot(
    std::vector<std::string> productNames) {
    return create(bootModeTable(), std::move(productNames));
}

}  // namespace Qiv
