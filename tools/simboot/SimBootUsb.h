#pragma once

// The simulated bootloader as a USB DFU device: answers control transfers
// with the arguments and results of libusb_control_transfer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "SimBoot.h"

namespace QivSimBoot {

class UsbPort {
public:
    // libusb's codes for a stalled request and for one that got no answer.
    static constexpr int kErrorPipe = -9;
    static constexpr int kErrorTimeout = -7;

    struct Transfer {
        uint8_t requestType;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        uint16_t length;
        unsigned timeoutMs;
    };

    explicit UsbPort(SimBoot& core, uint16_t interfaceNumber = 0) : core(core), interfaceNumber(interfaceNumber) {}

    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                uint16_t length, unsigned timeoutMs) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({requestType, request, value, index, length, timeoutMs});
        }
        if (index != interfaceNumber) return kErrorPipe;
        // A lost answer: the host gives up before the device has done anything.
        if (core.takeDrop(request)) return kErrorTimeout;
        if (requestType == 0x21) {
            return core.requestOut(request, value, data, length) ? length : kErrorPipe;
        }
        if (requestType == 0xA1) {
            const auto answer = core.requestIn(request, value, length);
            if (!answer) return kErrorPipe;
            const std::size_t n = std::min<std::size_t>(answer->size(), length);
            if (n > 0) std::memcpy(data, answer->data(), n);
            return static_cast<int>(n);
        }
        return kErrorPipe;
    }

    std::vector<Transfer> transfers() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    SimBoot& core;
    uint16_t interfaceNumber;
    std::mutex mutex;
    std::vector<Transfer> seen;
};

}  // namespace QivSimBoot
