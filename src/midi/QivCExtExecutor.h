#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/LoggerFactoryQiv.h"
#include "midi/ICExt.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/IQivHUIDevice.h"

namespace Qiv {

// Whole-surface message sets for one device, built with the device's own
// factory so that the same call gives HUI or Mackie Control bytes. Nothing
// here sends; a null device gives an empty result.
class QivCExtExecutor {
public:
    // First message of a freshly opened pair: the Mackie Control device query
    // that starts the handshake; nothing for HUI.
    static MidiMessage initDeviceConnection(IQivHUIDevice* device);
    // Strip names blanked, meters at their lowest.
    static MidiMessageList clearChannelInfo(IQivHUIDevice* device);
    // Mute, solo, select, record LEDs and V-pot rings off.
    static MidiMessageList clearFaderRegion(IQivHUIDevice* device);
    static MidiMessageList clearFaderState(IQivHUIDevice* device);
    static MidiMessageList clearVPOTState(IQivHUIDevice* device);
    // Every button LED outside the strips off.
    static MidiMessageList clearButtonSection(IQivHUIDevice* device);
    static void sendDeviceInfo(IQivHUIDevice* device);

    // The names of the eight strips the device shows, and the meter modes.
    // Context: getFaderSpecialMode() and getChannelName(globalIndex, maxLength).
    template <typename Context>
    static MidiMessageList sendChannelInfo(IQivHUIDevice* device, Context& context, unsigned bankStart);

    static uint8_t nameWidth(IQivHUIDevice& device);

private:
    static constexpr uint8_t STRIPS = 8;
};

template <typename Context>
MidiMessageList QivCExtExecutor::sendChannelInfo(IQivHUIDevice* device, Context& context, unsigned bankStart) {
    MidiMessageList out;
    if (device == nullptr) return out;
    ICExtMessageFactory* factory = device->getMessageFactory();
    const bool trimMode = context.getFaderSpecialMode();
    if (trimMode) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
                   "Special mode detected, additional channel description will be added.");
    }
    const uint8_t width = nameWidth(*device);
    for (uint8_t strip = 0; strip < STRIPS; ++strip) {
        std::string name = context.getChannelName(bankStart + strip + device->stripOffset, width);
        // The strip's fader is in trim mode.
        if (trimMode && !name.empty()) name = "T" + name;
        const auto length = static_cast<uint8_t>(std::min<std::size_t>(name.size(), width));
        MidiMessage msg;
        factory->createChannelInfo(msg, strip, name.c_str(), length);
        out.push_back(std::move(msg));
        factory->createVUMode(strip, out);
    }
    return out;
}

}  // namespace Qiv
