/*
 * Sorts a DAW's messages into cached state and turns that state back into controller messages.
 * parseMsg lets the base class go first, then routes three-byte messages by type and sysex by
 * protocol. Both pushHUIMsg overloads store under cacheLock and forward after releasing it. Values
 * and ring messages are kept by strip, Mackie Control characters by display position. getCache
 * holds the lock for the whole rebuild, so no event can change the cache halfway through.
 */
#include "midi/QivHUIClient.h"

#include <algorithm>
#include <utility>

#include "core/LoggerFactoryQiv.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/ICExtParser.h"
#include "midi/IHUIUpdater.h"
#include "midi/IQivHUIDevice.h"
#include "midi/QivHUIHelper.h"

namespace Qiv {

namespace {

constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t MC_LCD = 0x12;
// Both lines of the Mackie Control display.
constexpr std::size_t MC_DISPLAY_BLANK = 111;
constexpr std::size_t HUI_NAME_WIDTH = 4;
// Smallest HUI name message taken: the strip is byte 7 and the four name cells are bytes 8 to 11.
constexpr std::size_t HUI_LCD_SIZE = 12;
// Seven bytes up to and including the position, at least one character, and the closing F7.
constexpr std::size_t MC_LCD_MIN_SIZE = 9;

void logMidi(ILoggerLevel::Level level, const std::string& text) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, level, text);
}

}  // namespace

// LED and ring events return false even after they are recorded, so a caller cannot read false as
// "nothing happened".
bool QivHUIClient::parseMsg(uint32_t bankStart, MidiMessage* msg, IHUI::HUI_MSG_TYPE type, IQivHUIDevice* device,
                            IHUIUpdater* updater) {
    if (device == nullptr || updater == nullptr || msg == nullptr) return false;
    // A message the base class handles ends here and reaches none of the cases below.
    if (QivHUIMsgProcessor::parseMsg(bankStart, msg, type, device, updater)) return true;
    const MidiMessage& m = *msg;
    ICExtParser* parser = device->getParser();
    const bool mackie = device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL;

    if (m.size() == 3) {
        switch (type) {
            case IHUI::PING_SERVER: return true;
            // HUI names the zone in one message and the LED in the next, so the zone has to be
            // remembered between calls.
            case IHUI::HUI_ZONE: device->currentZone = m[2]; return true;
            case IHUI::SOLO_LED:
            case IHUI::MUTE_LED:
            case IHUI::ENCODER_PUSH_LED:
            case IHUI::ENCODER_LED_2:
            case IHUI::RECORD_LED:
            case IHUI::SELECT_LED:
            case IHUI::INSERT_LED: {
                uint8_t index = 0;
                uint8_t state = 0;
                if (parser->parseLEDNotification(msg, index, state)) {
                    // The strip comes from the stored zone. With bankStart 16, stripOffset 8 and
                    // zone 2 the global index is 26.
                    pushHUIMsg(updater, bankStart + device->stripOffset + device->currentZone, state, type);
                }
                return false;
            }
            case IHUI::ENCODER_LED: {
                uint8_t strip = 0;
                uint8_t value = 0;
                if (!parser->parseVPOTLedSate(msg, strip, value)) return false;
                // stripOffset / 8 turns the device's first strip into its pair number: offset 16
                // is pair 2.
                if (mackie) {
                    // The ring byte carries its mode as well: kept as sent.
                    pushHUIMsg(updater, IHUI::ENCODER_LED, strip, m, device->stripOffset / 8);
                } else {
                    // The DAW's byte is already a ring value: the replay sends it as it came.
                    {
                        // The block ends the lock before pushHUIMsg below, which takes cacheLock
                        // again. A std::mutex is not recursive, so holding it across that call
                        // would hang the thread.
                        std::lock_guard<std::mutex> lock(cacheLock);
                        rawMessages[IHUI::ENCODER_LED][strip] = m;
                    }
                    pushHUIMsg(updater, bankStart + device->stripOffset + strip, value, IHUI::ENCODER_LED);
                }
                return false;
            }
            default: return false;
        }
    }

    // Display text is recorded in cache mode only; otherwise the false result leaves the sysex to
    // the caller.
    if (!cacheMode || !parser->isSysex(m)) return false;
    if (!mackie) {
        if (m.size() >= HUI_LCD_SIZE && m[4] == 0x05 && m[5] == 0x00 && m[6] == 0x10) {
            processHUILCDMsg(m);
            return true;
        }
        return false;
    }
    // The size test comes first because bytes 4 and 5 are read after it.
    if (m.size() > 5 && m[4] == device->getMCType() && m[5] == MC_LCD) {
        logMidi(ILoggerLevel::INFO_LEVEL, "Processing MC LCD message");
        processMCLCDMsg(m);
        return true;
    }
    return false;
}

