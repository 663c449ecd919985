/*
 * Turns a frame from the host into the frames that answer it, translating between parts on the
 * wire and whole requests to the SimBoot core. A type-19 frame is decoded and recorded, then
 * checked, and by its request type either adds to a collected download or fetches the next part of
 * an upload. A last step may withhold the answer and keep it for a repeat. One mutex is held
 * throughout receive, so the private methods take no lock themselves.
 */
#pragma once

// The simulated bootloader behind a unit's device-protocol connection: DFU
// requests arrive in frames of type 19 and are answered by frames of type
// 21; type 17 enters the upgrade mode (answered by 18) and 22 leaves it.
// Frame headers are 13 bytes, multi-byte fields little-endian.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "SimBoot.h"

namespace QivSimBoot {

enum FrameType : uint8_t {
    UPGRADE_START = 17,
    UPGRADE_START_REPLY = 18,
    DFU_UPGRADE = 19,
    DFU_UPGRADE_REPLY = 21,
    UPGRADE_STOP = 22,
};

// The fields of one type-19 frame.
struct TunnelFrame {
    uint8_t seq = 0;
    uint8_t parts = 0;
    uint8_t index = 0;
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t interfaceNumber = 0;
    uint16_t wLength = 0;
    uint16_t n = 0;
    uint16_t headerLength = 0;  // the frame header's length field
    std::size_t size = 0;
    uint32_t receiver = 0;
    uint32_t sender = 0;
};

class Tunnel {
public:
    static constexpr std::size_t kHeader = 13;
    // The 13 frame header bytes, then 12 of request fields: four single bytes (parts to request)
    // and four 16-bit values (value to n).
    static constexpr std::size_t kRequestHeader = 25;
    static constexpr std::size_t kMaxPart = 1200;

    // Keeps only a reference, so the core must outlive the tunnel.
    Tunnel(SimBoot& core, uint32_t elementId) : core(core), elementId(elementId) {}

    static bool serves(uint8_t type) {
        return type == UPGRADE_START || type == DFU_UPGRADE || type == UPGRADE_STOP;
    }

    // One frame from the host; the frames that answer it.
    std::vector<Bytes> receive(const Bytes& f) {
        std::lock_guard<std::mutex> lock(mutex);
        // frame() reads the sender and sequence number from bytes 8 to 12 of the request, so a
        // shorter frame cannot be answered.
        if (f.size() < kHeader) return {};
        switch (f[1]) {
            case UPGRADE_START:
                ++starts;
                // The flag is only reported through inUpgradeMode; type-19 frames are served
                // whatever it says.
                upgradeMode = acceptStart;
                return {frame(UPGRADE_START_REPLY, f, Bytes{static_cast<uint8_t>(acceptStart ? 1 : 0)})};
            case UPGRADE_STOP:
                ++stops;
                upgradeMode = false;
                return {};
            case DFU_UPGRADE:
                return dfu(f);
            default:
                return {};
        }
    }

    void setStartAnswer(bool accept) {
        std::lock_guard<std::mutex> lock(mutex);
        acceptStart = accept;
    }
    bool inUpgradeMode() {
        std::lock_guard<std::mutex> lock(mutex);
        return upgradeMode;
    }
    unsigned startCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    unsigned stopCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return stops;
    }
    // Every type-19 frame received, and the raw bytes of each.
    std::vector<TunnelFrame> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::vector<Bytes> rawFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return raw;
    }

