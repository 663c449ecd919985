#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "connectors/service/InterProcessBase.h"
#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

// A process's link to the service: asks for the UDP bridge ports through
// which it reaches the controller units, and keeps what the service tells it
// (the ports, the software-incompatibility flag, the alarms, the last
// heartbeat). Requests never wait: answers arrive on the receive thread and
// serve the next caller. The kept values survive a lost link.
class InterProcessClient : public InterProcessBase {
public:
    // Makes one connect attempt to the configured service port.
    InterProcessClient();
    ~InterProcessClient() override;

    // The configured service port, read again on every call.
    uint32_t getPort() override;

    void getConnections();
    void monitor();
    void updateSWStatus();
    void terminateService();
    void restartMIDIEngine();

    // The ports of the latest port list, in the order the service sent them.
    std::vector<uint32_t> getIDs(InterProcessMode::MODE& mode);
    std::map<uint32_t, bool> getAlarms();
    bool getSWIncompatibilityFlag();
    std::chrono::steady_clock::time_point getLastHearbeatTS();

    void parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t length) override;

    // False, with a log line, when a message of a type this client acts on
    // carries a payload of another length than that type has.
    static bool payloadFits(uint32_t type, uint32_t length);

private:
    void request(unsigned char* message, uint32_t size);

    std::atomic<InterProcessMode::MODE> mode{InterProcessMode::MODE_UDP};
    std::atomic<bool> swIncompatibility{false};
    std::mutex idsMutex;
    std::vector<uint32_t> remoteIds;
    std::atomic<std::chrono::steady_clock::time_point> lastHeartbeat{std::chrono::steady_clock::time_point{}};
    std::mutex alarmsMutex;
    std::map<uint32_t, bool> alarms;
};

}  // namespace Qiv
