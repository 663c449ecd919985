/*
 * Simulates USB devices in memory and installs itself as the active libusb interface for as long
 * as the object lives. A submitted transfer takes the next script for its endpoint and is either
 * parked as pending or moved to the ready list; handleEventsCompleted() then runs the callbacks of
 * ready transfers. A delivery, a cancel or a time-out moves a parked transfer to the ready list
 * too. One mutex guards this bookkeeping, and a condition variable wakes waiting threads when it
 * changes. Wrong call orders that the fake detects are noted as text for the test to read, and do
 * not abort the run.
 */
#pragma once

// A fake device layer behind the libusb seam: scripted devices, failures
// injected per call, and real libusb_transfer structures completed on the
// thread that handles events, as libusb does.

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connectors/libusb/LibUSBApi.h"

namespace QivTest {

// The fake reads these fields at the time of each call, so an error set here repeats until the
// test resets it. Only stringResults is used up step by step.
struct FakeUsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string productName;
    uint8_t address = 1;
    uint8_t port = 1;
    int speed = LIBUSB_SPEED_HIGH;
    bool kernelDriverActive = false;
    // Library results to answer instead of success (0 = succeed).
    int descriptorError = 0;
    // A failed open still counts in opens(), but creates no handle.
    int openError = 0;
    int configError = 0;
    std::map<int, int> claimError;  // by interface number
    int altSettingError = 0;
    int releaseError = 0;
    int clearHaltError = 0;
    // Results of successive string-descriptor reads; past the end: success.
    std::vector<int> stringResults;
};

class FakeLibUSB : public Qiv::ILibUSBApi {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome { Complete, TimedOut, Stall, Error, Overflow, NoDevice, Hang };

    // How the next transfer on an endpoint ends. Complete moves data (IN) or
    // the whole buffer (OUT) unless length says otherwise; Hang waits for a
    // cancel, for deliver() or for the transfer's own time-out.
    struct Script {
        // A negative length means that finish() derives the count from the data or the buffer.
        Script(Outcome kind = Outcome::Complete, std::vector<uint8_t> bytes = {}, int moved = -1)
            : outcome(kind), data(std::move(bytes)), length(moved) {}
        Outcome outcome;
        std::vector<uint8_t> data;
        int length;
    };

    // A copy of an OUT transfer taken at submit time, so it stays valid after the caller reuses or
    // frees the buffer.
    struct Sent {
        unsigned char endpoint;
        std::vector<uint8_t> bytes;
        unsigned int timeout;
    };

    // The interface that was active before is kept and put back by the destructor, so nested fakes
    // must be destroyed in reverse order of creation.
    FakeLibUSB() { previous = Qiv::LibUSBApi::install(this); }
    ~FakeLibUSB() override { Qiv::LibUSBApi::install(previous); }

    // --- scripting, before the code under test runs ---
    FakeUsbDevice& addDevice(uint16_t vendorId, uint16_t productId, std::string name,
                             uint8_t address) {
        std::lock_guard<std::mutex> lock(mutex);
        // A deque does not move its elements when it grows at the end, so the returned reference
        // and the device pointers handed out by getDeviceList() stay valid when more devices are
        // added.
        FakeUsbDevice& device = devices.emplace_back();
        device.vendorId = vendorId;
        device.productId = productId;
        device.productName = std::move(name);
        device.address = address;
        return device;
    }
    int initError = 0;
    // Returned in place of the device count, so it has to be negative to be read as an error.
    int listError = 0;

    // Scripts queue up per endpoint address, direction bit included, and each accepted submit
    // takes one. The key holds no device, so two devices that use the same endpoint address share
    // a queue.
    void script(unsigned char endpoint, Script next) {
        std::lock_guard<std::mutex> lock(mutex);
        scripts[endpoint].push_back(std::move(next));
    }
    // The error is returned before a script is taken, so the scripts stay in place for the next
    // submit that is accepted.
    void failNextSubmit(int error) {
        std::lock_guard<std::mutex> lock(mutex);
        submitErrors.push_back(error);
    }
    // The next handleEventsCompleted() returns this error at once and runs no callbacks; transfers
    // that are ready stay ready for the call after it.
    void failNextEventHandling(int error) {
        std::lock_guard<std::mutex> lock(mutex);
        eventErrors.push_back(error);
    }

