#pragma once

#include <cstdint>
#include <string>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

// Builds the outgoing MIDI of one surface protocol. Every builder only appends
// to what the caller passes in; builders that do not apply to a protocol append
// nothing.
class ICExtMessageFactory {
public:
    virtual ~ICExtMessageFactory() = default;

    virtual void createFaderStateFromValue(uint8_t strip, uint16_t value, MidiMessageList& out) = 0;
    virtual void createFaderState(uint8_t strip, uint8_t low, uint8_t high, MidiMessageList& out) = 0;
    virtual void createFaderTouchState(uint8_t strip, bool touched, MidiMessageList& out) = 0;
    // The level is a unit meter value already scaled to 26..46.
    virtual void createVUState(uint8_t strip, uint8_t level, MidiMessageList& out) = 0;
    virtual void createMuteState(uint8_t strip, uint8_t state, MidiMessageList& out) = 0;
    virtual void createMuteButton(uint8_t strip, bool pressed, MidiMessageList& out) = 0;
    virtual void createSoloState(uint8_t strip, uint8_t state, MidiMessageList& out) = 0;
    virtual void createSoloButton(uint8_t strip, bool pressed, MidiMessageList& out) = 0;
    virtual void createRecordState(uint8_t strip, uint8_t state, MidiMessageList& out) = 0;
    virtual void createSelectState(uint8_t strip, uint8_t state, MidiMessageList& out) = 0;
    virtual void createVPOTLedState(uint8_t strip, uint8_t value, MidiMessageList& out) = 0;
    virtual void createVPOTLed2State(uint8_t strip, uint8_t state, MidiMessageList& out) = 0;
    virtual void createServerPing(MidiMessage& buf) = 0;
    virtual void createDevicePing(MidiMessage& buf) = 0;
    virtual uint16_t getFaderValue(uint8_t high, uint8_t low) = 0;
    virtual void createLEDMsg(uint8_t state, uint8_t zone, uint8_t port, MidiMessageList& out) = 0;
    virtual void createButtonMsg(bool pressed, uint8_t zone, uint8_t port, MidiMessageList& out) = 0;
    virtual void createChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) = 0;
    virtual void createSysexHDR(MidiMessage& buf) = 0;
    virtual void createLowerChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) = 0;
    virtual void createFunctionKeyState(MidiMessageList& out, uint16_t key, uint8_t state) = 0;
    virtual void createChannelChange(MidiMessageList& out, IHUI::HUI_MSG_TYPE type, uint8_t state) = 0;
    virtual void createVUMode(uint8_t strip, MidiMessageList& out) = 0;
    virtual void createFaderMonitoring(uint8_t strip, MidiMessageList& out, std::string text) = 0;
    // Solo, mute and select LEDs by type; any other type appends nothing.
    virtual void createStateBasedOnType(IHUI::HUI_MSG_TYPE type, uint8_t strip, uint8_t state,
                                        MidiMessageList& out);

    // LED ring byte of both protocols: 0 is off, 1..255 light 1..11 segments.
    static uint8_t ringValue(uint8_t value);
    // Scaled value rounded half away from zero, as the meter formulas need.
    static int roundHalfAway(double x);
    // One character of display text as a sysex data byte: printable ASCII
    // as it is, zero (an empty cell) kept, anything else '?'. Names come
    // from units and DAWs: an F7 would end the sysex, bytes from 0x80 on
    // are status bytes.
    static unsigned char displayChar(char c);
};

}  // namespace Qiv
