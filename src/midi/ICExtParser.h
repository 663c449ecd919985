#pragma once

#include <cstdint>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

class IQivHUIDevice;

// Classifies incoming MIDI of one surface protocol. Runs on the MIDI input
// callbacks with outside input: never throws, and anything short or foreign
// is UNKNOWN_OPERATION or false.
class ICExtParser {
public:
    virtual ~ICExtParser() = default;

    // fromDaw: the message came from a DAW's port rather than a controller's.
    virtual IHUI::HUI_MSG_TYPE getMsgType(const MidiMessage* msg, IQivHUIDevice* device, bool fromDaw) = 0;
    virtual bool parseFaderMove(const MidiMessage* msg, bool& isHigh, uint8_t& strip, uint8_t& value) = 0;
    virtual bool parseEncoderMove(const MidiMessage* msg, uint8_t& strip, uint8_t& value) = 0;
    virtual bool parseLEDNotification(const MidiMessage* msg, uint8_t& index, uint8_t& state) = 0;
    virtual bool parseVPOTLedSate(const MidiMessage* msg, uint8_t& strip, uint8_t& value) = 0;
    virtual bool isButtonPressed(const MidiMessage* msg) = 0;
    // A sysex of the surface maker: F0 00 00 66 ...
    virtual bool isSysex(MidiMessage msg);

protected:
    // A press of a button outside the known ones: learns it as a toggle key
    // while MIDI learn is on, otherwise tells whether it is one.
    static IHUI::HUI_MSG_TYPE classifyKeyPress(uint16_t keyCode);
    // Strip nibbles go up to 15, a surface has strips 0-7: anything above
    // would reach the next controller's strips. Logs what it refuses: such a
    // message maps to no unit, though it still passes between DAW and controller.
    static bool stripOfSurface(uint8_t strip, const char* what);
};

}  // namespace Qiv
