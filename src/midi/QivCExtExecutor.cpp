/*
 * Builds the messages that blank a unit's names, meters, LEDs, rings and faders, and the one that
 * opens the Mackie Control handshake. The clear functions take the factory from the device, run it
 * over the strips or button zones, and return a list in sending order for the caller to send. Most
 * of these sets pass through appendLogged, which writes each message to the MIDI log on its way
 * into the result. The factory pointer is borrowed, so the device must outlive the call.
 */
#include "midi/QivCExtExecutor.h"

#include "IQiv/midi/MidiHelper.h"
#include "midi/MCMessageFactory.h"

namespace Qiv {

namespace {

constexpr uint8_t LOWEST_METER = 26;
// HUI zones whose LEDs are buttons outside the strips.
constexpr uint8_t FIRST_BUTTON_ZONE = 0x08;
// Inclusive. Zones 0x08 to 0x1C are 21 zones, and with 8 ports each clearButtonSection makes 168
// LED calls for a HUI unit.
constexpr uint8_t LAST_BUTTON_ZONE = 0x1C;

// Takes over the messages, so the caller's list must not be used afterwards. Each one is logged
// before the move, because a moved-from message may no longer hold its bytes.
void appendLogged(MidiMessageList& out, MidiMessageList&& messages, const std::string& label) {
    for (auto& msg : messages) {
        MidiHelper::logMidiMessage(msg, label, std::string());
        out.push_back(std::move(msg));
    }
}

void logClear(const char* what, IQivHUIDevice& device) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL, what << device.portOutName);
}

}  // namespace

// Clearing and writing names both use this width, so a blank covers the same number of cells as a
// name. The result must stay within the ten bytes of the blank buffer in clearChannelInfo.
uint8_t QivCExtExecutor::nameWidth(IQivHUIDevice& device) {
    return device.getProtocol() == ICExt::PROTO_MACKIE_CONTROL ? 6 : 4;
}

// An empty message means there is nothing to send; QivHUIDevice::sendMessage refuses one.
MidiMessage QivCExtExecutor::initDeviceConnection(IQivHUIDevice* device) {
    MidiMessage msg;
    if (device != nullptr && device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL) {
        MCMessageFactory::createDeviceQuery(msg, device->getMCType());
    }
    return msg;
}

MidiMessageList QivCExtExecutor::clearChannelInfo(IQivHUIDevice* device) {
    MidiMessageList out;
    if (device == nullptr) return out;
    ICExtMessageFactory* factory = device->getMessageFactory();
    // Zero characters over the full width, so no blanks are padded in.
    const char blank[10] = {};
    const uint8_t width = nameWidth(*device);
    for (uint8_t strip = 0; strip < STRIPS; ++strip) {
        MidiMessage upper;
        factory->createChannelInfo(upper, strip, blank, width);
        out.push_back(std::move(upper));
        MidiMessage lower;
        factory->createLowerChannelInfo(lower, strip, blank, width);
        // A factory may leave the lower text empty, and an empty message must not get into the
        // list.
        if (!lower.empty()) out.push_back(std::move(lower));
        // Appends to the list itself, unlike the two text builders above, which fill a single
        // message.
        factory->createVUState(strip, LOWEST_METER, out);
    }
    return out;
}

MidiMessageList QivCExtExecutor::clearFaderRegion(IQivHUIDevice* device) {
    MidiMessageList out;
    if (device == nullptr) return out;
    logClear("Clear fader region for: ", *device);
    ICExtMessageFactory* factory = device->getMessageFactory();
    for (uint8_t strip = 0; strip < STRIPS; ++strip) {
        MidiMessageList stripMessages;
        factory->createMuteState(strip, 0, stripMessages);
        factory->createSoloState(strip, 0, stripMessages);
        factory->createSelectState(strip, 0, stripMessages);
        factory->createRecordState(strip, 0, stripMessages);
        factory->createVPOTLedState(strip, 0, stripMessages);
        appendLogged(out, std::move(stripMessages), "Zorv clear region");
    }
    return out;
}

MidiMessageList QivCExtExecutor::clearFaderState(IQivHUIDevice* device) {
    MidiMessageList out;
    if (device == nullptr) return out;
    logClear("Clear fader state for: ", *device);
    MidiMessageList messages;
    for (uint8_t strip = 0; strip < STRIPS; ++strip) {
        device->getMessageFactory()->createFaderStateFromValue(strip, 0, messages);
    }
    appendLogged(out, std::move(messages), "Zorv clear Fader state");
    return out;
}

MidiMessageList QivCExtExecutor::clearVPOTState(IQivHUIDevice* device) {
    MidiMessageList out;
    if (device == nullptr) return out;
    logClear("Clear VPOT state for: ", *device);
    MidiMessageList messages;
    for (uint8_t strip = 0; strip < STRIPS; ++strip) {
        device->getMessageFactory()->createVPOTLedState(strip, 0, messages);
    }
    appendLogged(out, std::move(messages), "Zorv clear VPOT");
    return out;
}

MidiMessageList QivCExtExecutor::clearButtonSection(IQivHUIDevice* device) {
    MidiMessageList out;
    if (device == nullptr) return out;
    logClear("Clear Buttons state for: ", *device);
    switch (device->getProtocol()) {
        case ICExt::PROTO_HUI: {
            MidiMessageList messages;
            for (uint8_t zone = FIRST_BUTTON_ZONE; zone <= LAST_BUTTON_ZONE; ++zone) {
                // HUI LEDs are switched off one by one, by zone and port.
                for (uint8_t port = 0; port < 8; ++port) {
                    device->getMessageFactory()->createLEDMsg(0, zone, port, messages);
                }
            }
            appendLogged(out, std::move(messages), "Zorv clear VPOT");
            break;
        }
        case ICExt::PROTO_MACKIE_CONTROL: {
            MidiMessage reset;
            // One sysex does the whole job here, so there is no loop. It carries the device's own
            // model byte.
            MCMessageFactory::createResetLEDs(reset, device->getMCType());
            out.push_back(std::move(reset));
            break;
        }
        default:
            break;
    }
    return out;
}

void QivCExtExecutor::sendDeviceInfo(IQivHUIDevice*) {}

}  // namespace Qiv
