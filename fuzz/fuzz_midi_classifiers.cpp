// Feeds arbitrary MIDI messages to the HUI and the Mackie Control classifiers
// and their parse operations, as the MIDI input callbacks do with whatever a
// controller or a DAW sends. Input: one flag byte (bit 0: from a DAW), then
// messages, each preceded by its length (one byte). One device per protocol
// lives through the input, so zone and handshake state carry from message to
// message.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "IQiv/midi/MidiHelper.h"
#include "midi/HUIMessageFactory.h"
#include "midi/IQivHUIDevice.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIParser.h"
#include "midi/QivMCParser.h"

namespace {

using Qiv::IHUI;
using Qiv::MidiMessage;

char installRoot[] = "/tmp/fuzz_midi_XXXXXX";

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

// Toggle keys are set so that key presses are compared with them; learning
// stays off, so nothing is written.
void makeInstallRoot() {
    if (::mkdtemp(installRoot) == nullptr) std::abort();
    std::atexit(removeInstallRoot);
    std::filesystem::create_directories(std::string(installRoot) + "/config");
    std::filesystem::create_directories(std::string(installRoot) + "/logs");
    std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n\t<core>\n"
           "\t\t<hui_server_toggle_midi>6915</hui_server_toggle_midi>\n"
           "\t\t<cext_server_toggle_function>80</cext_server_toggle_function>\n\t</core>\n</qiv-config>\n";
    ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
}

class FuzzDevice : public Qiv::IQivHUIDevice {
public:
    explicit FuzzDevice(Qiv::ICExt::ICExtProtocol protocol) : protocol(protocol) {}

    uint8_t getMCType() override { return Qiv::MCMessageFactory::MODEL_MAIN_UNIT; }
    void setMCConnectionData(const MidiMessage& s, const MidiMessage& c) override {
        serial = s;
        challenge = c;
    }
    bool isFaderTouched(uint8_t) override { return false; }
    Qiv::ICExtParser* getParser() override { return nullptr; }
    Qiv::ICExtMessageFactory* getMessageFactory() override { return nullptr; }
    Qiv::ICExt::ICExtProtocol getProtocol() override { return protocol; }
    MidiMessage getMCChallenge() override { return challenge; }
    MidiMessage getMCSerial() override { return serial; }
    void trafficIncrement(uint64_t n) override { traffic += n; }
    uint64_t getTrafficCount() override { return traffic; }

    Qiv::ICExt::ICExtProtocol protocol;
    MidiMessage serial;
    MidiMessage challenge;
    uint64_t traffic{0};
};

const std::set<int> huiTypes = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21,
                                22, 23, 24, 33, 34, 35, 36, 37, 38, 39, 40, 41, 44, 47, 48, 49, 50, 51, 52, 53, 55, 66};
const std::set<int> mcTypes = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 16, 17, 18, 21,
                               22, 23, 24, 41, 44, 47, 48, 53, 56, 57, 58, 59, 60, 66};

void parseAll(Qiv::ICExtParser& parser, const MidiMessage& msg) {
    bool isHigh = false;
    uint8_t strip = 0;
    uint8_t value = 0;
    uint8_t index = 0;
    uint8_t state = 0;
    if (parser.parseFaderMove(&msg, isHigh, strip, value) && msg.size() >= 3 && strip > 15) __builtin_trap();
    parser.parseEncoderMove(&msg, strip, value);
    parser.parseLEDNotification(&msg, index, state);
    parser.parseVPOTLedSate(&msg, strip, value);
    parser.isButtonPressed(&msg);
    parser.isSysex(msg);
}

void classifyHUI(Qiv::QivHUIParser& parser, FuzzDevice& device, const MidiMessage& msg, bool fromDaw) {
    const IHUI::HUI_MSG_TYPE type = parser.getMsgType(&msg, &device, fromDaw);
    if (huiTypes.count(type) == 0) __builtin_trap();
    // Function-key LEDs come only from their own zone and ports 0-7.
    if (type >= IHUI::BUTTON_LED_1 && type <= IHUI::BUTTON_LED_8 && device.currentZone != 0x1B) __builtin_trap();
    // What the surface input does with a zone select.
    if (type == IHUI::HUI_ZONE) device.currentZone = msg[2];
    parseAll(parser, msg);
}

void classifyMC(Qiv::QivMCParser& parser, FuzzDevice& device, const MidiMessage& msg, bool fromDaw) {
    const uint32_t zoneBefore = device.currentZone;
    const IHUI::HUI_MSG_TYPE type = parser.getMsgType(&msg, &device, fromDaw);
    if (mcTypes.count(type) == 0) __builtin_trap();
    if (device.currentZone != zoneBefore && device.currentZone > 15) __builtin_trap();
    if (type == IHUI::SYSEX_HOST_CONNECTION_QUERY) {
        if (device.serial.size() != 7 || device.challenge.size() != 4) __builtin_trap();
        // The surface input answers at once.
        MidiMessage reply;
        Qiv::MCMessageFactory::createHostConnectionReply(reply, device.getMCType(), device.serial, device.challenge);
        if (reply.size() != 18 || reply.back() != 0xF7) __builtin_trap();
        for (std::size_t i = 13; i < 17; ++i) {
            if (reply[i] >= 0x80) __builtin_trap();
        }
    }
    parseAll(parser, msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeInstallRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool fromDaw = (data[0] & 1) != 0;
    Qiv::QivHUIParser huiParser;
    Qiv::QivMCParser mcParser;
    FuzzDevice hui(Qiv::ICExt::PROTO_HUI);
    FuzzDevice mc(Qiv::ICExt::PROTO_MACKIE_CONTROL);
    size_t pos = 1;
    while (pos < size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        // Exact size, so that any read past the message is caught.
        const MidiMessage msg(data + pos + 1, data + pos + 1 + length);
        pos += 1 + length;
        classifyHUI(huiParser, hui, msg, fromDaw);
        classifyMC(mcParser, mc, msg, fromDaw);
        const std::string text = Qiv::MidiHelper::getMidiMessage(msg, "MIDI", "fuzz");
        if (text.size() != (msg.empty() ? 13 : 6 + 5 * msg.size() + 4)) __builtin_trap();
    }
    return 0;
}