    // Ends the oldest hanging transfer on the endpoint, or scripts the next one.
    void deliver(unsigned char endpoint, Script next) {
        std::lock_guard<std::mutex> lock(mutex);
        // New entries go to the back of pending, so the first match is the one that has waited
        // longest.
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->transfer->endpoint == endpoint) {
                libusb_transfer* transfer = it->transfer;
                // The entry must go before finish() runs: a Hang outcome appends to pending, which
                // could invalidate the iterator, and other outcomes would leave the transfer in
                // both lists.
                pending.erase(it);
                finish(transfer, next);
                return;
            }
        }
        // With nothing parked yet, the script waits for the next submit, so the test need not care
        // whether it or the code under test comes first.
        scripts[endpoint].push_back(std::move(next));
    }

    // Waits until a transfer hangs on the endpoint.
    bool waitForPending(unsigned char endpoint, std::chrono::milliseconds limit) {
        // Returns false if the limit passes first. submitTransfer() signals the condition variable
        // when it parks a transfer, so this does not poll.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return std::any_of(pending.begin(), pending.end(),
                               [&](const Pending& p) { return p.transfer->endpoint == endpoint; });
        });
    }

    // --- observations ---
    std::vector<Sent> sent() const { return locked(sentFrames); }
    std::vector<unsigned char> clearedHalts() const { return locked(halts); }
    // Empty as long as none of the checked rules was broken; tests can assert on that at the end.
    std::vector<std::string> violations() const { return locked(faults); }
    std::vector<int> logLevels() const { return locked(levels); }
    libusb_log_cb logCallback() const { return locked(callback); }
    int liveContexts() const { return locked(contextsAlive); }
    int inits() const { return locked(initCalls); }
    int opens() const { return locked(openCalls); }
    int openHandles() const { return locked(handlesOpen); }
    // Closed handles stay in the list but add nothing, because close() clears their claims.
    int claimedInterfaces() const {
        std::lock_guard<std::mutex> lock(mutex);
        size_t total = 0;
        for (const Handle& h : handles) total += h.claimed.size();
        return static_cast<int>(total);
    }
    // Claims are kept per handle, so an interface claimed through two open handles of one device
    // appears twice.
    std::vector<int> claimedOn(uint8_t address) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> result;
        for (const Handle& h : handles) {
            if (h.open && h.device->address == address) {
                result.insert(result.end(), h.claimed.begin(), h.claimed.end());
            }
        }
        return result;
    }
    int altSettingCalls() const { return locked(altCalls); }
    int detaches() const { return locked(detachCalls); }
    int submits() const { return locked(submitCalls); }
    int cancels() const { return locked(cancelCalls); }
    int listsOutstanding() const { return locked(listsOut); }
    // Counts transfers allocated and not yet freed, whether or not they were ever submitted.
    int transfersOutstanding() const { return static_cast<int>(locked(allocated).size()); }

    // --- the seam ---
    int init(libusb_context** context) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++initCalls;
        if (initError) return initError;
        // The address of this int serves as the context pointer. Ended contexts stay in the deque
        // with the value 0, so a second exit is recognised instead of touching freed memory.
        contexts.emplace_back(1);
        ++contextsAlive;
        *context = reinterpret_cast<libusb_context*>(&contexts.back());
        return 0;
    }
    void exit(libusb_context* context) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!context) {
            faults.push_back("exit without a context");
            return;
        }
        // Turns the pointer back into the int that init() stored, so it must come from init() of
        // this same object.
        int& alive = *reinterpret_cast<int*>(context);
        if (!alive) {
            faults.push_back("exit of an ended context");
            return;
        }
        alive = 0;
        --contextsAlive;
        // The transfer lists belong to the whole fake, not to one context, so with two contexts a
        // transfer of either one is reported here.
        if (!pending.empty() || !ready.empty()) faults.push_back("exit with transfers in flight");
        // The listed devices point back at their context.
        if (listsOut > 0) faults.push_back("exit with a device list in use");
    }
    int setLogLevel(libusb_context*, int level) override {
        std::lock_guard<std::mutex> lock(mutex);
        levels.push_back(level);
        return 0;
    }
    // The callback is only stored; the fake does not call it. A test can fetch it with
    // logCallback() and call it itself.
    void setLogCallback(libusb_log_cb cb) override {
        std::lock_guard<std::mutex> lock(mutex);
        callback = cb;
    }
    ssize_t getDeviceList(libusb_context* context, libusb_device*** list) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A null context means the default context in libusb, so it is accepted without this
        // check.
        if (context && !*reinterpret_cast<int*>(context)) faults.push_back("device list of an ended context");
        if (listError) return listError;
        // One extra slot holds the null pointer that ends a libusb device list.
        auto** array = new libusb_device*[devices.size() + 1];
        size_t i = 0;
        // Each list entry is the address of the scripted device itself, in the order of the
        // addDevice() calls; fromDevice() reverses the cast.
        for (FakeUsbDevice& d : devices) array[i++] = reinterpret_cast<libusb_device*>(&d);
        array[i] = nullptr;
        *list = array;
        ++listsOut;
        return static_cast<ssize_t>(devices.size());
    }
    // The second argument, which asks libusb to drop device references, has no effect: the devices
    // live as long as the fake.
    void freeDeviceList(libusb_device** list, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        delete[] list;
        --listsOut;
    }
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* d) override {
        std::lock_guard<std::mutex> lock(mutex);
        const FakeUsbDevice& dev = *fromDevice(device);
        if (dev.descriptorError) return dev.descriptorError;
        std::memset(d, 0, sizeof(*d));
        d->bLength = LIBUSB_DT_DEVICE_SIZE;
        d->bDescriptorType = LIBUSB_DT_DEVICE;
        d->idVendor = dev.vendorId;
        d->idProduct = dev.productId;
        // Index 0 would mean that the device has no product string. The value itself does not
        // matter here, since getStringDescriptorAscii() ignores the index.
        d->iProduct = 2;
        d->bNumConfigurations = 1;
        return 0;
    }
    uint8_t getDeviceAddress(libusb_device* device) override {
        std::lock_guard<std::mutex> lock(mutex);
        return fromDevice(device)->address;
    }
    int getDeviceSpeed(libusb_device* device) override {
        std::lock_guard<std::mutex> lock(mutex);
        return fromDevice(device)->speed;
    }
    uint8_t getPortNumber(libusb_device* device) override {
        std::lock_guard<std::mutex> lock(mutex);
        return fromDevice(device)->port;
    }
    int getConfigDescriptor(libusb_device* device, uint8_t,
                            libusb_config_descriptor** config) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (int error = fromDevice(device)->configError) return error;
        // One allocation holds the whole descriptor tree, so the inner pointers stay valid until
        // freeConfigDescriptor() deletes it.
        auto* built = new Config();
        // Both alternate settings point to the same three endpoints.
        for (int alt = 0; alt < 2; ++alt) {
            libusb_interface_descriptor& d = built->alts[alt];
            d.bInterfaceNumber = 0;
            d.bAlternateSetting = static_cast<uint8_t>(alt);
            d.bNumEndpoints = 3;
            d.endpoint = built->endpoints;
        }
        // Bit 0x80 marks the IN direction, so 0x06 and 0x08 are OUT endpoints and 0x85 is an IN
        // endpoint.
        const uint8_t addresses[3] = {0x06, 0x08, 0x85};
        for (int e = 0; e < 3; ++e) {
            built->endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
            built->endpoints[e].bEndpointAddress = addresses[e];
        }
        built->iface.altsetting = built->alts;
        built->iface.num_altsetting = 2;
        built->config.bNumInterfaces = 1;
        built->config.interface = &built->iface;
        *config = &built->config;
        return 0;
    }
    void freeConfigDescriptor(libusb_config_descriptor* config) override {
        // The cast back is valid because config is the first member of Config, so both have the
        // same address.
        delete reinterpret_cast<Config*>(config);
    }
    int open(libusb_device* device, libusb_device_handle** handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++openCalls;
        FakeUsbDevice* dev = fromDevice(device);
        if (dev->openError) return dev->openError;
        // Handle records are not removed on close, only marked. Their addresses are therefore not
        // reused, and a stale handle can be told from an open one.
        Handle& h = handles.emplace_back();
        h.device = dev;
        ++handlesOpen;
        *handle = reinterpret_cast<libusb_device_handle*>(&h);
        return 0;
    }
    void close(libusb_device_handle* handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "close");
        if (!h) return;
        // Transfers still in flight are reported, but the close goes ahead.
        for (const Pending& p : pending) {
            if (p.transfer->dev_handle == handle) faults.push_back("close with a transfer pending");
        }
        for (libusb_transfer* t : ready) {
            if (t->dev_handle == handle) faults.push_back("close before a callback ran");
        }
        h->open = false;
        h->claimed.clear();
        --handlesOpen;
    }
    int kernelDriverActive(libusb_device_handle* handle, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "kernelDriverActive");
        // A handle that is not open yields 0, and checked() records the misuse.
        return h && h->device->kernelDriverActive ? 1 : 0;
    }
    int detachKernelDriver(libusb_device_handle* handle, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "detachKernelDriver");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        ++detachCalls;
        // The flag belongs to the device, so other handles and later opens see the driver as
        // detached too.
        h->device->kernelDriverActive = false;
        return 0;
    }
    int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t, unsigned char* data,
                                 int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "getStringDescriptorAscii");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        // The read position is kept per handle, so reopening the device starts the scripted
        // results again. With {LIBUSB_ERROR_PIPE} the first read on each handle fails and the
        // second returns the name.
        if (h->stringReads < h->device->stringResults.size()) {
            const int result = h->device->stringResults[h->stringReads++];
            if (result < 0) return result;
        }
        const std::string& name = h->device->productName;
        // Leaves room for the closing zero, which the returned count leaves out: "Probe" with
        // length 4 gives "Pro" and returns 3. The length must be at least 1.
        const int n = std::min<int>(static_cast<int>(name.size()), length - 1);
        std::memcpy(data, name.data(), static_cast<size_t>(n));
        data[n] = 0;
        return n;
    }
    int claimInterface(libusb_device_handle* handle, int number) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "claimInterface");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        auto failure = h->device->claimError.find(number);
        if (failure != h->device->claimError.end()) return failure->second;
        // A set, so claiming the same interface twice on one handle succeeds and is counted once.
        h->claimed.insert(number);
        return 0;
    }
    int releaseInterface(libusb_device_handle* handle, int number) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "releaseInterface");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        // An injected failure leaves the claim in place, so it still shows in claimedInterfaces().
        if (h->device->releaseError) return h->device->releaseError;
        if (!h->claimed.erase(number)) return LIBUSB_ERROR_NOT_FOUND;
        return 0;
    }
    int setInterfaceAltSetting(libusb_device_handle* handle, int number, int alt) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++altCalls;
        Handle* h = checked(handle, "setInterfaceAltSetting");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        // The interface must be claimed on this same handle first; that is checked before the
        // injected error.
        if (!h->claimed.count(number)) return LIBUSB_ERROR_NOT_FOUND;
        if (h->device->altSettingError) return h->device->altSettingError;
        h->altSetting = alt;
        return 0;
    }
    libusb_transfer* allocTransfer(int isoPackets) override {
        // A real libusb structure, so that code which fills or reads its fields works unchanged.
        libusb_transfer* transfer = libusb_alloc_transfer(isoPackets);
        std::lock_guard<std::mutex> lock(mutex);
        allocated.insert(transfer);
        return transfer;
    }
    void freeTransfer(libusb_transfer* transfer) override {
        {
            // Misuse is recorded under the lock, and the memory is released below in either case.
            std::lock_guard<std::mutex> lock(mutex);
            if (!allocated.erase(transfer)) faults.push_back("free of an unknown transfer");
            if (isPending(transfer)) faults.push_back("free of a pending transfer");
            // A transfer leaves ready before its callback runs, so a callback that frees its own
            // transfer is not reported.
            if (std::find(ready.begin(), ready.end(), transfer) != ready.end()) {
                faults.push_back("free before the callback ran");
            }
        }
        libusb_free_transfer(transfer);
    }
    int submitTransfer(libusb_transfer* transfer) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++submitCalls;
        // Injected errors come first: such a submit counts in submits(), but it records no sent
        // bytes and uses no script.
        if (!submitErrors.empty()) {
            const int error = submitErrors.front();
            submitErrors.pop_front();
            return error;
        }
        if (!checked(transfer->dev_handle, "submitTransfer")) return LIBUSB_ERROR_NO_DEVICE;
        // OUT data is recorded once the submit is accepted, even if the script then makes the
        // transfer fail.
        if (!(transfer->endpoint & LIBUSB_ENDPOINT_IN)) {
            sentFrames.push_back({transfer->endpoint,
                                  std::vector<uint8_t>(transfer->buffer,
                                                       transfer->buffer + transfer->length),
                                  transfer->timeout});
        }
        Script next;
        auto& queue = scripts[transfer->endpoint];
        // Without a script an OUT transfer completes in full, while an IN transfer hangs because
        // there is no data to give it.
        if (!queue.empty()) {
            next = std::move(queue.front());
            queue.pop_front();
        } else if (transfer->endpoint & LIBUSB_ENDPOINT_IN) {
            next.outcome = Outcome::Hang;
        }
        if (next.outcome == Outcome::Hang) {
            // A timeout of 0 means no limit in libusb, so the deadline becomes a point that is
            // never reached.
            const auto deadline = transfer->timeout
                                      ? Clock::now() + std::chrono::milliseconds(transfer->timeout)
                                      : Clock::time_point::max();
            pending.push_back({transfer, deadline});
            // Wakes waitForPending(), and also an event thread that is asleep, which must take the
            // new deadline into account.
            changed.notify_all();
        } else {
            // This only queues the result. The callback runs later in handleEventsCompleted(), not
            // inside the submit.
            finish(transfer, next);
        }
        return 0;
    }
    // A cancelled transfer still needs an event pass before its callback runs, so it must not be
    // freed right after this call. If it has already finished, the result is
    // LIBUSB_ERROR_NOT_FOUND and its own status stands.
    int cancelTransfer(libusb_transfer* transfer) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++cancelCalls;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->transfer == transfer) {
                pending.erase(it);
                complete(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
                return 0;
            }
        }
        return LIBUSB_ERROR_NOT_FOUND;
    }
    void transferSetStreamId(libusb_transfer*, uint32_t) override {}
    int handleEventsCompleted(libusb_context*, int* completed) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (!eventErrors.empty()) {
            const int error = eventErrors.front();
            eventErrors.pop_front();
            return error;
        }
        // A pass ends after about one second even if nothing happens, so callers have to call
        // again until their condition holds.
        const auto passEnd = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            // The flag may be set by a callback on another thread, hence the atomic read. It is
            // tested before sleeping, so a flag that is already set returns at once.
            if (completed && std::atomic_ref<int>(*completed).load()) return 0;
            const auto now = Clock::now();
            expire(now);
            if (!ready.empty()) {
                std::vector<libusb_transfer*> batch;
                // The batch is taken out and the lock released before the callbacks run, because
                // they may submit, cancel or free transfers. Those calls take the same
                // non-recursive mutex and would deadlock.
                batch.swap(ready);
                lock.unlock();
                for (libusb_transfer* t : batch) t->callback(t);
                lock.lock();
                // The callbacks may have set the completed flag of another thread waiting in this
                // method, so that thread has to look again.
                changed.notify_all();
                return 0;
            }
            if (now >= passEnd) return 0;
            auto wake = passEnd;
            // Sleeps no longer than the nearest deadline: a transfer with 100 ms left ends the
            // wait after about 100 ms, not after the full second.
            for (const Pending& p : pending) wake = std::min(wake, p.deadline);
            changed.wait_until(lock, wake);
        }
    }
    int clearHalt(libusb_device_handle* handle, unsigned char endpoint) override {
        std::lock_guard<std::mutex> lock(mutex);
        Handle* h = checked(handle, "clearHalt");
        if (!h) return LIBUSB_ERROR_NO_DEVICE;
        // The attempt is recorded even when clearHaltError makes the call fail.
        halts.push_back(endpoint);
        return h->device->clearHaltError;
    }
    int allocStreams(libusb_device_handle*, uint32_t count, unsigned char*, int) override {
        // Grants as many streams as were asked for.
        return static_cast<int>(count);
    }
    int freeStreams(libusb_device_handle*, unsigned char*, int) override { return 0; }

    // Control transfers go to the handler (a simulated device); without one
    // they fail as on a device that is gone.
    using ControlHandler = std::function<int(libusb_device_handle*, uint8_t requestType, uint8_t request,
                                             uint16_t value, uint16_t index, unsigned char* data,
                                             uint16_t length, unsigned int timeoutMs)>;
    void onControlTransfer(ControlHandler handler) {
        std::lock_guard<std::mutex> lock(mutex);
        control = std::move(handler);
    }
    int controlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) override {
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The handler is copied under the lock and called without it, so it may use the fake
            // or be replaced while it runs. The handle is passed on unchecked.
            handler = control;
        }
        if (!handler) return LIBUSB_ERROR_NO_DEVICE;
        return handler(handle, requestType, request, value, index, data, length, timeoutMs);
    }

