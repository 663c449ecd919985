#pragma once

#include "midi/ICExtParser.h"

namespace Qiv {

// Classifies HUI. Keeps no state: the zone a switch or LED message belongs to
// is the device's current zone, which whoever handles HUI_ZONE stores.
class QivHUIParser : public ICExtParser {
public:
    IHUI::HUI_MSG_TYPE getMsgType(const MidiMessage* msg, IQivHUIDevice* device, bool fromDaw) override;
    bool parseFaderMove(const MidiMessage* msg, bool& isHigh, uint8_t& strip, uint8_t& value) override;
    bool parseEncoderMove(const MidiMessage* msg, uint8_t& strip, uint8_t& value) override;
    bool parseLEDNotification(const MidiMessage* msg, uint8_t& index, uint8_t& state) override;
    bool parseVPOTLedSate(const MidiMessage* msg, uint8_t& strip, uint8_t& value) override;
    bool isButtonPressed(const MidiMessage* msg) override;

private:
    static IHUI::HUI_MSG_TYPE classifyControlChange(uint8_t controller, uint8_t value, uint32_t zone);
    static IHUI::HUI_MSG_TYPE classifySwitch(uint8_t value, uint32_t zone);
    static IHUI::HUI_MSG_TYPE classifyLED(uint8_t value, uint32_t zone);
    static IHUI::HUI_MSG_TYPE classifySysex(const MidiMessage& msg);
};

}  // namespace Qiv
