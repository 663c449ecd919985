/*
 * Encodes control-surface states as HUI messages behind the general factory interface, and names
 * the zone and port numbers that address lights and switches. The create methods append to what
 * the caller passes in, so several states can be gathered in one list and sent in order. For strip
 * controls the zone is the strip number, counted from 0.
 */
#pragma once

#include "midi/ICExtMessageFactory.h"

namespace Qiv {

// HUI bytes. Stateless: may be used from any thread at once.
class HUIMessageFactory : public ICExtMessageFactory {
public:
    // Carries 14 bits, 0 to 16383; higher bits of value are dropped.
    void createFaderStateFromValue(uint8_t strip, uint16_t value, MidiMessageList& out) override;
    void createFaderState(uint8_t strip, uint8_t low, uint8_t high, MidiMessageList& out) override;
    void createFaderTouchState(uint8_t strip, bool touched, MidiMessageList& out) override;
    void createVUState(uint8_t strip, uint8_t level, MidiMessageList& out) override;
    void createMuteState(uint8_t strip, uint8_t state, MidiMessageList& out) override;
    void createMuteButton(uint8_t strip, bool pressed, MidiMessageList& out) override;
    void createSoloState(uint8_t strip, uint8_t state, MidiMessageList& out) override;
    void createSoloButton(uint8_t strip, bool pressed, MidiMessageList& out) override;
    void createRecordState(uint8_t strip, uint8_t state, MidiMessageList& out) override;
    void createSelectState(uint8_t strip, uint8_t state, MidiMessageList& out) override;
    void createVPOTLedState(uint8_t strip, uint8_t value, MidiMessageList& out) override;
    void createVPOTLed2State(uint8_t strip, uint8_t state, MidiMessageList& out) override;
    // Both pings append to a single message, so buf should be empty when the ping is to stand
    // alone.
    void createServerPing(MidiMessage& buf) override;
    void createDevicePing(MidiMessage& buf) override;
    uint16_t getFaderValue(uint8_t high, uint8_t low) override;
    void createLEDMsg(uint8_t state, uint8_t zone, uint8_t port, MidiMessageList& out) override;
    void createButtonMsg(bool pressed, uint8_t zone, uint8_t port, MidiMessageList& out) override;
    // Reads at most length characters, so text needs no terminator within that length.
    void createChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) override;
    void createSysexHDR(MidiMessage& buf) override;
    void createLowerChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) override;
    void createFunctionKeyState(MidiMessageList& out, uint16_t key, uint8_t state) override;
    void createChannelChange(MidiMessageList& out, IHUI::HUI_MSG_TYPE type, uint8_t state) override;
    // Adds nothing to out in this protocol, so callers must accept an unchanged list.
    void createVUMode(uint8_t strip, MidiMessageList& out) override;
    void createFaderMonitoring(uint8_t strip, MidiMessageList& out, std::string text) override;

    // HUI zones and strip ports.
    static constexpr uint8_t NAVIGATION_ZONE = 0x0A;
    // Fits the high byte of a createFunctionKeyState key.
    static constexpr uint8_t FUNCTION_KEY_LED_ZONE = 0x1B;
    // Ports run from 0 to 7, since createLEDMsg and createButtonMsg add no message for a higher
    // one. A port means something only together with the zone selected before it.
    static constexpr uint8_t PORT_FADER_TOUCH = 0;
    static constexpr uint8_t PORT_SELECT = 1;
    static constexpr uint8_t PORT_MUTE = 2;
    static constexpr uint8_t PORT_SOLO = 3;
    static constexpr uint8_t PORT_VPOT_SWITCH = 4;
    static constexpr uint8_t PORT_SECOND_BUTTON = 5;
    static constexpr uint8_t PORT_INSERT = 6;
    static constexpr uint8_t PORT_RECORD = 7;
};

}  // namespace Qiv
