/*
 * Gives the MIDI tests a readable byte notation and a device that needs no ports. The hex()
 * overloads turn text into a message, and a message or message list back into text, so a test can
 * state and compare traffic as strings. TestDevice pairs a message factory with the matching
 * parser for its protocol, and classify() sends hex text through that parser with the device as
 * context. clearSurfaceSettings() resets configuration values that outlive a single test.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/HUIMessageFactory.h"
#include "midi/ICExtParser.h"
#include "midi/IQivHUIDevice.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIParser.h"
#include "midi/QivMCParser.h"
#include "support/ScratchRoot.h"

namespace QivTest {

// "B0 0C 1B" to bytes.
inline Qiv::MidiMessage hex(const std::string& text) {
    // Tokens are split at whitespace and read in base 16. std::stoul throws on a token it can't
    // convert, and the cast keeps just the low eight bits of a larger number.
    Qiv::MidiMessage bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

inline std::string hex(const Qiv::MidiMessage& bytes) {
    std::string text;
    // Two digits and the terminator need three of the four chars.
    char cell[4];
    for (unsigned char b : bytes) {
        std::snprintf(cell, sizeof(cell), "%02X", b);
        if (!text.empty()) text += ' ';
        text += cell;
    }
    return text;
}

// Messages joined with " | ".
inline std::string hex(const Qiv::MidiMessageList& list) {
    std::string text;
    for (const auto& msg : list) {
        if (!text.empty()) text += " | ";
        text += hex(msg);
    }
    return text;
}

// A port pair without ports: the protocol objects a real device creates, and
// the fields the parsers and clear sets use.
class TestDevice : public Qiv::IQivHUIDevice {
public:
    // A protocol other than Mackie Control is stored as HUI, so the factory and parser fit what
    // getProtocol() answers. In the body the parameter hides the member, hence this->protocol,
    // which reads the normalised value.
    explicit TestDevice(Qiv::ICExt::ICExtProtocol protocol, std::string portOut = "test out")
        : protocol(protocol == Qiv::ICExt::PROTO_MACKIE_CONTROL ? protocol : Qiv::ICExt::PROTO_HUI) {
        portOutName = std::move(portOut);
        if (this->protocol == Qiv::ICExt::PROTO_MACKIE_CONTROL) {
            factory = std::make_unique<Qiv::MCMessageFactory>(Qiv::MCMessageFactory::MODEL_MAIN_UNIT);
            parser = std::make_unique<Qiv::QivMCParser>();
        } else {
            factory = std::make_unique<Qiv::HUIMessageFactory>();
            parser = std::make_unique<Qiv::QivHUIParser>();
        }
    }

    uint8_t getMCType() override { return Qiv::MCMessageFactory::MODEL_MAIN_UNIT; }
    void setMCConnectionData(const Qiv::MidiMessage& s, const Qiv::MidiMessage& c) override {
        serial = s;
        challenge = c;
    }
    bool isFaderTouched(uint8_t) override { return false; }
    // The pointers handed out by getParser() and getMessageFactory() stay owned by the device and
    // end with it.
    Qiv::ICExtParser* getParser() override { return parser.get(); }
    Qiv::ICExtMessageFactory* getMessageFactory() override { return factory.get(); }
    Qiv::ICExt::ICExtProtocol getProtocol() override { return protocol; }
    Qiv::MidiMessage getMCChallenge() override { return challenge; }
    Qiv::MidiMessage getMCSerial() override { return serial; }
    void trafficIncrement(uint64_t n) override { traffic += n; }
    uint64_t getTrafficCount() override { return traffic; }

    Qiv::IHUI::HUI_MSG_TYPE classify(const std::string& bytes, bool fromDaw = false) {
        const Qiv::MidiMessage msg = hex(bytes);
        return parser->getMsgType(&msg, this, fromDaw);
    }

    Qiv::ICExt::ICExtProtocol protocol;
    std::unique_ptr<Qiv::ICExtMessageFactory> factory;
    std::unique_ptr<Qiv::ICExtParser> parser;
    Qiv::MidiMessage serial;
    Qiv::MidiMessage challenge;
    uint64_t traffic{0};
};

// The surface settings of the user configuration, cleared. The configuration
// reader lives for the whole process, so every test of this program shares one
// temporary install root.
inline void clearSurfaceSettings() {
    // Fetched first, so that the scratch root is there before the process-wide reader is asked
    // for.
    ScratchRoot::get();
    using P = Qiv::ConfigReader::XML_PATHS;
    auto* config = Qiv::ConfigReader::GetInstance();
    for (const auto* key : {&P::HUI_SERVER_TOGGLE_MIDI, &P::HUI_SERVER_TOGGLE_FUNC, &P::HUI_SERVER_MIDI_LEARN}) {
        config->setStringValue(*key, "", Qiv::ConfigReader::USER_VAULT);
    }
}

}  // namespace QivTest
