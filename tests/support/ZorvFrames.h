/*
 * Body appends numbers low byte first, and frame() uses it to put a 13-byte header before a body.
 * wrap() and fragments() take such a finished frame and carry it inside a new one, so they rely on
 * that header layout.
 */
#pragma once

// Builds device frames byte by byte for tests.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace QivTest {

// Little-endian body bytes.
class Body {
public:
    Body() = default;
    Body(std::initializer_list<uint8_t> init) : data(init) {}

    Body& u8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    Body& u16(uint16_t v) {
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Body& u32(uint32_t v) {
        // Low byte first: 0x1234 becomes 34 12 00 00.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Body& bytes(const std::vector<uint8_t>& more) {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }
    Body& bytes(const std::vector<char>& more) {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }

    std::vector<uint8_t> data;
};

struct FrameSpec {
    uint8_t ifVersion = 1;
    uint8_t type = 0;
    uint32_t receiver = 0xFFFC;
    uint32_t sender = 0x1234;
    uint8_t seq = 0;
};

// Header and body; the length field counts the body.
inline std::vector<char> frame(const FrameSpec& spec, const Body& body = {}) {
    // Offsets: version 0, type 1, length 2, receiver 4, sender 8, sequence 12, body from 13.
    Body all;
    all.u8(spec.ifVersion).u8(spec.type).u16(static_cast<uint16_t>(body.data.size()));
    all.u32(spec.receiver).u32(spec.sender).u8(spec.seq).bytes(body.data);
    return std::vector<char>(all.data.begin(), all.data.end());
}

inline std::vector<char> frame(uint8_t type, const Body& body = {}, uint32_t sender = 0x1234, uint8_t seq = 0,
                               uint8_t ifVersion = 1) {
    return frame(FrameSpec{ifVersion, type, 0xFFFC, sender, seq}, body);
}

// A frame wrapped with a virtual id (type 41).
inline std::vector<char> wrap(const std::vector<char>& inner, uint8_t vid) {
    // Keeps the inner header, so the inner frame needs at least 13 bytes.
    std::vector<char> out(inner.begin(), inner.begin() + 13);
    out[1] = 41;
    // The two extra bytes are the virtual id and the inner type. The casts keep length bytes from
    // 0x80 up from turning negative: 200 (C8 00) becomes 202 (CA 00).
    const uint16_t length = static_cast<uint16_t>((static_cast<uint8_t>(inner[2]) | (static_cast<uint8_t>(inner[3]) << 8)) + 2);
    out[2] = static_cast<char>(length);
    out[3] = static_cast<char>(length >> 8);
    out.push_back(static_cast<char>(vid));
    // The type byte was overwritten with 41, so the inner type travels here, ahead of the inner
    // body.
    out.push_back(inner[1]);
    out.insert(out.end(), inner.begin() + 13, inner.end());
    return out;
}

// Container fragments (type 38) of one frame, each carrying at most
// chunk bytes of it.
inline std::vector<std::vector<char>> fragments(const std::vector<char>& whole, uint32_t containerId, size_t chunk,
                                                uint32_t sender = 0x1234) {
    std::vector<std::vector<char>> out;
    // Rounds up, and chunk must not be 0: 30 bytes in chunks of 12 make 3 parts of 12, 12 and 6.
    const size_t parts = (whole.size() + chunk - 1) / chunk;
    for (size_t i = 0, offset = 0; offset < whole.size(); ++i, offset += chunk) {
        const size_t n = std::min(chunk, whole.size() - offset);
        Body body;
        // Ten bytes precede the data: container id, part number from 1, part count, whole size,
        // then this part's size.
        body.u32(containerId).u8(static_cast<uint8_t>(i + 1)).u8(static_cast<uint8_t>(parts));
        body.u16(static_cast<uint16_t>(whole.size())).u16(static_cast<uint16_t>(n));
        body.bytes(std::vector<char>(whole.begin() + offset, whole.begin() + offset + n));
        out.push_back(frame(38, body, sender));
    }
    return out;
}

}  // namespace QivTest