private:
    static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static uint32_t get32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    }
    static void put16(Bytes& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put32(Bytes& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    // An answer to the request frame: to its sender, with its sequence number.
    Bytes frame(uint8_t type, const Bytes& request, const Bytes& body) const {
        Bytes out{1, type};
        put16(out, static_cast<uint16_t>(body.size()));
        put32(out, get32(request.data() + 8));
        put32(out, elementId);
        out.push_back(request[12]);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    // Body layout: status, part count, part index, 16-bit data length, data. Without data that is
    // 5 bytes, so the whole frame has 13 + 5 = 18.
    Bytes reply(const Bytes& request, bool status, uint8_t parts, uint8_t partId, const Bytes& data = {}) const {
        Bytes body{static_cast<uint8_t>(status ? 1 : 0), parts, partId};
        put16(body, static_cast<uint16_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        return frame(DFU_UPGRADE_REPLY, request, body);
    }

    std::vector<Bytes> dfu(const Bytes& f) {
        TunnelFrame t;
        t.size = f.size();
        if (f.size() >= kRequestHeader) {
            t.headerLength = get16(f.data() + 2);
            t.receiver = get32(f.data() + 4);
            t.sender = get32(f.data() + 8);
            t.seq = f[12];
            t.parts = f[13];
            t.index = f[14];
            t.requestType = f[15];
            t.request = f[16];
            t.value = get16(f.data() + 17);
            t.interfaceNumber = get16(f.data() + 19);
            t.wLength = get16(f.data() + 21);
            t.n = get16(f.data() + 23);
        }
        seen.push_back(t);
        raw.push_back(f);
        // The lengths must agree: n = 8 needs a frame of 33 bytes and a header length of 20. A
        // refusal returns before takeDrop, so it uses up no planned loss.
        if (f.size() < kRequestHeader || t.n > kMaxPart || f.size() != kRequestHeader + t.n ||
            t.headerLength != f.size() - kHeader || t.parts == 0 || t.index >= t.parts) {
            return {reply(f, false, 1, 0)};
        }
        // The same frame again after its answer was lost: answered without
        // doing the request twice.
        std::vector<Bytes> answer;
        // Must come before in(), where an equal frame asks for the next part: otherwise repeating
        // an upload request after a lost answer would skip the lost part. The comparison includes
        // the sequence number.
        if (!lostRequest.empty() && f == lostRequest) {
            answer = lostAnswer;
        } else if (t.requestType == 0x21) {
            answer = out(t, f);
        } else if (t.requestType == 0xA1) {
            answer = in(t, f);
        } else {
            answer = {reply(f, false, 1, 0)};
        }
        // The request has already been carried out, so a lost answer leaves its effect in the
        // core. A replayed answer passes here too and can be lost again.
        if (core.takeDrop(t.request)) {
            lostRequest = f;
            lostAnswer = answer;
            return {};
        }
        lostRequest.clear();
        return answer;
    }

    // Host to device: the parts of one request come in order; the request is
    // carried out when its last part is in.
    std::vector<Bytes> out(const TunnelFrame& t, const Bytes& f) {
        if (t.index == 0) {
            pending.clear();
            pendingParts = t.parts;
            expected = 0;
        }
        // A gap, a repeat or a changed part count discards what was collected. After part 0 of 3,
        // part 2 is refused, and so is part 1 after it; the host has to start over with part 0.
        if (t.index != expected || t.parts != pendingParts) {
            expected = 0;
            pending.clear();
            return {reply(f, false, t.parts, t.index)};
        }
        pending.insert(pending.end(), f.begin() + kRequestHeader, f.end());
        ++expected;
        if (expected < pendingParts) return {reply(f, true, t.parts, t.index)};
        expected = 0;
        // A total that differs from wLength never reaches the core. False means a wrong size or a
        // stalled request; a command the core rejects through fail() still gives true and shows in
        // its status.
        const bool done = pending.size() == t.wLength &&
                          core.requestOut(t.request, t.value, pending.data(), pending.size());
        pending.clear();
        return {reply(f, done, t.parts, t.index)};
    }

    // Device to host: the answer goes in parts; the same request frame again
    // asks for the next part.
    std::vector<Bytes> in(const TunnelFrame& t, const Bytes& f) {
        // Once the parts are used up, the same frame is a new request, so identical GETSTATUS
        // polls with one-part answers reach the core again.
        if (f == inRequest && inNext < inParts.size()) {
            return {inParts[inNext++]};
        }
        inRequest = f;
        inParts.clear();
        inNext = 0;
        const auto answer = core.requestIn(t.request, t.value, t.wLength);
        if (!answer) {
            inRequest.clear();
            return {reply(f, false, 1, 0)};
        }
        const std::size_t partSize = std::min(core.uploadParts(), kMaxPart);
        // Rounds up, and gives an empty answer one part without data. With 1024 bytes and parts of
        // 400, (1024 + 399) / 400 = 3: 400, 400 and 224 bytes.
        const std::size_t count = std::max<std::size_t>(1, (answer->size() + partSize - 1) / partSize);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = i * partSize;
            const std::size_t to = std::min(answer->size(), from + partSize);
            Bytes data(answer->begin() + static_cast<std::ptrdiff_t>(from),
                       answer->begin() + static_cast<std::ptrdiff_t>(to));
            inParts.push_back(reply(f, true, static_cast<uint8_t>(count), static_cast<uint8_t>(i), data));
        }
        return {inParts[inNext++]};
    }

    SimBoot& core;
    uint32_t elementId;
    std::mutex mutex;
    bool acceptStart = true;
    bool upgradeMode = false;
    unsigned starts = 0;
    unsigned stops = 0;
    std::vector<TunnelFrame> seen;
    std::vector<Bytes> raw;

    Bytes pending;
    uint8_t pendingParts = 0;
    // Index of the next part out() accepts; 0 while no request is under way.
    uint8_t expected = 0;

    Bytes inRequest;
    std::vector<Bytes> inParts;
    std::size_t inNext = 0;

    // Set while the last checked type-19 frame had its answer withheld, otherwise empty.
    Bytes lostRequest;
    std::vector<Bytes> lostAnswer;
};

}  // namespace QivSimBoot
