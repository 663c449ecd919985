#pragma once

// A look into the unit-to-strip context for tests (a friend of it).

#include <chrono>
#include <mutex>

#include "midi/ZorvHUIContext.h"
#include "support/Wait.h"

namespace Qiv {

class ZorvHUIContextProbe {
public:
    using Context = ZorvHUIContext;

    static Context::Units& units(Context& c) { return c.units; }
    static Context::LookUpTable& lookUpTable(Context& c) { return c.lookUpTable; }
    static std::deque<StopEventData> stopEvents(Context& c) {
        std::lock_guard<std::mutex> lock(c.stopEventMutex);
        return c.stopEvents;
    }
    static void setStopEvents(Context& c, std::deque<StopEventData> events) {
        std::lock_guard<std::mutex> lock(c.stopEventMutex);
        c.stopEvents = std::move(events);
    }
    static uint32_t maxGlobalIndex(Context& c) { return c.maxGlobalIndex; }
    // Two more passes of the stop-event worker: one that began after this
    // call has ended, so what was due at the clock's present reading is done.
    static bool workerPassesDone(Context& c) {
        const uint64_t before = c.workerPasses;
        return QivTest::waitUntil([&] { return c.workerPasses >= before + 2; }, std::chrono::seconds(30));
    }
    static uint32_t lastAvailableHUIIndex(Context& c) { return c.lastAvailableHUIIndex; }
    static bool externalSolo(Context& c) { return c.externalSolo; }
    static bool& soloRefreshPending(Context& c) { return c.soloRefreshPending; }
    static bool& channelInfoRefreshPending(Context& c) { return c.channelInfoRefreshPending; }
    static std::map<uint32_t, bool>& huiEditStates(Context& c) { return c.huiEditStates; }
    static std::map<uint32_t, std::array<bool, 16>>& selectedChannels(Context& c) { return c.selectedChannels; }
    static bool selectToUnit(Context& c) { return c.selectToUnit; }
    static ICExtChannelDescListener* channelDescListener(Context& c) { return c.channelDescListener; }
    static std::size_t triggerProxyCount(Context& c) { return c.triggerProxies.size(); }
};

}  // namespace Qiv
