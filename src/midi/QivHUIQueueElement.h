#pragma once

#include <cstdint>
#include <utility>

#include "midi/ICExt.h"
#include "midi/IHUI.h"

namespace Qiv {

// One surface event for the engine's surface queue, or a block of MIDI bytes
// to hand unchanged to one device of a port pair (mediation).
class QivHUIQueueElement {
public:
    // A surface event; value 0xFFFF when the producer has none.
    QivHUIQueueElement(IHUI::HUI_MSG_TYPE operation, unsigned indexHUI, uint16_t value, uint16_t previousValue,
                       bool forwardDirectly)
        : operation(operation),
          indexHUI(indexHUI),
          value(value),
          previousValue(previousValue),
          forwardDirectly(forwardDirectly) {}
    // Bytes for the DAW device (toDAW) or the controller device of pair devID.
    QivHUIQueueElement(MidiMessage bytes, bool toDAW, uint32_t devID)
        : mediation(true), mediationMsgs(std::move(bytes)), mediationToDAW(toDAW), mediationDevID(devID) {}
    virtual ~QivHUIQueueElement() = default;

    IHUI::HUI_MSG_TYPE getOperation() const { return operation; }
    unsigned getIndexHUI() const { return indexHUI; }
    uint16_t getValue() const { return value; }
    uint16_t getPreviousValue() const { return previousValue; }
    void setPreviousValue(uint16_t v) { previousValue = v; }
    bool getForwardDirectly() const { return forwardDirectly; }
    void setForwardDirectly(bool v) { forwardDirectly = v; }
    bool isMediation() const { return mediation; }
    bool isMediationToDAW() const { return mediationToDAW; }
    uint32_t getMediationDevID() const { return mediationDevID; }
    MidiMessage getMediationMsgs() const { return mediationMsgs; }

private:
    IHUI::HUI_MSG_TYPE operation{IHUI::UNKNOWN_OPERATION};
    unsigned indexHUI{0};
    uint16_t value{0xFFFF};
    uint16_t previousValue{0};
    bool forwardDirectly{false};
    bool mediation{false};
    MidiMessage mediationMsgs;
    bool mediationToDAW{false};
    uint32_t mediationDevID{0};
};

}  // namespace Qiv
