/*
 * Turns fader touches, releases and moves into strip events for the updater, with the per-strip
 * values and flags kept in the device. A Mackie Control move is complete in one message, whereas
 * the other protocol sends two halves that are held in the device until both are there. The
 * engine's index is the bank start plus the device's strip offset plus the local strip. A fader
 * message with a bad strip is dropped but still counts as dealt with; other types return false and
 * are left to the caller.
 */
#include "midi/QivHUIMsgProcessor.h"

#include "core/LoggerFactoryQiv.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/ICExtParser.h"
#include "midi/IHUIUpdater.h"
#include "midi/IQivHUIDevice.h"

namespace Qiv {

namespace {

void logZoneError(uint32_t zone) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL, "Currently set zone isn't correct: " << zone);
}

}  // namespace

bool QivHUIMsgProcessor::parseMsg(uint32_t bankStart, MidiMessage* msg, IHUI::HUI_MSG_TYPE type,
                                  IQivHUIDevice* device, IHUIUpdater* updater) {
    // Three bytes are the minimum because m[1] and m[2] are read below without further checks.
    if (device == nullptr || msg == nullptr || msg->size() < 3) return false;
    const MidiMessage& m = *msg;
    switch (type) {
        case IHUI::FADER_TOUCH:
        case IHUI::FADER_RELEASE: {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL, "MIDI , Fader touch.");
            // The strip isn't in the message itself: it is the zone the device holds at this
            // moment, so the zone must have been set before. The range check has to precede the
            // array accesses.
            const uint32_t strip = device->currentZone;
            if (strip >= IQivHUIDevice::STRIPS) {
                logZoneError(strip);
                return true;
            }
            device->faderTouched[strip] = m[2] != 0;
            // A touch carries 0xFFFF, which lies above the 14-bit maximum of 16383 and so can't
            // pass for a position. A release carries the last value stored for the strip.
            const uint16_t value = type == IHUI::FADER_TOUCH ? 0xFFFF : device->faderValue[strip].load();
            pushHUIMsg(updater, bankStart + device->stripOffset + strip, value, type);
            return true;
        }
        case IHUI::FADER_MOVE: {
            ICExtMessageFactory* factory = device->getMessageFactory();
            if (device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL) {
                // Pitch bend: low seven bits first; the parser put the
                // channel into the current zone.
                const uint32_t strip = device->currentZone;
                if (strip >= IQivHUIDevice::STRIPS) {
                    logZoneError(strip);
                    return true;
                }
                // getFaderValue takes the high half first, hence the swapped byte order.
                const uint16_t value = factory->getFaderValue(m[2], m[1]);
                device->faderValue[strip] = value;
                pushHUIMsg(updater, bankStart + device->stripOffset + strip, value, IHUI::FADER_MOVE);
                return true;
            }
            bool isHigh = false;
            uint8_t strip = 0;
            uint8_t byte = 0;
            if (!device->getParser()->parseFaderMove(msg, isHigh, strip, byte) || strip >= IQivHUIDevice::STRIPS) {
                return true;
            }
            // The halves come in either order; a value is complete once both
            // have arrived since the last one.
            if (isHigh) {
                // A repeated half simply overwrites the earlier one, so the newest byte is used
                // when its partner arrives.
                device->faderHigh[strip] = byte;
                device->faderHighSeen[strip] = true;
            } else {
                device->faderLow[strip] = byte;
                device->faderLowSeen[strip] = true;
            }
            if (device->faderHighSeen[strip] && device->faderLowSeen[strip]) {
                // Both flags are cleared so that the next value needs two fresh halves; otherwise
                // a single new half would be joined with a stale one.
                device->faderHighSeen[strip] = false;
                device->faderLowSeen[strip] = false;
                const uint16_t value = factory->getFaderValue(device->faderHigh[strip], device->faderLow[strip]);
                device->faderValue[strip] = value;
                pushHUIMsg(updater, bankStart + device->stripOffset + strip, value, IHUI::FADER_MOVE);
            }
            return true;
        }
        default:
            return false;
    }
}

// Without an updater the event is dropped, but the device's bookkeeping has already been updated
// by then.
void QivHUIMsgProcessor::pushHUIMsg(IHUIUpdater* updater, uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type) {
    if (updater != nullptr) updater->pushHUIMsg(index, value, type, false);
}

}  // namespace Qiv
