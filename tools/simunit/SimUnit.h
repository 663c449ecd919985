#pragma once

// A simulated unit: answers what a host sends and builds the frames a unit
// sends by itself. No transport here; SimConnector.h (in-process) and
// SimUdp.h (loopback datagrams) carry its frames.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SimBootMode.h"
#include "SimFrames.h"

namespace QivSim {

struct UnitConfig {
    std::string name = "unit";
    uint8_t ifVersion = 2;  // of its element lists and pair replies
    Element root;
    std::vector<Element> children;
    bool acceptPairs = true;
    uint16_t refuseCause = 3;
    uint8_t pairPriority = 60;
};

// What goes wrong with the unit on purpose.
enum class Fault {
    None,
    Silence,    // answers nothing
    Short,      // every answer cut to half its size
    Long,       // every answer followed by junk up to 1400 bytes
    Malformed,  // every answer claims more than it carries: byte 13 (a count in lists) and the length raised
};

inline const char* faultName(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::Silence: return "silence";
        case Fault::Short: return "short";
        case Fault::Long: return "long";
        case Fault::Malformed: return "malformed";
    }
    return "?";
}

inline bool parseFault(const std::string& text, Fault& out) {
    for (Fault f : {Fault::None, Fault::Silence, Fault::Short, Fault::Long, Fault::Malformed}) {
        if (text == faultName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

class SimUnit {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    explicit SimUnit(UnitConfig config) : cfg(std::move(config)) {}

    void setLog(Log log) {
        std::lock_guard<std::mutex> lock(mutex);
        logger = std::move(log);
    }

    // One transfer from the host (one datagram, one bulk write); the frames
    // to send back, in order.
    std::vector<Bytes> receive(const uint8_t* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        ++transfers;
        std::string problem;
        std::vector<Bytes> frames = splitTransfer(data, n, &problem);
        if (frames.size() > 1) log("<- transfer of " + std::to_string(n) + " bytes holds " +
                                   std::to_string(frames.size()) + " frames");
        if (!problem.empty()) log("<- bad transfer: " + problem);
        std::vector<Bytes> out;
        for (const Bytes& f : frames) {
            log("<- " + describe(f));
            const Header h = headerOf(f);
            ++seenByType[h.type];
            seen.push_back(h);
            if (absent()) continue;
            for (Bytes& reply : answer(f)) {
                if (currentFault == Fault::Silence) continue;
                damage(reply);
                log("-> " + describe(reply));
                out.push_back(std::move(reply));
            }
        }
        return out;
    }

    std::vector<Bytes> receive(const Bytes& transfer) { return receive(transfer.data(), transfer.size()); }

    // ---- frames the unit sends by itself ----

    // The current element list as a change notification (type 5).
    Bytes elementListNotification() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent(elementList(cfg.ifVersion, CONNECTION_CHANGE_NOTIF, kIdService, 0, cfg.root, cfg.children));
    }

    // A client's pairing ends on the unit's side (type 39, status false, seq 0).
    Bytes pairEnd(uint32_t client, uint32_t element) {
        std::lock_guard<std::mutex> lock(mutex);
        pairs.erase(client);
        return sent(pairStatus(client, element, 0, false, 0, cfg.pairPriority));
    }

    Bytes channelNames(uint32_t element, const std::vector<ChannelName>& channels) {
        std::lock_guard<std::mutex> lock(mutex);
        return sent(channelDescription(kIdService, element, element, static_cast<uint8_t>(channels.size()),
                                       channels));
    }

    // A parameter change from the unit to a client (type 1), wrapped for a
    // virtual channel unless vid is 250.
    Bytes parameterChange(uint32_t client, uint32_t element, uint8_t id, uint8_t value,
                          uint8_t vid = kVidNone) {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes f = paramBulk(PARAMETER_CHANGE, client, element, 0, {{id, value}});
        return sent(vid == kVidNone ? f : wrap(vid, f));
    }

    std::vector<Bytes> fragments(const Bytes& inner, std::size_t fragmentSize, uint32_t containerId = 1) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Bytes> out = containerFragments(kIdService, cfg.root.id, containerId, inner, fragmentSize);
        for (const Bytes& f : out) log("-> " + describe(f));
        return out;
    }

    // ---- changes of the unit ----

    void addChild(const Element& child) {
        std::lock_guard<std::mutex> lock(mutex);
        cfg.children.push_back(child);
    }
    void removeChild(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        cfg.children.erase(std::remove_if(cfg.children.begin(), cfg.children.end(),
                                          [id](const Element& e) { return e.id == id; }),
                           cfg.children.end());
    }
    // Takes over an id, for instance one that another unit already uses.
    void claimId(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        log("claiming id " + hex(id));
        cfg.root.id = id;
    }
    void setPairAnswer(bool accept, uint16_t cause) {
        std::lock_guard<std::mutex> lock(mutex);
        cfg.acceptPairs = accept;
        cfg.refuseCause = cause;
    }
    void setFault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex);
        log(std::string("fault: ") + faultName(fault));
        currentFault = fault;
    }
    // Gone for a while: reads nothing and answers nothing.
    void disappearFor(std::chrono::milliseconds time) {
        std::lock_guard<std::mutex> lock(mutex);
        log("disappearing for " + std::to_string(time.count()) + " ms");
        backAt = Clock::now() + time;
    }
    bool isAbsent() {
        std::lock_guard<std::mutex> lock(mutex);
        return absent();
    }
    // From now on the unit sits in its bootloader, which answers the upgrade
    // frames (17, 19, 22) of its root element.
    std::shared_ptr<QivSimBoot::Tunnel> enterBootloader(std::shared_ptr<QivSimBoot::SimBoot> core) {
        std::lock_guard<std::mutex> lock(mutex);
        log("entering bootloader");
        boot.enter(std::move(core), cfg.root.id);
        return boot.tunnel;
    }

    // ---- what the unit saw ----

    uint32_t rootId() {
        std::lock_guard<std::mutex> lock(mutex);
        return cfg.root.id;
    }
    UnitConfig config() {
        std::lock_guard<std::mutex> lock(mutex);
        return cfg;
    }
    Fault fault() {
        std::lock_guard<std::mutex> lock(mutex);
        return currentFault;
    }
    unsigned count(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = seenByType.find(type);
        return it == seenByType.end() ? 0 : it->second;
    }
    unsigned transferCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return transfers;
    }
    std::vector<Header> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // client -> (element, vid) of every pairing the unit accepted
    std::map<uint32_t, std::pair<uint32_t, uint8_t>> pairings() {
        std::lock_guard<std::mutex> lock(mutex);
        return pairs;
    }

