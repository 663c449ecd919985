#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "connectors/Boost/SharedStorage.h"
#include "connectors/IConnector.h"

namespace Qiv {

class InterfaceLibUSB;

// Identity, sizes and closing of a connector over one opened USB device.
class ConLibUSB : public IConnector, public SharedStorage<std::string> {
public:
    ConLibUSB() = default;
    ~ConLibUSB() override = default;

    unsigned int getReceiveMaxSize() override;
    unsigned int getSendMaxSize() override;
    unsigned int getSendAudioMaxSize() override;
    bool isHeartbeatActive() override { return false; }

    bool closeConnection() override;
    std::string getId() override;

    // Takes the device over; false leaves it with the caller. A connector
    // once closed takes no device: the close may come from another thread
    // (the factory's terminate) before or while this runs.
    virtual bool initialize(InterfaceLibUSB* device, uint32_t inEndpoint, uint32_t outEndpoint);

    static std::string createId(const std::string& deviceId, uint32_t in, uint32_t out);

protected:
    // Orders initialize against closeConnection; guards id and closed.
    std::mutex stateMutex;
    bool closed = false;
    // Read by the transferring threads while the closing thread lets go of it.
    std::atomic<InterfaceLibUSB*> device{nullptr};
    uint32_t inEndpoint = 0;
    uint32_t outEndpoint = 0;
    std::string id;
    bool master = false;
    // The device's sizes, kept so that no caller reaches a closed device.
    uint32_t receiveMaxSize = 0;
    uint32_t sendMaxSize = 0;
    uint32_t sendAudioMaxSize = 0;
};

}  // namespace Qiv
