#pragma once

#include "midi/ICExtParser.h"

namespace Qiv {

// Classifies Mackie Control. Keeps no state of its own: the strip it finds
// goes into the device's current zone, the handshake data into the device.
class QivMCParser : public ICExtParser {
public:
    IHUI::HUI_MSG_TYPE getMsgType(const MidiMessage* msg, IQivHUIDevice* device, bool fromDaw) override;
    bool parseFaderMove(const MidiMessage* msg, bool& isHigh, uint8_t& strip, uint8_t& value) override;
    bool parseEncoderMove(const MidiMessage* msg, uint8_t& strip, uint8_t& value) override;
    bool parseLEDNotification(const MidiMessage* msg, uint8_t& index, uint8_t& state) override;
    bool parseVPOTLedSate(const MidiMessage* msg, uint8_t& strip, uint8_t& value) override;
    bool isButtonPressed(const MidiMessage* msg) override;

private:
    static IHUI::HUI_MSG_TYPE classifyNote(const MidiMessage& msg, IQivHUIDevice& device, bool fromDaw);
    static IHUI::HUI_MSG_TYPE classifySysex(const MidiMessage& msg, IQivHUIDevice& device);
};

}  // namespace Qiv