private:
    // State of one open() call; several handles may refer to the same device.
    struct Handle {
        FakeUsbDevice* device = nullptr;
        std::set<int> claimed;
        int altSetting = -1;
        bool open = true;
        size_t stringReads = 0;
    };
    // A parked transfer and the time at which expire() ends it.
    struct Pending {
        libusb_transfer* transfer;
        Clock::time_point deadline;
    };
    struct Config {
        libusb_config_descriptor config{};
        libusb_interface iface{};
        libusb_interface_descriptor alts[2]{};
        libusb_endpoint_descriptor endpoints[3]{};
    };

    // Takes the member by reference so that the copy is made while the lock is held; the caller
    // gets a snapshot that later calls do not change.
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    static FakeUsbDevice* fromDevice(libusb_device* device) {
        return reinterpret_cast<FakeUsbDevice*>(device);
    }

    // Finds the record by comparing addresses and does not dereference the given handle, so a null
    // or stale one is reported instead of followed. The caller must hold the mutex and handle a
    // null result.
    Handle* checked(libusb_device_handle* handle, const char* call) {
        for (Handle& h : handles) {
            if (reinterpret_cast<libusb_device_handle*>(&h) == handle) {
                if (h.open) return &h;
                break;
            }
        }
        faults.push_back(std::string(call) + " on a handle that is not open");
        return nullptr;
    }

    // The caller must hold the mutex, as for the helpers below.
    bool isPending(libusb_transfer* transfer) const {
        return std::any_of(pending.begin(), pending.end(),
                           [&](const Pending& p) { return p.transfer == transfer; });
    }

    // Sets the result and queues the transfer for its callback; callbacks run in the order of
    // these calls.
    void complete(libusb_transfer* transfer, libusb_transfer_status status, int length) {
        transfer->status = status;
        transfer->actual_length = length;
        ready.push_back(transfer);
        changed.notify_all();
    }

    void finish(libusb_transfer* transfer, const Script& next) {
        const bool in = transfer->endpoint & LIBUSB_ENDPOINT_IN;
        int length = next.length;
        switch (next.outcome) {
            case Outcome::Complete:
                if (in) {
                    // Copies no more than the buffer holds: 10 scripted bytes into a 4-byte
                    // transfer copy 4 and report 4. A scripted length changes the reported count,
                    // not the number of bytes copied.
                    const int n = std::min<int>(static_cast<int>(next.data.size()), transfer->length);
                    if (n > 0) std::memcpy(transfer->buffer, next.data.data(), static_cast<size_t>(n));
                    if (length < 0) length = n;
                } else if (length < 0) {
                    length = transfer->length;
                }
                complete(transfer, LIBUSB_TRANSFER_COMPLETED, length);
                return;
            case Outcome::TimedOut: complete(transfer, LIBUSB_TRANSFER_TIMED_OUT, 0); return;
            // The default length of -1 becomes 0 here. A test may script a partial count, but no
            // data is copied for a failed transfer.
            case Outcome::Stall: complete(transfer, LIBUSB_TRANSFER_STALL, std::max(length, 0)); return;
            case Outcome::Error: complete(transfer, LIBUSB_TRANSFER_ERROR, std::max(length, 0)); return;
            case Outcome::Overflow:
                complete(transfer, LIBUSB_TRANSFER_OVERFLOW, std::max(length, 0));
                return;
            case Outcome::NoDevice: complete(transfer, LIBUSB_TRANSFER_NO_DEVICE, 0); return;
            // Reached only through deliver(), since submitTransfer() parks hanging transfers
            // itself. The transfer goes to the back with no deadline, so after that a cancel or
            // another deliver() has to end it.
            case Outcome::Hang: pending.push_back({transfer, Clock::time_point::max()}); return;
        }
    }

    // Called from the event loop, so a time-out takes effect only while some thread handles
    // events.
    void expire(Clock::time_point now) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->deadline <= now) {
                libusb_transfer* transfer = it->transfer;
                // Erasing yields the next valid position, so the loop advances only in the other
                // branch.
                it = pending.erase(it);
                complete(transfer, LIBUSB_TRANSFER_TIMED_OUT, 0);
            } else {
                ++it;
            }
        }
    }

    Qiv::ILibUSBApi* previous = nullptr;
    ControlHandler control;
    // Mutable so that the const observers can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<FakeUsbDevice> devices;
    std::deque<Handle> handles;
    std::deque<int> contexts;  // 1 while alive, 0 once ended
    std::map<unsigned char, std::deque<Script>> scripts;
    std::deque<int> submitErrors;
    std::deque<int> eventErrors;
    // Parked transfers. A transfer moves from here to ready when it ends, and must not be in both
    // lists.
    std::vector<Pending> pending;
    std::vector<libusb_transfer*> ready;
    std::set<libusb_transfer*> allocated;
    std::vector<Sent> sentFrames;
    std::vector<unsigned char> halts;
    std::vector<std::string> faults;
    std::vector<int> levels;
    libusb_log_cb callback = nullptr;
    int contextsAlive = 0;
    int initCalls = 0;
    int openCalls = 0;
    int handlesOpen = 0;
    int altCalls = 0;
    int detachCalls = 0;
    int submitCalls = 0;
    int cancelCalls = 0;
    int listsOut = 0;
};

}  // namespace QivTest
