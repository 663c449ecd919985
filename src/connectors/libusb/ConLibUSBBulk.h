#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "connectors/libusb/ConLibUSB.h"
#include "connectors/libusb/LIBUSBTransferBulk.h"

namespace Qiv {

// Device frames over bulk endpoints: 0x06 out, audio data to 0x08 out
// without its leading bytes, 0x85 in.
class ConLibUSBBulk : public ConLibUSB {
public:
    static constexpr uint32_t kOutEndpoint = 0x06;
    static constexpr uint32_t kAudioOutEndpoint = 0x08;
    static constexpr uint32_t kInEndpoint = 0x85;
    static constexpr uint32_t kSendTimeoutMs = 100;
    static constexpr int16_t kShortWriteLimit = 10;
    static constexpr uint8_t kAudioDataType = 12;

    ConLibUSBBulk();
    ~ConLibUSBBulk() override = default;

    bool send(unsigned int length, std::shared_ptr<char> data) override;
    bool send(unsigned int length, char* data) override;
    unsigned int receive(unsigned int size, char* buffer) override;
    bool closeConnection() override;
    bool initialize(InterfaceLibUSB* device, uint32_t inEndpoint, uint32_t outEndpoint) override;

private:
    // Declared in reverse order of destruction: receiver first.
    LIBUSBTransferBulk bigSender;
    LIBUSBTransferBulk sender;
    LIBUSBTransferBulk receiver;
    // Short writes in a row on this unit.
    std::atomic<uint16_t> shortWrites{0};
};

}  // namespace Qiv
