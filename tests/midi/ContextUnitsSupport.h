#pragma once

// Simulated units behind a fake connection manager for the unit-to-strip
// context: element records, executors over test proxies, and units that
// answer parameter-state requests from a table (or stay silent).

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/ConnectionEntry.h"
#include "core/GlobalIds.h"
#include "midi/IHUIStateKeeper.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IQivHUIDelegate.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "proxy/AppContext.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/ZorvCodec.h"
#include "support/FakeConnection.h"
#include "support/FakeConnectionManager.h"
#include "support/ZorvFrames.h"

namespace QivTest {

// One parameter of a unit's state; high for a 16-bit value.
struct StateParam {
    uint8_t id;
    // Only the low byte is sent unless high is set: 0x1234 goes out as 0x34.
    uint16_t value;
    bool high = false;
};

// A parameter-state frame (type 34) of one setup.
inline std::vector<char> parameterStateFrame(const std::vector<StateParam>& params, uint32_t sender,
                                             uint8_t seq = 0) {
    // The two widths are collected apart because the frame carries both counts first, then the
    // 8-bit entries, then the 16-bit ones. Order is kept only within each width.
    Body low;
    Body high;
    uint8_t lowCount = 0;
    uint8_t highCount = 0;
    for (const StateParam& p : params) {
        if (p.high) {
            high.u8(p.id).u16(p.value);
            ++highCount;
        } else {
            low.u8(p.id).u8(static_cast<uint8_t>(p.value));
            ++lowCount;
        }
    }
    Body body;
    body.u8(0).u8(1).u8(lowCount).u8(highCount).u8(0);  // active setup 0 of 1, counts, flags
    body.u8(0).bytes(low.data).bytes(high.data);
    return frame(FrameSpec{1, 34, 0xFFFC, sender, seq}, body);
}

// One simulated unit.
class SimUnit {
public:
    // Without a proxy the executor is built on a null one and no fake is created, so such a unit
    // has no answers and queued() is always empty.
    SimUnit(uint32_t id, uint16_t hwType, uint8_t channels, bool withProxy = true)
        : record(1, id, hwType, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER) {
        record.setVirtualChannelsNo(channels);
        if (withProxy) {
            proxy = std::make_shared<TestProxy>();
            proxy->open();
        }
        executor = std::make_shared<Qiv::ConnectionExecutor>(id, proxy, 1500);
        if (proxy) {
            // The callback captures this, so the unit must stay at one address while the fake
            // runs.
            fake = std::make_unique<FakeUnit>(*proxy, [this](const Qiv::ConnectionDataBean& bean) { return answer(bean); });
        }
    }
    // Stops the fake before any member goes away, since answer uses the mutex, the table and the
    // record.
    ~SimUnit() {
        if (fake) fake->stop();
    }

    uint32_t id() const { return record.getId(); }
    // Replaces the whole parameter list of that virtual id; nothing is merged with the earlier
    // one.
    void setState(uint8_t vid, std::vector<StateParam> params) {
        std::lock_guard<std::mutex> lock(mutex);
        states[vid] = std::move(params);
    }
    void setSilent(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        silent = on;
    }
    // The virtual ids of the state requests received so far.
    std::vector<uint8_t> stateRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Frames the context queued to the unit, other than state requests.
    std::vector<std::vector<char>> queued() {
        std::vector<std::vector<char>> out;
        if (!fake) return out;
        for (const auto& bean : fake->frames()) {
            const auto* bytes = bean.data.get();
            const uint8_t type = static_cast<uint8_t>(bytes[1]);
            // A request may travel inside a type 41 frame, with its own type at byte 14; the size
            // check keeps that read within the frame.
            if (type == 41 && bean.size > 14 && static_cast<uint8_t>(bytes[14]) == 33) continue;
            if (type == 33) continue;
            out.emplace_back(bytes, bytes + bean.size);
        }
        return out;
    }

    Qiv::ConnectionEntry record;
    std::shared_ptr<TestProxy> proxy;
    std::shared_ptr<Qiv::ConnectionExecutor> executor;

private:
    // Returns null, meaning no reply, for short frames, for types other than 33, while silent, and
    // when the built frame does not decode.
    std::shared_ptr<Qiv::IReplyMessage> answer(const Qiv::ConnectionDataBean& bean) {
        const char* bytes = bean.data.get();
        // Byte 12, the sequence number echoed below, is the last one a plain request needs.
        if (bean.size < 13) return nullptr;
        // A wrapped request also needs byte 13 for the virtual id and byte 14 for the inner type,
        // hence 15 bytes.
        const bool wrapped = static_cast<uint8_t>(bytes[1]) == 41 && bean.size >= 15;
        const uint8_t type = static_cast<uint8_t>(wrapped ? bytes[14] : bytes[1]);
        if (type != 33) return nullptr;
        // An unwrapped request names no virtual id, so it is served from and logged under key 250.
        const uint8_t vid = wrapped ? static_cast<uint8_t>(bytes[13]) : 250;
        std::vector<StateParam> params;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Logged before the silent check, so a test can still see requests that went
            // unanswered.
            requests.push_back(vid);
            if (silent) return nullptr;
            // An id that was never set gets an empty list here, so the unit replies with zero
            // parameters instead of staying silent.
            params = states[vid];
        }
        const std::vector<char> reply = parameterStateFrame(params, id(), static_cast<uint8_t>(bytes[12]));
        // Deleted here only if decoding fails; otherwise the pointer is passed on to the reply.
        auto* body = new zorv_parameters_state_reply_t{};
        if (!zorv_decode_parameters_state_info(reply.data(), static_cast<uint32_t>(reply.size()), body)) {
            delete body;
            return nullptr;
        }
        auto made = std::make_shared<Qiv::ParametersStateReply>(body);
        // The reply is made from the decoded body alone, so type, sequence number and sender are
        // filled in by hand.
        made->setMsgType(34);
        made->setSequenceNumber(static_cast<uint8_t>(bytes[12]));
        made->setSender(id());
        return made;
    }