// The cache is keyed by the strip the helper derives from the updater's global index, while the
// engine gets the index unchanged.
void QivHUIClient::pushHUIMsg(IHUIUpdater* updater, uint32_t index, uint16_t value, IHUI::HUI_MSG_TYPE type) {
    const uint32_t first = updater != nullptr ? updater->getGlobalIndex() : 0;
    const uint32_t strip = QivHUIHelper::getChannelFromHUIIndex(first, index);
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL,
                   "Setting CACHE operation: " << QivHUIHelper::getOperationName(type) << ", index: " << index
                                               << ", value: " << value);
        values[type][strip] = value;
    }
    // Runs after the lock is released, so the updater may call back into getValue without a
    // deadlock.
    if (!cacheMode && updater != nullptr) updater->pushHUIMsg(index, value, type, false);
}

void QivHUIClient::pushHUIMsg(IHUIUpdater* updater, IHUI::HUI_MSG_TYPE type, uint32_t strip, MidiMessage msg,
                              uint32_t target) {
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL,
                   "Setting RECORD operation: " << QivHUIHelper::getOperationName(type) << ", index: " << strip);
        rawMessages[type][strip] = msg;
    }
    if (!cacheMode && updater != nullptr) {
        updater->pushHUIDirectMsg(msg, static_cast<unsigned short>(target), false);
    }
}

// Takes a global index and keeps its low three bits: 26 & 7 is strip 2. A strip with no record
// gives 0, the same as a recorded zero. The lookups use find, so reading adds no entries.
uint16_t QivHUIClient::getValue(IHUI::HUI_MSG_TYPE type, uint32_t index) {
    std::lock_guard<std::mutex> lock(cacheLock);
    const auto byType = values.find(type);
    if (byType != values.end()) {
        const auto found = byType->second.find(index & 7);
        if (found != byType->second.end()) return static_cast<uint16_t>(found->second);
    }
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL,
               "Cache value doesn't exist, operation: " << static_cast<int>(type) << ", channelId: " << index);
    return 0;
}

void QivHUIClient::setCacheMode(bool on) { cacheMode = on; }

void QivHUIClient::processHUILCDMsg(const MidiMessage& m) {
    logMidi(ILoggerLevel::INFO_LEVEL, "Processing HUI LCD message");
    if (!cacheMode) return;
    // Byte 7 exists because parseMsg checked HUI_LCD_SIZE before the call.
    const uint32_t strip = m[7];
    if (strip >= IQivHUIDevice::STRIPS) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "Sysex MSG received for: " << strip << " INDEX TOO HIGH!");
        return;
    }
    // A shorter name ends with the F7 inside the four cells.
    std::string name;
    for (std::size_t i = 8; i < 8 + HUI_NAME_WIDTH && i < m.size() && m[i] != SYSEX_END; ++i) {
        name.push_back(static_cast<char>(m[i]));
    }
    // Pads a short name with blanks, so a two-letter name also overwrites the last two cells of a
    // longer one when it is replayed.
    name.resize(HUI_NAME_WIDTH, ' ');
    std::lock_guard<std::mutex> lock(cacheLock);
    stripNames[strip] = name;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::DEBUG_LEVEL,
               "MIDI/HUI Channel: " << strip << ", name: " << name);
}

// Consecutive characters fill consecutive positions: text "abc" at position 56 sets 56, 57 and 58.
// Cells outside the message keep what they had, so partial updates add up to the full display.
void QivHUIClient::processMCLCDMsg(const MidiMessage& m) {
    if (m.size() < MC_LCD_MIN_SIZE) return;
    uint8_t position = m[6];
    std::lock_guard<std::mutex> lock(cacheLock);
    for (std::size_t i = 7; i < m.size() && m[i] != SYSEX_END; ++i) {
        lcdChars[position] = m[i];
        ++position;
    }
}

