#pragma once

// A simulated unit: answers what a host sends and builds the frames a unit
// sends by itself. No transport here; SimConnector.h (in-process) and
// SimUdp.h (loopback datagrams) carry its frames.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SimBootMode.h"
#include "SimDependent.h"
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
    bool acceptSWSet = true;  // the software-set answer before an upgrade
    uint16_t swSetCause = 0;
    // How long a restart (asked for, or after a hardware configuration)
    // keeps the unit off the network; 0: it restarts in place and never leaves.
    unsigned rebootMs = 0;
    // A unit going down says so with a one-byte datagram; a silent one just
    // stops answering, and the host's link to it looks alive throughout.
    bool announceReboot = true;
};

// A firmware version as a unit reports it.
struct FirmwareVersion {
    uint16_t major = 1;
    uint16_t minor = 0;
    uint16_t build = 0;
};

// Configuration item 0 holds the unit's element id (4 bytes, little-endian);
// a new one takes effect at the next restart.
constexpr uint8_t kConfigItemId = 0;

// One parameter change as the unit applied it.
struct ParamChange {
    uint32_t client = 0;
    uint8_t vid = kVidNone;
    uint8_t id = 0;
    uint16_t value = 0;
    bool high = false;
    uint8_t type = 0;  // of the frame: 1, 32, or 56, 57 from the control surface
};

// One parameter event (types 14 and 58) as the unit read it.
struct ParamEvent {
    uint32_t client = 0;
    uint8_t vid = kVidNone;
    uint8_t id = 0;
    uint16_t event = 0;
    uint8_t type = 0;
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

    // Sees every frame from the host as it arrives, on the transport's
    // thread, with the unit locked: it must not call the unit.
    using FrameObserver = std::function<void(const Bytes&)>;
    void setFrameObserver(FrameObserver observer) {
        std::lock_guard<std::mutex> lock(mutex);
        frameObserver = std::move(observer);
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
            if (frameObserver) frameObserver(f);
            log("<- " + describe(f));
            const Header h = headerOf(f);
            ++seenByType[h.type];
            seen.push_back(h);
            if (kept.size() < kFramesKept) kept.push_back(f);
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
        setParameterLocked(vid, id, value, false);
        Bytes f = paramBulk(PARAMETER_CHANGE, client, element, 0, {{id, value}});
        return sent(vid == kVidNone ? f : wrap(vid, f));
    }

    // The same with a 16-bit value (type 32). Both change the unit's own
    // state first, as a change made on the unit would.
    Bytes parameterChangeHigh(uint32_t client, uint32_t element, uint8_t id, uint16_t value,
                              uint8_t vid = kVidNone) {
        std::lock_guard<std::mutex> lock(mutex);
        setParameterLocked(vid, id, value, true);
        Bytes f = paramBulkHigh(PARAMETER_CHANGE_HIGH, client, element, 0, {{id, value}});
        return sent(vid == kVidNone ? f : wrap(vid, f));
    }

