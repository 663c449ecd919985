#pragma once

#include <cstdint>
#include <string>

#include "midi/ICExt.h"

namespace Qiv {

class ICExtMessageFactory;
class ICExtParser;

// One surface port pair as the protocol objects and the surface mapping see
// it. The engine and the parsers set the public fields directly.
class IQivHUIDevice {
public:
    virtual ~IQivHUIDevice() = default;

    // Mackie Control model byte that every sysex to and from the pair carries.
    virtual uint8_t getMCType() = 0;
    // Serial number and challenge of the controller's host connection query.
    virtual void setMCConnectionData(const MidiMessage& serial, const MidiMessage& challenge) = 0;
    virtual bool isFaderTouched(uint8_t strip) = 0;
    virtual ICExtParser* getParser() = 0;
    virtual ICExtMessageFactory* getMessageFactory() = 0;
    virtual ICExt::ICExtProtocol getProtocol() = 0;
    virtual MidiMessage getMCChallenge() = 0;
    virtual MidiMessage getMCSerial() = 0;
    virtual void trafficIncrement(uint64_t bytes) = 0;
    virtual uint64_t getTrafficCount() = 0;

    // HUI: the zone last selected. Mackie Control: the strip of the last
    // classified message. 255 until something is selected.
    uint32_t currentZone{255};
    // First strip of this pair in the engine's numbering (8 per pair).
    uint32_t stripOffset{0};
    // Exact name of the MIDI output port, for log lines.
    std::string portOutName;
};

}  // namespace Qiv
