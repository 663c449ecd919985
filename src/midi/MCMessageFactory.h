/*
 * Turns surface events and commands into Mackie Control messages, in two groups. The static
 * builders take the model byte as an argument, so code that holds just the ICExtMessageFactory
 * base pointer can still make handshake and reset messages. The overrides are reached through that
 * base interface, so their callers need not know which protocol a device speaks. The public note
 * and command constants name the values that tell one button or one sysex message from another.
 */
#pragma once

#include <array>

#include "midi/ICExtMessageFactory.h"

namespace Qiv {

// Mackie Control bytes, with the sysex builders of the host-connection
// handshake. Its only state is one meter-overload flag per strip, written by
// createVUState; calls for one device are made one at a time.
class MCMessageFactory : public ICExtMessageFactory {
public:
    // A model byte stands at index 4 of a sysex, just before the command. QivHUIClient::parseMsg
    // compares that byte with the device's getMCType() before it takes a display message.
    static constexpr uint8_t MODEL_MAIN_UNIT = 0x14;

    // QivHUIDevice passes the same model that its getMCType() returns, so messages from the object
    // and from the static builders carry one model.
    explicit MCMessageFactory(uint8_t model);

    static void createHDR(MidiMessage& buf, uint8_t model);
    static void createDeviceQuery(MidiMessage& buf, uint8_t model);
    static void createHostConnectionQuery(MidiMessage& buf, uint8_t model, const MidiMessage& serial,
                                          const MidiMessage& challenge);
    static void createHostConnectionReply(MidiMessage& buf, uint8_t model, const MidiMessage& serial,
                                          const MidiMessage& challenge);
    static void createHostConnectionConfirm(MidiMessage& buf, uint8_t model, const MidiMessage& serial);
    static void createVersionRequest(MidiMessage& buf, uint8_t model);
    static void createGoOffline(MidiMessage& buf, uint8_t model);
    static void createResetFaders(MidiMessage& buf, uint8_t model);
    static void createResetLEDs(MidiMessage& buf, uint8_t model);
    static void createReset(MidiMessage& buf, uint8_t model);
    // Static, so it cannot touch the overload flags; a level that has to update them goes through
    // createVUState.
    static void createVUMCState(uint8_t strip, uint8_t value, MidiMessageList& out);
    // The controller's host-connection challenge answered; empty unless the
    // challenge has exactly four bytes.
    static MidiMessage calculateChallenge(const MidiMessage& challenge);

    void createFaderStateFromValue(uint8_t strip, uint16_t value, MidiMessageList& out) override;
    // The low byte comes before the high byte here, but getFaderValue takes high first. Both are
    // uint8_t, so the compiler accepts swapped arguments.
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
    void createServerPing(MidiMessage& buf) override;
    void createDevicePing(MidiMessage& buf) override;
    uint16_t getFaderValue(uint8_t high, uint8_t low) override;
    // zone is the note of the strip-0 button, port the offset added to it.
    void createLEDMsg(uint8_t state, uint8_t zone, uint8_t port, MidiMessageList& out) override;
    // With zone NOTE_SOLO and port 3 the note is 0x08 + 3 = 0x0B, the solo button of strip 3.
    void createButtonMsg(bool pressed, uint8_t zone, uint8_t port, MidiMessageList& out) override;
    void createChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) override;
    // Ends just before the command byte: QivHUIClient::appendDisplay pushes the command straight
    // after it.
    void createSysexHDR(MidiMessage& buf) override;
    void createLowerChannelInfo(MidiMessage& buf, uint8_t strip, const char* text, uint8_t length) override;
    void createFunctionKeyState(MidiMessageList& out, uint16_t key, uint8_t state) override;
    void createChannelChange(MidiMessageList& out, IHUI::HUI_MSG_TYPE type, uint8_t state) override;
    void createVUMode(uint8_t strip, MidiMessageList& out) override;
    void createFaderMonitoring(uint8_t strip, MidiMessageList& out, std::string text) override;

    // Button notes of strip 0; strip s is note + s.
    static constexpr uint8_t NOTE_RECORD = 0x00;
    // The strip blocks are eight notes apart, so a strip must be 0 to 7. Record on strip 8 would
    // give 0x08, which is solo on strip 0.
    static constexpr uint8_t NOTE_SOLO = 0x08;
    static constexpr uint8_t NOTE_MUTE = 0x10;
    static constexpr uint8_t NOTE_SELECT = 0x18;
    static constexpr uint8_t NOTE_VPOT_SWITCH = 0x20;
    // This note and the next three are single buttons. Adding a strip number would land on a
    // neighbour: 0x2E + 1 is already NOTE_BANK_NEXT.
    static constexpr uint8_t NOTE_BANK_PREV = 0x2E;
    static constexpr uint8_t NOTE_BANK_NEXT = 0x2F;
    static constexpr uint8_t NOTE_CHANNEL_PREV = 0x30;
    static constexpr uint8_t NOTE_CHANNEL_NEXT = 0x31;
    static constexpr uint8_t NOTE_FADER_TOUCH = 0x68;

    // Sysex commands (byte 5).
    static constexpr uint8_t CMD_DEVICE_QUERY = 0x00;
    static constexpr uint8_t CMD_HOST_CONNECTION_QUERY = 0x01;
    static constexpr uint8_t CMD_HOST_CONNECTION_REPLY = 0x02;
    static constexpr uint8_t CMD_HOST_CONNECTION_CONFIRM = 0x03;
    static constexpr uint8_t CMD_HOST_CONNECTION_ERROR = 0x04;
    static constexpr uint8_t CMD_GO_OFFLINE = 0x0F;
    // QivHUIClient.cpp has its own constant with this value, so the two must change together.
    static constexpr uint8_t CMD_LCD = 0x12;
    static constexpr uint8_t CMD_VERSION_REQUEST = 0x13;
    static constexpr uint8_t CMD_METER_MODE = 0x20;
    static constexpr uint8_t CMD_RESET_FADERS = 0x61;
    static constexpr uint8_t CMD_RESET_LEDS = 0x62;
    static constexpr uint8_t CMD_RESET = 0x63;

private:
    void createLCDText(MidiMessage& buf, uint8_t position, const char* text, uint8_t length);

    // Const, so a different model needs a new factory object.
    const uint8_t model;
    std::array<bool, 9> overload{};
};

}  // namespace Qiv
