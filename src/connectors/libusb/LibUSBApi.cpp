/*
 * Passes USB calls on to libusb and holds the process-wide choice of implementation. Callers fetch
 * an ILibUSBApi with get() and call through it; install() swaps the pointer that get() reads. The
 * forwarding methods keep no state and hand libusb's results back unchanged, so error codes reach
 * the caller as libusb gave them and the caller still owns what libusb allocated.
 */
#include "connectors/libusb/LibUSBApi.h"

#include <atomic>

namespace Qiv {

namespace {

// The replacement in use, or nullptr for libusb itself. The pointer is not owned: nothing here
// deletes it, so an installed object must outlive its use.
std::atomic<ILibUSBApi*> installed{nullptr};

}  // namespace

ILibUSBApi& LibUSBApi::get() {
    // Built on the first call, which C++ makes thread-safe, and kept for the rest of the process,
    // so the returned reference stays valid.
    static LibUSBApi real;
    // Pairs with the release half of the exchange in install(): a thread that sees the new pointer
    // also sees the object it points to fully constructed.
    ILibUSBApi* api = installed.load(std::memory_order_acquire);
    return api ? *api : real;
}

// Swaps in one atomic step, so two installs cannot both receive the same predecessor. The answer
// is nullptr when libusb was in use, and passing that answer to a later install() restores the
// earlier state.
ILibUSBApi* LibUSBApi::install(ILibUSBApi* api) {
    return installed.exchange(api, std::memory_order_acq_rel);
}

int LibUSBApi::init(libusb_context** context) { return libusb_init(context); }

void LibUSBApi::exit(libusb_context* context) { libusb_exit(context); }

int LibUSBApi::setLogLevel(libusb_context* context, int level) {
    // libusb_set_option takes variable arguments and reads the level as an int, so the parameter
    // must keep that type.
    return libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
}

void LibUSBApi::setLogCallback(libusb_log_cb callback) {
    // No context is needed because the callback is registered globally.
    libusb_set_log_cb(nullptr, callback, LIBUSB_LOG_CB_GLOBAL);
}

ssize_t LibUSBApi::getDeviceList(libusb_context* context, libusb_device*** list) {
    return libusb_get_device_list(context, list);
}

void LibUSBApi::freeDeviceList(libusb_device** list, int unrefDevices) {
    libusb_free_device_list(list, unrefDevices);
}

int LibUSBApi::getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    return libusb_get_device_descriptor(device, descriptor);
}

uint8_t LibUSBApi::getDeviceAddress(libusb_device* device) {
    return libusb_get_device_address(device);
}

int LibUSBApi::getDeviceSpeed(libusb_device* device) { return libusb_get_device_speed(device); }

uint8_t LibUSBApi::getPortNumber(libusb_device* device) { return libusb_get_port_number(device); }

int LibUSBApi::getConfigDescriptor(libusb_device* device, uint8_t index,
                                   libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(device, index, config);
}

void LibUSBApi::freeConfigDescriptor(libusb_config_descriptor* config) {
    libusb_free_config_descriptor(config);
}

int LibUSBApi::open(libusb_device* device, libusb_device_handle** handle) {
    return libusb_open(device, handle);
}

void LibUSBApi::close(libusb_device_handle* handle) { libusb_close(handle); }

int LibUSBApi::kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) {
    return libusb_kernel_driver_active(handle, interfaceNumber);
}

int LibUSBApi::detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) {
    return libusb_detach_kernel_driver(handle, interfaceNumber);
}

int LibUSBApi::getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index,
                                        unsigned char* data, int length) {
    return libusb_get_string_descriptor_ascii(handle, index, data, length);
}

int LibUSBApi::claimInterface(libusb_device_handle* handle, int interfaceNumber) {
    return libusb_claim_interface(handle, interfaceNumber);
}

int LibUSBApi::releaseInterface(libusb_device_handle* handle, int interfaceNumber) {
    return libusb_release_interface(handle, interfaceNumber);
}

int LibUSBApi::setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                                      int alternateSetting) {
    return libusb_set_interface_alt_setting(handle, interfaceNumber, alternateSetting);
}

libusb_transfer* LibUSBApi::allocTransfer(int isoPackets) {
    return libusb_alloc_transfer(isoPackets);
}

void LibUSBApi::freeTransfer(libusb_transfer* transfer) { libusb_free_transfer(transfer); }

int LibUSBApi::submitTransfer(libusb_transfer* transfer) { return libusb_submit_transfer(transfer); }

int LibUSBApi::cancelTransfer(libusb_transfer* transfer) { return libusb_cancel_transfer(transfer); }

void LibUSBApi::transferSetStreamId(libusb_transfer* transfer, uint32_t streamId) {
    libusb_transfer_set_stream_id(transfer, streamId);
}

int LibUSBApi::handleEventsCompleted(libusb_context* context, int* completed) {
    // Takes the caller's completion flag by pointer, since a callback may set it while libusb is
    // handling events.
    return libusb_handle_events_completed(context, completed);
}

int LibUSBApi::clearHalt(libusb_device_handle* handle, unsigned char endpoint) {
    return libusb_clear_halt(handle, endpoint);
}

int LibUSBApi::allocStreams(libusb_device_handle* handle, uint32_t count, unsigned char* endpoints,
                            int endpointCount) {
    // A positive result is the number of streams allocated, not a plain success code;
    // LIBUSBTransferBulk relies on that.
    return libusb_alloc_streams(handle, count, endpoints, endpointCount);
}

int LibUSBApi::freeStreams(libusb_device_handle* handle, unsigned char* endpoints,
                           int endpointCount) {
    return libusb_free_streams(handle, endpoints, endpointCount);
}

int LibUSBApi::controlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                               uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                               unsigned int timeoutMs) {
    return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
}

}  // namespace Qiv
