#pragma once

#include <cstdint>
#include <vector>

namespace Qiv {

// One complete MIDI message: three bytes for a channel message, F0 to F7 for
// a sysex.
using MidiMessage = std::vector<unsigned char>;
// Messages in the order they are to be sent.
using MidiMessageList = std::vector<MidiMessage>;

class ICExt {
public:
    // The protocol a port pair speaks, as named in the port-pair file.
    enum ICExtProtocol : int32_t {
        PROTO_HUI = 0,
        PROTO_MACKIE_CONTROL = 1,
        PROTO_INVALID = 2,
    };
};

}  // namespace Qiv
