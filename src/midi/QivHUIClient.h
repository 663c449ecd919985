#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "midi/IHUIStateKeeper.h"
#include "midi/QivHUIMsgProcessor.h"

namespace Qiv {

// What a DAW draws on the surface of one port pair: LEDs, V-pot rings, fader
// positions, HUI strip names and Mackie Control display characters. Written
// on the DAW port's input thread, read by the engine. While cache mode is off
// every recorded event also goes to the engine; while it is on, events are
// only recorded, and getCache rebuilds the whole surface for the controller.
class QivHUIClient : public QivHUIMsgProcessor, public IHUIStateKeeper {
public:
    QivHUIClient() = default;
    ~QivHUIClient() override = default;

    // True when the message was consumed.
    bool parseMsg(uint32_t bankStart, MidiMessage* msg, IHUI::HUI_MSG_TYPE type, IQivHUIDevice* device,
                  IHUIUpdater* updater) override;
    // Records one value, then forwards it unless in cache mode.
    void pushHUIMsg(IHUIUpdater* updater, uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type) override;
    // Records one raw message of a strip, then forwards it to the controller
    // of pair `target` unless in cache mode.
    virtual void pushHUIMsg(IHUIUpdater* updater, IHUI::HUI_MSG_TYPE type, uint32_t strip, MidiMessage msg,
                            uint32_t target);
    uint16_t getValue(IHUI::HUI_MSG_TYPE type, uint32_t index) override;

    // Appends the recorded surface as messages in the device's protocol:
    // display, faders, then per strip its LEDs and ring.
    void getCache(MidiMessageList& out, IQivHUIDevice* device);
    void setCacheMode(bool on);

private:
    void processHUILCDMsg(const MidiMessage& msg);
    void processMCLCDMsg(const MidiMessage& msg);
    void appendDisplay(MidiMessageList& out, IQivHUIDevice& device);

    std::mutex cacheLock;
    std::atomic<bool> cacheMode{false};
    std::map<uint32_t, std::string> stripNames;
    std::map<uint8_t, uint8_t> lcdChars;
    std::map<IHUI::HUI_MSG_TYPE, std::map<uint32_t, uint32_t>> values;
    std::map<IHUI::HUI_MSG_TYPE, std::map<uint32_t, MidiMessage>> rawMessages;
};

}  // namespace Qiv
