/*
 * Keeps the latest state the service reports and sends it requests over the link that
 * InterProcessBase runs. A request method has the message factory build a buffer and passes it to
 * request, which sends and releases it. Answers come back through parseMsg on the receive thread,
 * which stores them for the getters: the port list and the alarm map under a mutex each, the flag,
 * mode and heartbeat as atomics. While the program loads, a static initialiser also registers a
 * maker, so that code knowing only IInterProcessClientLink can obtain a client.
 */
#include "connectors/service/InterProcessClient.h"

#include <memory>

#include "connectors/service/InterProcessHelper.h"
#include "connectors/service/InterProcessHooks.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

// What the connector factory sees of the client.
class ClientLink : public IInterProcessClientLink {
public:
    void getConnections() override { client.getConnections(); }
    std::vector<uint32_t> getIDs(InterProcessMode::MODE& mode) override { return client.getIDs(mode); }
    bool isConnected(bool reconnect) override { return client.isConnected(reconnect); }
    uint32_t linkCount() override { return client.linkCount(); }
    void stop() override { client.stop(); }

private:
    // Held by value: making a ClientLink already makes the connect attempt of the client's
    // constructor, and destroying it ends the receive thread.
    InterProcessClient client;
};

// Every client runtime reaches the service through this client.
const bool registered = [] {
    // Runs during static initialisation, so it only stores the maker; no client exists and nothing
    // connects until the maker is called.
    InterProcessHooks::setClientMaker([]() -> std::unique_ptr<IInterProcessClientLink> {
        return std::make_unique<ClientLink>();
    });
    return true;
}();

// The payload length of each type this client acts on that has a fixed one.
bool fixedPayload(uint32_t type, uint32_t& length) {
    // length is written only when true is returned. UDP_INFO_MSG is left to the default case, as
    // its list is checked by its own parser.
    switch (type) {
        case InterProcessTypes::SW_INCOMPATIBILITY_MSG:
            length = 4;
            return true;
        case InterProcessTypes::ALARM_MSG:
            length = 8;
            return true;
        case InterProcessTypes::MONITOR_MSG:
            length = 0;
            return true;
        default:
            return false;
    }
}

}  // namespace

InterProcessClient::InterProcessClient() {
    (void)registered;
    // Called from this body because the receive thread may call parseMsg at once, which needs this
    // class's members built. The result is ignored: a client that could not connect stays usable,
    // and isConnected(true) can bring the link up later.
    initializeBaseCon(InterProcessHelper::getConfiguredServicePort());
}

InterProcessClient::~InterProcessClient() {
    // Before the members go: the receive thread calls parseMsg.
    stopIfActive();
}

uint32_t InterProcessClient::getPort() { return InterProcessHelper::getConfiguredServicePort(); }

// Takes over the factory's buffer: it is released even when the link is down and send wrote
// nothing, so callers must not touch message afterwards.
void InterProcessClient::request(unsigned char* message, uint32_t size) {
    send(message, size);
    InterProcessMsgFactory::releaseBuffer(message);
}

void InterProcessClient::getConnections() {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getConnectionsRequest(size);
    request(message, size);
}

void InterProcessClient::monitor() {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(InterProcessTypes::MONITOR_MSG, size);
    request(message, size);
}

void InterProcessClient::updateSWStatus() {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getSWIncompatibilityRequest(size);
    request(message, size);
}

void InterProcessClient::terminateService() {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(InterProcessTypes::TERMINATE_SERVICE_MSG, size);
    request(message, size);
}

void InterProcessClient::restartMIDIEngine() {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(InterProcessTypes::RESTART_MIDI_ENGINE_MSG, size);
    request(message, size);
}

std::vector<uint32_t> InterProcessClient::getIDs(InterProcessMode::MODE& out) {
    // The list is returned as a copy, so the caller can walk it while the receive thread replaces
    // the original. It is empty until the first list arrives.
    std::lock_guard<std::mutex> lock(idsMutex);
    out = mode;
    return remoteIds;
}

std::map<uint32_t, bool> InterProcessClient::getAlarms() {
    std::lock_guard<std::mutex> lock(alarmsMutex);
    return alarms;
}

bool InterProcessClient::getSWIncompatibilityFlag() { return swIncompatibility; }

// Until the first heartbeat this is the clock's epoch, so an age computed from it means nothing
// yet.
std::chrono::steady_clock::time_point InterProcessClient::getLastHearbeatTS() { return lastHeartbeat; }

bool InterProcessClient::payloadFits(uint32_t type, uint32_t length) {
    uint32_t expected = 0;
    // A type without a fixed length passes with any payload. An ALARM_MSG of 6 bytes is refused,
    // one of 8 passes.
    if (!fixedPayload(type, expected) || length == expected) {
        return true;
    }
    QIV_LOG_ERROR("Inter process message type: " << type << " with a payload of " << length << " bytes ("
                                                 << expected << " expected) dropped.");
    return false;
}

void InterProcessClient::parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t length) {
    switch (header.msgType) {
        case InterProcessTypes::UDP_INFO_MSG: {
            // A list of the wrong length parses as empty and replaces the last one.
            std::vector<uint32_t> ids = InterProcessMsgParser::parseServiceRemoteIdsPayload(payload, length);
            QIV_LOG_TRACE("Interprocess UDP_INFO_MSG received, number of results: " << ids.size());
            mode = InterProcessMode::MODE_UDP;
            // Taken only after parsing and logging, so getIDs waits for no more than the move.
            std::lock_guard<std::mutex> lock(idsMutex);
            remoteIds = std::move(ids);
            break;
        }
        case InterProcessTypes::SW_INCOMPATIBILITY_MSG:
            // Has to come before payload[0] is read: the payload is null when length is 0.
            if (!payloadFits(header.msgType, length)) {
                break;
            }
            // The first of the four bytes decides, and any value but 0 sets the flag.
            swIncompatibility = payload[0] != 0;
            QIV_LOG_TRACE("Received SW Incompatibility status: " << (payload[0] != 0 ? 1 : 0));
            break;
        case InterProcessTypes::MONITOR_MSG:
            if (!payloadFits(header.msgType, length)) {
                break;
            }
            QIV_LOG_TRACE("Monitor hearbeat received.");
            lastHeartbeat = std::chrono::steady_clock::now();
            break;
        case InterProcessTypes::ALARM_MSG: {
            uint32_t id = 0;
            bool state = false;
            // The length is tested first, so the alarm parser runs only on 8 bytes.
            if (!payloadFits(header.msgType, length) ||
                !InterProcessMsgParser::parseAlarmNotification(payload, length, id, state)) {
                QIV_LOG_ERROR("Parinsg alarm state failed!");
                break;
            }
            QIV_LOG_INFO("Alarm received: " << id << ", state: " << (state ? 1 : 0));
            std::lock_guard<std::mutex> lock(alarmsMutex);
            // One entry for each id: a later state overwrites the earlier one, and an alarm that
            // has ended stays in the map as false.
            alarms[id] = state;
            break;
        }
        // Other types change nothing and are not logged.
        default:
            break;
    }
}

}  // namespace Qiv