private:
    bool absent() const { return Clock::now() < backAt; }

    void log(const std::string& line) {
        if (logger) logger("[" + cfg.name + "] " + line);
    }

    Bytes sent(Bytes f) {
        log("-> " + describe(f));
        return f;
    }

    // Who answers: the element the request named, or the root.
    uint32_t answerer(const Header& h) const {
        if (h.receiver == 0 || h.receiver == kIdDefaultReceiver) return cfg.root.id;
        return h.receiver;
    }

    std::vector<Bytes> answer(const Bytes& f) {
        const Header h = headerOf(f);
        const uint32_t me = answerer(h);
        const uint8_t* body = f.data() + kHeaderSize;
        const std::size_t bodySize = f.size() - kHeaderSize;
        if (boot.serves(h.type)) return boot.answer(f);
        switch (h.type) {
            case CONNECTION_INIT:
                return {elementList(cfg.ifVersion, CONNECTION_INIT_REPLY, h.sender, h.seq, cfg.root, cfg.children)};
            case HEARTBEAT:
                return {heartbeatReply(h.sender, cfg.root.id)};
            case PAIR: {
                if (bodySize < 5) return {};
                const uint8_t vid = body[3];
                if (cfg.acceptPairs) pairs[h.sender] = {h.receiver, vid};
                log(std::string(cfg.acceptPairs ? "accepting" : "refusing") + " pair of client " + hex(h.sender) +
                    " with " + hex(h.receiver) + " vid " + std::to_string(vid));
                return {pairReply(cfg.ifVersion, h.sender, h.receiver, h.seq, cfg.acceptPairs,
                                  cfg.acceptPairs ? 0 : cfg.refuseCause, cfg.pairPriority)};
            }
            case UNPAIR:
                pairs.erase(h.sender);
                return {};
            case CLIENT_DISCONNECT:
                pairs.erase(h.sender);
                return {};
            case VIRTUAL_HEADER: {
                Bytes inner;
                uint8_t vid = 0;
                if (!unwrap(f, inner, vid) || headerOf(inner).type == VIRTUAL_HEADER) return {};
                std::vector<Bytes> replies = answer(inner);
                for (Bytes& r : replies) r = wrap(vid, r);
                return replies;
            }
            case CONFIG_EXT_GET:
                return {configExtGetReply(h.sender, me, h.seq, {{1, Bytes{0x10, 0x20}}, {2, Bytes{}}})};
            case PARAMETERS_STATE_GET: {
                Setup a{0, {{1, 10}, {2, 20}}, {{3, 3000}}};
                Setup b{1, {{1, 11}, {2, 21}}, {{3, 3001}}};
                return {parametersState(h.sender, me, h.seq, activeSetup, {a, b})};
            }
            case PARAMETERS_CONFIG:
                return {parametersConfigReply(h.sender, me, h.seq)};
            case PARAMETERS_SET_SETUP:
                if (bodySize >= 1) activeSetup = body[0];
                return {};
            case SET_UNIT_MODE:
                if (bodySize >= 2) unitMode = {body[0], body[1]};
                return {};
            case UNIT_MODE_STATUS_GET:
                return {unitModeStatus(h.sender, me, h.seq, {unitMode})};
            case HW_CONFIG_GET:
                return {paramBulk(HW_CONFIG, h.sender, me, h.seq, {{1, 1}, {2, 0}})};
            case HW_CONFIG_HIGH_GET:
                return {paramBulkHigh(HW_CONFIG_HIGH, h.sender, me, h.seq, {{1, 1000}})};
            case PLUGIN_HW_CONFIG_GET:
                return {paramBulk(PLUGIN_HW_CONFIG, h.sender, me, h.seq, {{1, 1}})};
            case SET_SWITCH_STATE:
                if (bodySize >= 3) switches[{body[0], body[1]}] = body[2] != 0;
                return {};
            case GET_SWITCHES_STATE: {
                std::vector<Switch> list;
                for (const auto& [key, on] : switches) list.push_back({key.first, key.second, on});
                return {switchesState(h.sender, me, h.seq, list)};
            }
            case SW_SET:
                return {statusReply(SW_SET_REPLY, h.sender, me, h.seq, true, 0)};
            default:
                return {};  // parameter changes, channel names, restarts, audio: taken in silence
        }
    }

    void damage(Bytes& f) const {
        switch (currentFault) {
            case Fault::Short:
                f.resize(std::max<std::size_t>(f.size() / 2, 5));
                break;
            case Fault::Long:
                if (f.size() < 1400) f.resize(1400, 0xEE);
                break;
            case Fault::Malformed:
                // A count and a length that the bytes do not back.
                if (f.size() > kHeaderSize) f[kHeaderSize] = static_cast<uint8_t>(f[kHeaderSize] + 5);
                f[2] = static_cast<uint8_t>(f[2] + 40);
                break;
            default:
                break;
        }
    }

    std::mutex mutex;
    UnitConfig cfg;
    BootMode boot;
    Log logger;
    Fault currentFault = Fault::None;
    Clock::time_point backAt{};
    unsigned transfers = 0;
    std::map<uint8_t, unsigned> seenByType;
    std::vector<Header> seen;
    std::map<uint32_t, std::pair<uint32_t, uint8_t>> pairs;
    uint8_t activeSetup = 0;
    std::pair<uint8_t, uint8_t> unitMode{0, 0};
    std::map<std::pair<uint8_t, uint8_t>, bool> switches{{{1, 1}, false}, {{1, 2}, true}};
};

}  // namespace QivSim
