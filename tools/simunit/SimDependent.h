#pragma once

// A unit's dependent processor as reached through the device protocol:
// takes an image announced by an initialisation frame in pieces of type 52,
// gives it back on read requests (type 54 replies) and activates it on
// type 55.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SimFrames.h"

namespace QivSim {

class SimDependent {
public:
    static constexpr uint8_t MINOR_UPGRADE = 52;
    static constexpr uint8_t MINOR_WRITE = 50;
    static constexpr uint8_t MINOR_READ = 53;
    static constexpr uint8_t MINOR_READ_REPLY = 54;
    static constexpr uint8_t MINOR_ACTIVATE = 55;

    static bool serves(uint8_t type) { return type == MINOR_UPGRADE || type == MINOR_ACTIVATE; }

    // What the processor holds and was told.
    Bytes memory;
    uint16_t pages = 0;
    uint16_t version[3] = {0, 0, 0};
    unsigned inits = 0;
    unsigned activations = 0;
    std::vector<uint16_t> writeLengths;
    std::vector<uint16_t> readLengths;

    // Faults, for the host's error paths.
    bool silent = false;            // answers nothing
    bool refuseWrites = false;      // a negative generic reply to every write
    uint16_t refuseCause = 7;
    bool readsAsGeneric = false;    // a generic reply to a read request
    // Read-backs by number (0 first): index -> wrong value given instead.
    std::map<unsigned, std::map<uint32_t, uint8_t>> corruptReads;
    unsigned reads = 0;             // whole read-backs begun (piece 0 requests)

    std::vector<Bytes> answer(const Bytes& f) {
        if (f.size() < kHeaderSize || silent) return {};
        const Header h = headerOf(f);
        const uint8_t* body = f.data() + kHeaderSize;
        const std::size_t n = f.size() - kHeaderSize;
        if (h.type == MINOR_ACTIVATE) {
            ++activations;
            return {};
        }
        if (h.type != MINOR_UPGRADE || n < 2) return {};
        const uint32_t me = h.receiver;
        if (body[0] == MINOR_WRITE) {
            if (refuseWrites) return {statusReply(GENERIC_REPLY, h.sender, me, h.seq, false, refuseCause)};
            // code, reply type, kind, count, index, 8 fixed bytes, length, data
            if (n < 18) return {statusReply(GENERIC_REPLY, h.sender, me, h.seq, false, 1)};
            const uint16_t kind = get16(body + 2);
            const uint16_t index = get16(body + 6);
            const uint16_t length = get16(body + 16);
            if (n < 18u + length) return {statusReply(GENERIC_REPLY, h.sender, me, h.seq, false, 1)};
            if (kind == 2 && length >= 8) {
                ++inits;
                memory.clear();
                writeLengths.clear();
                pages = get16(body + 18);
                for (int i = 0; i < 3; ++i) version[i] = get16(body + 20 + 2 * i);
            } else if (kind == 0) {
                const std::size_t at = static_cast<std::size_t>(index) * 66;
                if (memory.size() < at + length) memory.resize(at + length, 0xFF);
                std::copy(body + 18, body + 18 + length, memory.begin() + static_cast<std::ptrdiff_t>(at));
                writeLengths.push_back(length);
            }
            return {statusReply(GENERIC_REPLY, h.sender, me, h.seq, true, 0)};
        }
        if (body[0] == MINOR_READ && n >= 8) {
            if (readsAsGeneric) return {statusReply(GENERIC_REPLY, h.sender, me, h.seq, true, 0)};
            const uint16_t index = get16(body + 4);
            const uint16_t length = get16(body + 6);
            if (index == 0) ++reads;
            readLengths.push_back(length);
            Bytes data;
            for (uint32_t i = 0; i < length; ++i) {
                const uint32_t at = static_cast<uint32_t>(index) * 132 + i;
                uint8_t value = at < memory.size() ? memory[at] : 0xFF;
                auto round = corruptReads.find(reads - 1);
                if (round != corruptReads.end()) {
                    auto wrong = round->second.find(at);
                    if (wrong != round->second.end()) value = wrong->second;
                }
                data.push_back(value);
            }
            Bytes reply{1};
            for (int i = 0; i < 7; ++i) put16(reply, 0);
            put16(reply, static_cast<uint16_t>(data.size()));
            reply.insert(reply.end(), data.begin(), data.end());
            return {frame(1, MINOR_READ_REPLY, h.sender, me, h.seq, reply)};
        }
        return {};
    }
};

}  // namespace QivSim