    // A switch change the chassis reports by itself (a switch on its panel):
    // applied, then reported to the service.
    Bytes switchReport(uint8_t type, uint8_t id, bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        switches[{type, id}] = on;
        return sent(switchChange(kIdService, cfg.root.id, type, id, on));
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
    void setRebootTime(unsigned ms, bool announced = true) {
        std::lock_guard<std::mutex> lock(mutex);
        cfg.rebootMs = ms;
        cfg.announceReboot = announced;
    }
    void setSWSetAnswer(bool accept, uint16_t cause) {
        std::lock_guard<std::mutex> lock(mutex);
        cfg.acceptSWSet = accept;
        cfg.swSetCause = cause;
    }
    // Requests of this type (inside a wrapper too) are read and never answered.
    void leaveUnanswered(uint8_t type, bool unanswer = true) {
        std::lock_guard<std::mutex> lock(mutex);
        log(std::string(unanswer ? "leaving " : "answering ") + typeName(type) + " requests" +
            (unanswer ? " unanswered" : " again"));
        if (unanswer) {
            unanswered.insert(type);
        } else {
            unanswered.erase(type);
        }
    }
    // Sets a value of a channel's active setup, 8 or 16 bits wide (an id
    // lives in one width only), as the state answer (type 34) reports it.
    void setParameter(uint8_t vid, uint8_t id, uint16_t value, bool high) {
        std::lock_guard<std::mutex> lock(mutex);
        setParameterLocked(vid, id, value, high);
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
    // How many starts of the application (leave commands) the bootloader took.
    static std::size_t leaves(QivSimBoot::SimBoot& core) {
        std::size_t n = 0;
        for (const auto& c : core.commands()) n += c.kind == QivSimBoot::Command::Leave ? 1 : 0;
        return n;
    }

    // From now on the unit sits in its bootloader, which answers the upgrade
    // frames (17, 19, 22) of its root element.
    std::shared_ptr<QivSimBoot::Tunnel> enterBootloader(std::shared_ptr<QivSimBoot::SimBoot> core) {
        std::lock_guard<std::mutex> lock(mutex);
        log("entering bootloader");
        leavesAtEntry = leaves(*core);
        lastBoot = core;
        boot.enter(std::move(core), cfg.root.id);
        return boot.tunnel;
    }
    // From now on an accepted software set restarts the unit into this
    // bootloader (its identity taken from the root element), and an
    // application started there brings it back running `after`.
    void setUpgradable(std::shared_ptr<QivSimBoot::SimBoot> core, FirmwareVersion after) {
        std::lock_guard<std::mutex> lock(mutex);
        switchCore = std::move(core);
        versionAfter = after;
    }
    // The application a bootloader starts runs `after` (also for a unit that
    // began in its bootloader).
    void setVersionAfterUpgrade(FirmwareVersion after) {
        std::lock_guard<std::mutex> lock(mutex);
        versionAfter = after;
    }
    FirmwareVersion firmware() {
        std::lock_guard<std::mutex> lock(mutex);
        return {cfg.root.fwMajor, cfg.root.fwMinor, cfg.root.fwBuild};
    }
    // The bootloader the unit sits in, or sat in last; null when never.
    std::shared_ptr<QivSimBoot::SimBoot> bootloader() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastBoot;
    }
    // How long the unit has just gone off the network for a reboot (once per
    // reboot; 0 when none is due). The transport closes its link for that long.
    std::chrono::milliseconds takeReboot() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto due = rebootDue;
        rebootDue = std::chrono::milliseconds(0);
        return due;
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
    // Every parameter change applied, in the order of arrival.
    std::vector<ParamChange> parameterChanges() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
    // Every parameter event read (types 14 and 58), in the order of arrival.
    std::vector<ParamEvent> parameterEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // The value a channel's active setup holds; false when the id is unknown.
    bool parameter(uint8_t vid, uint8_t id, uint16_t& value) {
        std::lock_guard<std::mutex> lock(mutex);
        const Channel& c = channels[vid];
        if (auto it = c.params.at(c.activeSetup).find(id); it != c.params.at(c.activeSetup).end()) {
            value = it->second;
            return true;
        }
        if (auto it = c.paramsHigh.at(c.activeSetup).find(id); it != c.paramsHigh.at(c.activeSetup).end()) {
            value = it->second;
            return true;
        }
        return false;
    }
    uint8_t activeSetup(uint8_t vid) {
        std::lock_guard<std::mutex> lock(mutex);
        return channels[vid].activeSetup;
    }
    std::vector<std::pair<uint8_t, uint8_t>> unitModeSetup() {
        std::lock_guard<std::mutex> lock(mutex);
        return unitModes;
    }
    std::map<std::pair<uint8_t, uint8_t>, bool> switchStates() {
        std::lock_guard<std::mutex> lock(mutex);
        return switches;
    }
    Bytes configItem(uint8_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = configItems.find(id);
        return it == configItems.end() ? Bytes{} : it->second;
    }
    bool inMaintenance() {
        std::lock_guard<std::mutex> lock(mutex);
        return maintenance;
    }
    std::vector<std::pair<uint16_t, uint16_t>> maintenanceOperations() {
        std::lock_guard<std::mutex> lock(mutex);
        return operations;
    }
    bool isUpgrading() {
        std::lock_guard<std::mutex> lock(mutex);
        return upgrading;
    }
    unsigned restartCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return restarts;
    }
    // Its dependent processor: set it up, or look at what it was given.
    template <typename F>
    auto withDependent(F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        return f(dependent);
    }
    // The frames from the host, whole and as they arrived (a wrapper with its
    // inner frame; the first kFramesKept).
    std::vector<Bytes> receivedFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return kept;
    }
    unsigned hwConfigCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return hwConfigs;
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

    // Parameter values of one virtual channel (250: the whole unit), per setup.
    struct Channel {
        uint8_t activeSetup = 0;
        std::vector<std::map<uint8_t, uint8_t>> params{{{1, 10}, {2, 20}}, {{1, 11}, {2, 21}}};
        std::vector<std::map<uint8_t, uint16_t>> paramsHigh{{{3, 3000}}, {{3, 3001}}};
    };

    // Changes land in the active setup; an id new to the unit gets a slot in
    // every setup, so that all setups keep the same parameters.
    template <typename Map, typename Value>
    static void applyChange(std::vector<Map>& setups, uint8_t active, uint8_t id, Value value) {
        for (Map& setup : setups) setup.emplace(id, Value{});
        setups.at(active)[id] = value;
    }

    void setParameterLocked(uint8_t vid, uint8_t id, uint16_t value, bool high) {
        Channel& c = channels[vid];
        for (auto& setup : c.params) {
            if (high) setup.erase(id);
        }
        for (auto& setup : c.paramsHigh) {
            if (!high) setup.erase(id);
        }
        if (high) {
            applyChange(c.paramsHigh, c.activeSetup, id, value);
        } else {
            applyChange(c.params, c.activeSetup, id, static_cast<uint8_t>(value));
        }
    }

    void applyParams(const Header& h, uint8_t vid, const uint8_t* body, std::size_t n) {
        if (n < 2) return;
        const bool high = h.type == PARAMETER_CHANGE_HIGH || h.type == HUI_PARAMETER_CHANGE_HIGH;
        const std::size_t record = high ? 3 : 2;
        const std::size_t count = std::min<std::size_t>(body[0], (n - 2) / record);
        Channel& c = channels[vid];
        for (std::size_t i = 0; i < count; ++i) {
            const uint8_t* p = body + 2 + i * record;
            const uint16_t value = high ? get16(p + 1) : p[1];
            if (high) {
                applyChange(c.paramsHigh, c.activeSetup, p[0], value);
            } else {
                applyChange(c.params, c.activeSetup, p[0], static_cast<uint8_t>(value));
            }
            changes.push_back({h.sender, vid, p[0], value, high, h.type});
        }
    }

    Bytes stateOf(const Header& h, uint32_t me, uint8_t vid) {
        const Channel& c = channels[vid];
        std::vector<Setup> setups;
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            Setup s{static_cast<uint8_t>(i), {}, {}};
            s.params.assign(c.params[i].begin(), c.params[i].end());
            s.paramsHigh.assign(c.paramsHigh[i].begin(), c.paramsHigh[i].end());
            setups.push_back(std::move(s));
        }
        return parametersState(h.sender, me, h.seq, c.activeSetup, setups);
    }

    // vid: the channel of the type-41 wrapper the frame came in, else 250.
    std::vector<Bytes> answer(const Bytes& f, uint8_t vid = kVidNone) {
        const Header h = headerOf(f);
        const uint32_t me = answerer(h);
        const uint8_t* body = f.data() + kHeaderSize;
        const std::size_t bodySize = f.size() - kHeaderSize;
        if (h.type != VIRTUAL_HEADER && unanswered.count(h.type) != 0) {
            log("leaving " + std::string(typeName(h.type)) + " seq " + std::to_string(h.seq) + " unanswered");
            return {};
        }
        if (boot.serves(h.type)) {
            std::vector<Bytes> replies = boot.answer(f);
            leaveBootloaderWhenStarted();
            return replies;
        }
        if (SimDependent::serves(h.type)) return dependent.answer(f);
        switch (h.type) {
            case CONNECTION_INIT:
                return {elementList(cfg.ifVersion, CONNECTION_INIT_REPLY, h.sender, h.seq, cfg.root, cfg.children)};
            case HEARTBEAT:
                return {heartbeatReply(h.sender, cfg.root.id)};
            case PAIR: {
                if (bodySize < 5) return {};
                const uint8_t pairVid = body[3];
                if (cfg.acceptPairs) pairs[h.sender] = {h.receiver, pairVid};
                log(std::string(cfg.acceptPairs ? "accepting" : "refusing") + " pair of client " + hex(h.sender) +
                    " with " + hex(h.receiver) + " vid " + std::to_string(pairVid));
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
                uint8_t innerVid = 0;
                if (!unwrap(f, inner, innerVid) || headerOf(inner).type == VIRTUAL_HEADER) return {};
                std::vector<Bytes> replies = answer(inner, innerVid);
                for (Bytes& r : replies) r = wrap(innerVid, r);
                return replies;
            }
            case PARAMETER_CHANGE:
            case PARAMETER_CHANGE_HIGH:
            case HUI_PARAMETER_CHANGE:
            case HUI_PARAMETER_CHANGE_HIGH:
                applyParams(h, vid, body, bodySize);
                return {};
            case PARAMETER_EVENT:
            case HUI_PARAMETER_EVENT:
                if (bodySize >= 3) events.push_back({h.sender, vid, body[0], get16(body + 1), h.type});
                return {};
            case CONFIG_EXT_GET: {
                std::vector<std::pair<uint8_t, Bytes>> items(configItems.begin(), configItems.end());
                return {configExtGetReply(h.sender, me, h.seq, items)};
            }
            case CONFIG_EXT_SET: {
                std::vector<std::pair<uint8_t, Bytes>> items;
                const bool whole = configExtSetItems(body, bodySize, items);
                std::vector<std::pair<uint8_t, bool>> results;
                for (auto& [id, data] : items) {
                    // An element id is four bytes; the unit refuses anything else.
                    const bool taken = id != kConfigItemId || data.size() == 4;
                    if (taken) configItems[id] = data;
                    if (id == kConfigItemId && taken) {
                        pendingId = get32(data.data());
                        hasPendingId = true;
                        log("new id " + hex(pendingId) + " at the next restart");
                    }
                    results.emplace_back(id, taken);
                }
                if (!whole) log("configuration set with a bad item list; " + std::to_string(items.size()) + " taken");
                return {configExtSetReply(h.sender, me, h.seq, results)};
            }
            case PARAMETERS_STATE_GET:
                return {stateOf(h, me, vid)};
            case PARAMETERS_CONFIG:
                return {parametersConfigReply(h.sender, me, h.seq)};
            case PARAMETERS_SET_SETUP:
                if (bodySize >= 1 && body[0] < channels[vid].params.size()) channels[vid].activeSetup = body[0];
                return {};
            case SET_UNIT_MODE:
                // The mode of the active setup of the whole unit.
                if (bodySize >= 2) {
                    const std::size_t at = channels[kVidNone].activeSetup;
                    if (unitModes.size() <= at) unitModes.resize(at + 1, {0, 0});
                    unitModes[at] = {body[0], body[1]};
                }
                return {};
            case UNIT_MODE_STATUS:
                // A whole unit-mode setup from the host: one pair per setup.
                if (bodySize >= 1 && bodySize >= 1 + 2u * body[0]) {
                    unitModes.clear();
                    for (unsigned i = 0; i < body[0]; ++i) unitModes.emplace_back(body[1 + 2 * i], body[2 + 2 * i]);
                }
                return {};
            case UNIT_MODE_STATUS_GET:
                return {unitModeStatus(h.sender, me, h.seq, unitModes)};
            case HW_CONFIG_GET:
                return {paramBulk(HW_CONFIG, h.sender, me, h.seq, {{1, 1}, {2, vid}})};
            case HW_CONFIG_HIGH_GET:
                return {paramBulkHigh(HW_CONFIG_HIGH, h.sender, me, h.seq, {{1, 1000}})};
            case PLUGIN_HW_CONFIG_GET:
                return {paramBulk(PLUGIN_HW_CONFIG, h.sender, me, h.seq, {{1, 1}})};
            case SET_SWITCH_STATE: {
                if (bodySize < 3) return {};
                const std::pair<uint8_t, uint8_t> key{body[0], body[1]};
                const bool on = body[2] != 0;
                auto found = switches.find(key);
                const bool changed = found == switches.end() || found->second != on;
                switches[key] = on;
                // A chassis reports each change it makes, to everyone on the link.
                if (!changed || !chassis()) return {};
                return {switchChange(kIdService, me, key.first, key.second, on)};
            }
            case GET_SWITCHES_STATE: {
                std::vector<Switch> list;
                for (const auto& [key, on] : switches) list.push_back({key.first, key.second, on});
                return {switchesState(h.sender, me, h.seq, list)};
            }
            case SW_SET: {
                Bytes reply = statusReply(SW_SET_REPLY, h.sender, me, h.seq, cfg.acceptSWSet, cfg.swSetCause);
                if (cfg.acceptSWSet && switchCore && !boot.tunnel) switchToBootloader();
                return {reply};
            }
            case SW_UPGRADE_START:
                upgrading = true;
                return {upgradeStartReply(h.sender, me, h.seq, true)};
            case DFU_UPGRADE:
                // Echoes the request's body, so that the host can tell answers apart.
                return {dfuUpgradeReply(h.sender, me, h.seq, true, Bytes(body, body + bodySize))};
            case RESTART_UNIT:
                restart();
                return {};
            case HW_CONFIG:
            case HW_CONFIG_HIGH:
                // A new hardware configuration takes a reboot.
                ++hwConfigs;
                restart();
                return {};
            case MAINTENANCE_MODE:
                if (bodySize >= 1) maintenance = body[0] != 0;
                return {};
            case MAINTENANCE_OPERATION:
                if (bodySize >= 4) operations.emplace_back(get16(body), get16(body + 2));
                return {};
            default:
                return {};  // events, channel names, audio: taken in silence
        }
    }

    bool chassis() const { return cfg.root.hwType == kChassisHWType; }

    // Restarts into the bootloader, which reports no firmware version.
    void switchToBootloader() {
        QivSimBoot::Identity identity;
        identity.vendor = cfg.root.vendor;
        identity.elementId = cfg.root.id;
        identity.hwType = cfg.root.hwType;
        identity.hwVersion = cfg.root.hwVersion;
        switchCore->setIdentity(identity);
        log("switching to the bootloader");
        boot.enter(switchCore, cfg.root.id);
        leavesAtEntry = leaves(*switchCore);
        lastBoot = switchCore;
        cfg.root.fwMajor = 0xFFFF;
        cfg.root.fwMinor = 0xFFFF;
        cfg.root.swStatus = 0;
        restart();
    }

    // The bootloader has started the application: back as a running unit.
    void leaveBootloaderWhenStarted() {
        if (!versionAfter || !boot.bootloader || leaves(*boot.bootloader) == leavesAtEntry) return;
        log("application started, running " + std::to_string(versionAfter->major) + "." +
            std::to_string(versionAfter->minor) + "." + std::to_string(versionAfter->build));
        boot = BootMode{};
        cfg.root.fwMajor = versionAfter->major;
        cfg.root.fwMinor = versionAfter->minor;
        cfg.root.fwBuild = versionAfter->build;
        cfg.root.swStatus = 1;
        restart();
    }

    void restart() {
        upgrading = false;
        ++restarts;
        if (hasPendingId) {
            log("restarting with id " + hex(pendingId));
            cfg.root.id = pendingId;
            hasPendingId = false;
        }
        if (cfg.rebootMs > 0) {
            const std::chrono::milliseconds time(cfg.rebootMs);
            log(std::string(cfg.announceReboot ? "rebooting" : "rebooting silently") + " for " +
                std::to_string(cfg.rebootMs) + " ms");
            if (cfg.announceReboot) rebootDue = time;
            backAt = Clock::now() + time;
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
    std::shared_ptr<QivSimBoot::SimBoot> switchCore;  // where an accepted software set leads
    std::shared_ptr<QivSimBoot::SimBoot> lastBoot;
    std::optional<FirmwareVersion> versionAfter;
    std::size_t leavesAtEntry = 0;
    SimDependent dependent;  // its dependent processor
    Log logger;
    FrameObserver frameObserver;
    Fault currentFault = Fault::None;
    Clock::time_point backAt{};
    unsigned transfers = 0;
    std::map<uint8_t, unsigned> seenByType;
    std::vector<Header> seen;
    static constexpr std::size_t kFramesKept = 100000;
    std::vector<Bytes> kept;
    std::map<uint32_t, std::pair<uint32_t, uint8_t>> pairs;
    std::map<uint8_t, Channel> channels;  // by virtual id
    std::vector<ParamChange> changes;
    std::vector<ParamEvent> events;
    std::vector<std::pair<uint8_t, uint8_t>> unitModes{{0, 0}};  // (mode, submode) per setup
    std::map<std::pair<uint8_t, uint8_t>, bool> switches{{{1, 1}, false}, {{1, 2}, true}};
    std::map<uint8_t, Bytes> configItems{{1, Bytes{0x10, 0x20}}, {2, Bytes{}}};
    std::set<uint8_t> unanswered;
    bool upgrading = false;
    bool maintenance = false;
    std::vector<std::pair<uint16_t, uint16_t>> operations;
    unsigned restarts = 0;
    unsigned hwConfigs = 0;
    uint32_t pendingId = 0;
    bool hasPendingId = false;
    std::chrono::milliseconds rebootDue{0};
};

}  // namespace QivSim