    // Guards states, requests and silent.
    std::mutex mutex;
    std::map<uint8_t, std::vector<StateParam>> states;
    std::vector<uint8_t> requests;
    bool silent = false;
    // Declared last so that it is destroyed first, ahead of the members its callback uses.
    std::unique_ptr<FakeUnit> fake;
};

// The connection manager the context finds in the runtime context: the
// records and executors of the simulated units, in the order given.
class UnitsManager : public FakeManagerBase<Qiv::IConnectionManager> {
public:
    bool waitForConnectionInit() override { return true; }
    // The three filter arguments are ignored. The count is written before the empty check, so an
    // empty list yields 0 along with null.
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t, uint16_t, uint16_t, uint16_t* count) override {
        std::lock_guard<std::mutex> lock(mutex);
        *count = static_cast<uint16_t>(units.size());
        if (units.empty()) return nullptr;
        // Memory from new[] needs the array deleter; the default one for this pointer type would
        // call plain delete.
        std::shared_ptr<Qiv::ConnectionEntry> array(new Qiv::ConnectionEntry[units.size()],
                                                    std::default_delete<Qiv::ConnectionEntry[]>());
        for (std::size_t i = 0; i < units.size(); ++i) array.get()[i] = units[i]->record;
        return array;
    }
    // The first match wins if two units share an id.
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (SimUnit* unit : units) {
            if (unit->id() == id) return unit->executor;
        }
        return nullptr;
    }
    void setUnits(std::vector<SimUnit*> list) {
        std::lock_guard<std::mutex> lock(mutex);
        units = std::move(list);
    }

private:
    std::mutex mutex;
    // Not owned: each unit must outlive its place in this list.
    std::vector<SimUnit*> units;
};

// Registers a UnitsManager as the runtime's connection manager for the
// lifetime of this object.
class RegisteredManager {
public:
    RegisteredManager() : manager(new UnitsManager()) {
        Qiv::AppContextHolder::instance()->registerBean<Qiv::IConnectionManager>(Qiv::GlobalIds::ConnectionManagerId,
                                                                                manager);
    }
    // Destroys the holder itself, not just this registration, so manager must not be used
    // afterwards.
    ~RegisteredManager() { Qiv::AppContextHolder::destroy(); }
    // A copy would run destroy a second time.
    RegisteredManager(const RegisteredManager&) = delete;
    RegisteredManager& operator=(const RegisteredManager&) = delete;

    UnitsManager* manager;  // owned by the runtime context
};

// Keeps every update in call order, so a test can compare the whole sequence. The list has no
// lock.
class RecordingStateUpdater : public Qiv::IHUIStateUpdater {
public:
    struct Update {
        unsigned operation;
        unsigned index;
        unsigned short value;
        bool operator==(const Update& o) const {
            return operation == o.operation && index == o.index && value == o.value;
        }
    };
    void updateState(unsigned operation, unsigned index, unsigned short value) override {
        updates.push_back({operation, index, value});
    }
    std::vector<Update> updates;
};

// What a DAW shows, per type and strip.
class TableKeeper : public Qiv::IHUIStateKeeper {
public:
    uint16_t getValue(Qiv::IHUI::HUI_MSG_TYPE type, uint32_t index) override {
        // The index is reduced to 0 to 7, so 10 reads the entry stored under 2; entries keyed
        // above 7 are never found. A missing entry reads as 0.
        const auto it = values.find({type, index & 7});
        return it == values.end() ? 0 : it->second;
    }
    std::map<std::pair<int, uint32_t>, uint16_t> values;
};

// The engine's message factories by device index.
class FactoryDelegate : public Qiv::IQivHUIDelegate {
public:
    // Reports success and drops the message.
    bool pushZorvMsg(Qiv::IMessage&) override { return true; }
    bool pushSouthZorvMsg(char*, unsigned) override { return true; }
    Qiv::ICExtMessageFactory* getMsgFactory(unsigned pairIndex, bool daw) override {
        // Only the non-DAW side has factories; an unknown pair index also gives null.
        if (daw) return nullptr;
        const auto it = factories.find(pairIndex);
        return it == factories.end() ? nullptr : it->second;
    }
    std::map<unsigned, Qiv::ICExtMessageFactory*> factories;
};

// A queue element from a unit frame, as the engine's unit queue holds it.
inline Qiv::QivHUIZorvQueueElement southElement(std::vector<char> bytes) {
    // Taking the vector by value gives createSouthbound a writable pointer even when the caller's
    // frame is const or temporary.
    Qiv::QivHUIZorvQueueElement element(Qiv::SOURCE_SOUTH);
    element.createSouthbound(bytes.data(), static_cast<unsigned>(bytes.size()));
    return element;
}

// A queue element from a frame a client sends to a unit.
inline Qiv::QivHUIZorvQueueElement northElement(std::vector<char> bytes) {
    Qiv::QivHUIZorvQueueElement element(Qiv::SOURCE_NORTH);
    element.createNorthbound(bytes.data(), static_cast<unsigned>(bytes.size()));
    return element;
}

}  // namespace QivTest