// The caller must hold cacheLock; getCache does. Taking it here as well would deadlock.
void QivHUIClient::appendDisplay(MidiMessageList& out, IQivHUIDevice& device) {
    ICExtMessageFactory* factory = device.getMessageFactory();
    if (device.getProtocol() != ICExt::PROTO_MACKIE_CONTROL) {
        for (const auto& [strip, name] : stripNames) {
            MidiMessage msg;
            factory->createChannelInfo(msg, static_cast<uint8_t>(strip), name.c_str(),
                                       static_cast<uint8_t>(std::min(name.size(), HUI_NAME_WIDTH)));
            out.push_back(std::move(msg));
            factory->createVUMode(static_cast<uint8_t>(strip), out);
        }
        return;
    }
    // With nothing recorded, the controller still gets a message, so text left on its display is
    // overwritten.
    if (lcdChars.empty()) {
        MidiMessage blank;
        factory->createSysexHDR(blank);
        blank.push_back(MC_LCD);
        blank.push_back(0x00);
        blank.insert(blank.end(), MC_DISPLAY_BLANK, 0x00);
        blank.push_back(SYSEX_END);
        out.push_back(std::move(blank));
        return;
    }
    // One message per run of consecutive positions.
    MidiMessage run;
    // Must not be -1: position 0 would then equal previous + 1, and the first run would start
    // without a header.
    int previous = -2;
    for (const auto& [position, character] : lcdChars) {
        // A gap closes the open run and starts another. Positions 0, 1 and 56 give two messages,
        // one from 0 with two characters and one from 56 with one. This relies on the map handing
        // out positions in ascending order.
        if (position != previous + 1) {
            if (!run.empty()) {
                run.push_back(SYSEX_END);
                out.push_back(std::move(run));
                // A moved-from vector has unspecified contents, so it is cleared before the next
                // header goes in.
                run.clear();
            }
            factory->createSysexHDR(run);
            run.push_back(MC_LCD);
            run.push_back(position);
        }
        run.push_back(character);
        previous = position;
    }
    // The last run is still open here, and there is one because lcdChars was not empty.
    run.push_back(SYSEX_END);
    out.push_back(std::move(run));
}

// Appends to out and leaves earlier entries in place.
void QivHUIClient::getCache(MidiMessageList& out, IQivHUIDevice* device) {
    if (device == nullptr) return;
    ICExtMessageFactory* factory = device->getMessageFactory();
    const bool mackie = device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL;
    std::lock_guard<std::mutex> lock(cacheLock);
    appendDisplay(out, *device);
    for (uint8_t strip = 0; strip < IQivHUIDevice::STRIPS; ++strip) {
        // Fader positions come from the device object, not from the values map.
        factory->createFaderStateFromValue(strip, device->faderValue[strip], out);
    }
    // operator[] adds a zero for a strip with no record, so its LEDs are sent as off. Since that
    // can change the map, the lambda may run only under cacheLock.
    auto value = [this](IHUI::HUI_MSG_TYPE type, uint8_t strip) {
        return static_cast<uint8_t>(values[type][strip] & 0xFF);
    };
    for (uint8_t strip = 0; strip < IQivHUIDevice::STRIPS; ++strip) {
        factory->createSoloState(strip, value(IHUI::SOLO_LED, strip), out);
        factory->createMuteState(strip, value(IHUI::MUTE_LED, strip), out);
        factory->createSelectState(strip, value(IHUI::SELECT_LED, strip), out);
        factory->createRecordState(strip, value(IHUI::RECORD_LED, strip), out);
        const auto& rings = rawMessages[IHUI::ENCODER_LED];
        const auto ring = rings.find(strip);
        // A recorded ring is replayed byte for byte; a strip without one gets an explicit zero, so
        // no old ring stays lit.
        if (ring != rings.end()) {
            out.push_back(ring->second);
        } else {
            factory->createVPOTLedState(strip, 0, out);
        }
        if (!mackie) factory->createVPOTLed2State(strip, value(IHUI::ENCODER_LED_2, strip), out);
    }
}

}  // namespace Qiv
