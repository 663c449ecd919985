// Channel descriptions of the mapped units, the surface heartbeats and the
// client state for the local clients.
#include <cstring>

#include "connectors/ConnectionEntry.h"
#include "connectors/ConnectionHandler.h"
#include "connectors/IConnectionManager.h"
#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/ZorvHUIContext.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/SendMessages.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

constexpr uint16_t CLIENT_STATE_CAUSE = 1;

// A null result means the unit has no executor or its executor has no proxy at the moment. Callers
// test for it and pass over the unit, so one unconnected unit does not stop a broadcast.
std::shared_ptr<IConnectionProxy> proxyOf(const ZorvUnit& unit) {
    return unit.executor ? unit.executor->getConnectionProxy() : nullptr;
}

}  // namespace

// Compares what the connection entries report with the copy kept in each unit. The result is true
// only if a stored name or status differed, and only then is the lookup table rebuilt.
// refreshIndexes runs on every call, even without a manager or elements.
bool ZorvHUIContext::updateChannelInfo() {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "updateChannelInfo", ILoggerLevel::INFO_LEVEL);
    bool changed = false;
    if (connectionManager == nullptr) {
        HUI_LOG(ERROR_LEVEL, "MANAGER IS NULL!");
    } else {
        uint16_t count = 0;
        const std::shared_ptr<ConnectionEntry> elements = listElements(count);
        if (!elements) {
            HUI_LOG(WARNING_LEVEL, "Channel INFO requested, but no element available!");
        } else {
            bool compared = false;
            for (uint16_t i = 0; i < count; ++i) {
                ConnectionEntry& record = elements.get()[i];
                const uint16_t hwType = record.getHWType();
                if (!isMappedModel(hwType)) continue;
                const uint32_t id = record.getId();
                HUI_LOG(WARNING_LEVEL, "Checking channel info for unit: " << id);
                for (ZorvUnit& unit : units) {
                    // A unit whose channel count is still 0 has nothing to compare, so it must not
                    // count as compared further down.
                    if (unit.elementId != id || unit.virtualChannelsNo == 0) continue;
                    for (uint8_t channel = 0; channel < unit.virtualChannelsNo; ++channel) {
                        // Cleared for each channel, so a name cannot carry over from the channel
                        // before. It has the size of the stored field, which lets the memcpy below
                        // copy the whole of it.
                        char name[sizeof(ZorvChannelInfo::name)] = {};
                        const bool status = record.getChannelCExtStatus(channel);
                        if (!record.getChannelName(channel, name, sizeof(name))) {
                            HUI_LOG(INFO_LEVEL, "Channel string for channel: " << unsigned(channel)
                                                                               << ", not available, unit: " << id);
                        }
                        // Written before the comparison, because the continue below would
                        // otherwise skip it for an unchanged channel. refreshSolo reads this flag:
                        // with status false on channel 3, a solo there no longer counts.
                        unit.hiddenChannels[channel] = !status;
                        ZorvChannelInfo& info = unit.channelInfos[channel];
                        if (std::strncmp(name, info.name, sizeof(name)) == 0 && status == info.cextStatus) continue;
                        HUI_LOG(INFO_LEVEL, "Changing channel configuration for unit ID: " << id);
                        std::memcpy(info.name, name, sizeof(name));
                        info.cextStatus = status;
                        changed = true;
                    }
                    // Set even when nothing changed. It says that the hidden flags of at least one
                    // unit are now current.
                    compared = true;
                }
            }
            // The solo state depends on the hidden flags, so the pending refresh waits until some
            // unit was really compared. If none was, the flag stays set for a later call.
            if (compared && channelInfoRefreshPending) {
                channelInfoRefreshPending = false;
                refreshSolo();
            }
        }
    }
    refreshIndexes();
    if (changed) updateLookUpTable();
    return changed;
}

void ZorvHUIContext::sendHearbeat(bool daw) {
    // The daw flag travels in the lowest bit of the message type: false leaves the base type as it
    // is, true sets the bit.
    const uint8_t type = ZORV_MSG_HUI_HEARTBEAT | (daw ? 1 : 0);
    for (const ZorvUnit& unit : units) {
        const std::shared_ptr<IConnectionProxy> proxy = proxyOf(unit);
        if (!proxy) continue;
        DefaultSendMsg heartbeat(ZORV_ID_HUI, unit.elementId, type, ZORV_IF_VERSION_1, false);
        proxy->pushMessage(heartbeat);
    }
}

void ZorvHUIContext::sendClinetStateToMediators(bool active) {
    for (const ZorvUnit& unit : units) {
        const std::shared_ptr<IConnectionProxy> proxy = proxyOf(unit);
        // Only the service's own connection to the unit has the clients' bridges as mediators.
        auto* handler = dynamic_cast<ConnectionHandler*>(proxy.get());
        // A dynamic_cast of a null pointer gives null, so this one test covers a missing proxy as
        // well as a proxy of another kind. The raw pointer stays valid because proxy holds its
        // reference until the end of the iteration.
        if (handler == nullptr) continue;
        ZorvGenericReply state(ZORV_ID_HUI, ZORV_ID_SERVICE, ZORV_MSG_CLIENT_STATE, 0, active, CLIENT_STATE_CAUSE);
        uint32_t size = 0;
        const std::shared_ptr<char> frame = state.getMessage(size);
        if (frame && size != 0) handler->sendToMediators(frame.get(), size);
    }
}

}  // namespace Qiv
