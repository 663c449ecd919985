/*
 * Separates the USB transport from libusb by an interface whose implementation can be exchanged at
 * run time. A typical path is init, getDeviceList, open, claimInterface, then transfers that are
 * allocated, submitted and driven by handleEventsCompleted, and finally the matching release calls
 * in reverse. Devices, handles, descriptors and transfers are raw libusb pointers, so the caller
 * pairs each acquiring call with its releasing one. Failures come back as return values in
 * libusb's convention, which a substitute has to imitate.
 */
#pragma once

#include <libusb.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

namespace Qiv {

// The libusb calls of the USB transport, one virtual per library function, so
// that the logic above them can run against a fake device layer.
class ILibUSBApi {
public:
    // Virtual so that deleting an implementation through this interface runs its own destructor.
    virtual ~ILibUSBApi() = default;

    // Answers 0 on success and a negative libusb error code otherwise, as do the other int calls
    // that have no count or state to report.
    virtual int init(libusb_context** context) = 0;
    virtual void exit(libusb_context* context) = 0;
    // libusb_set_option with LIBUSB_OPTION_LOG_LEVEL.
    virtual int setLogLevel(libusb_context* context, int level) = 0;
    // libusb_set_log_cb for the whole process (LIBUSB_LOG_CB_GLOBAL).
    virtual void setLogCallback(libusb_log_cb callback) = 0;

    // Answers the number of devices, or a negative error code. With three devices attached it
    // answers 3, and the list then has to go back through freeDeviceList.
    virtual ssize_t getDeviceList(libusb_context* context, libusb_device*** list) = 0;
    // A nonzero unrefDevices also drops the references the list holds, so a device still needed
    // afterwards must have been opened or referenced before.
    virtual void freeDeviceList(libusb_device** list, int unrefDevices) = 0;
    // Fills a structure of the caller's; unlike getConfigDescriptor it leaves nothing to free.
    virtual int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) = 0;
    virtual uint8_t getDeviceAddress(libusb_device* device) = 0;
    virtual int getDeviceSpeed(libusb_device* device) = 0;
    virtual uint8_t getPortNumber(libusb_device* device) = 0;
    // The index counts configurations from 0 and is not the configuration's own value. On success
    // the descriptor belongs to the caller until freeConfigDescriptor.
    virtual int getConfigDescriptor(libusb_device* device, uint8_t index,
                                    libusb_config_descriptor** config) = 0;
    virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;

    // Only a successful open yields a handle that needs close.
    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    // Has three outcomes: 1 for an active driver, 0 for none, negative for an error. A test for
    // nonzero would take an error for a driver.
    virtual int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) = 0;
    // Answers the length of the text in bytes, or a negative error code.
    virtual int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index,
                                         unsigned char* data, int length) = 0;
    // Has to succeed before transfers on the interface's endpoints, and is undone by
    // releaseInterface before the handle is closed.
    virtual int claimInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                                       int alternateSetting) = 0;

    // Answers nullptr when allocation fails. Bulk transfers carry no isochronous packets, so 0 is
    // enough for them.
    virtual libusb_transfer* allocTransfer(int isoPackets) = 0;
    virtual void freeTransfer(libusb_transfer* transfer) = 0;
    // Success means queued, not finished: the transfer and its buffer must stay alive until the
    // callback has run.
    virtual int submitTransfer(libusb_transfer* transfer) = 0;
    // Only requests the cancellation. The callback still comes, during event handling, and the
    // transfer may not be freed before it.
    virtual int cancelTransfer(libusb_transfer* transfer) = 0;
    virtual void transferSetStreamId(libusb_transfer* transfer, uint32_t streamId) = 0;
    // Checks the completed flag under libusb's own event locking, so a completion handled by
    // another thread does not leave this one waiting.
    virtual int handleEventsCompleted(libusb_context* context, int* completed) = 0;
    virtual int clearHalt(libusb_device_handle* handle, unsigned char endpoint) = 0;
    // May grant fewer streams than count; the ids granted run from 1 up to the number answered.
    virtual int allocStreams(libusb_device_handle* handle, uint32_t count, unsigned char* endpoints,
                             int endpointCount) = 0;
    virtual int freeStreams(libusb_device_handle* handle, unsigned char* endpoints,
                            int endpointCount) = 0;
    // libusb_control_transfer: the bytes moved or a libusb error code.
    virtual int controlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                unsigned int timeoutMs) = 0;
};

// Forwards every call to libusb. get() answers the implementation in use:
// this one unless another was installed.
class LibUSBApi : public ILibUSBApi {
public:
    static ILibUSBApi& get();
    // Installs api (nullptr: back to libusb) and returns the one it replaces.
    // Only while no USB object is alive.
    static ILibUSBApi* install(ILibUSBApi* api);

    int init(libusb_context** context) override;
    void exit(libusb_context* context) override;
    int setLogLevel(libusb_context* context, int level) override;
    void setLogCallback(libusb_log_cb callback) override;
    ssize_t getDeviceList(libusb_context* context, libusb_device*** list) override;
    void freeDeviceList(libusb_device** list, int unrefDevices) override;
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) override;
    uint8_t getDeviceAddress(libusb_device* device) override;
    int getDeviceSpeed(libusb_device* device) override;
    uint8_t getPortNumber(libusb_device* device) override;
    int getConfigDescriptor(libusb_device* device, uint8_t index,
                            libusb_config_descriptor** config) override;
    void freeConfigDescriptor(libusb_config_descriptor* config) override;
    int open(libusb_device* device, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) override;
    int detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) override;
    int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                 int length) override;
    int claimInterface(libusb_device_handle* handle, int interfaceNumber) override;
    int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override;
    int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                               int alternateSetting) override;
    libusb_transfer* allocTransfer(int isoPackets) override;
    void freeTransfer(libusb_transfer* transfer) override;
    int submitTransfer(libusb_transfer* transfer) override;
    int cancelTransfer(libusb_transfer* transfer) override;
    void transferSetStreamId(libusb_transfer* transfer, uint32_t streamId) override;
    int handleEventsCompleted(libusb_context* context, int* completed) override;
    int clearHalt(libusb_device_handle* handle, unsigned char endpoint) override;
    int allocStreams(libusb_device_handle* handle, uint32_t count, unsigned char* endpoints,
                     int endpointCount) override;
    int freeStreams(libusb_device_handle* handle, unsigned char* endpoints,
                    int endpointCount) override;
    int controlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) override;
};

}  // namespace Qiv
