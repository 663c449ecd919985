#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/LoggerFactoryQiv.h"

namespace Qiv {

// Text form of MIDI messages for the MIDI log.
class MidiHelper {
public:
    // "label: 0x90 0x00 0x7F text"; the label and its ": " are left out when
    // the label is empty.
    static std::string getMidiMessage(const std::vector<unsigned char>& msg, const std::string& label,
                                      const std::string& text) {
        if (msg.empty()) return "EMPTY Message";
        std::string line;
        if (!label.empty()) line = label + ": ";
        line.reserve(line.size() + msg.size() * 5 + text.size());
        char hex[8];
        for (unsigned char byte : msg) {
            std::snprintf(hex, sizeof(hex), "0x%02X ", byte);
            line += hex;
        }
        line += text;
        return line;
    }

    // One debug line on the MIDI log; an empty message writes nothing.
    static void logMidiMessage(const std::vector<unsigned char>& msg, const std::string& label,
                               const std::string& text) {
        if (msg.empty()) return;
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::DEBUG_LEVEL, getMidiMessage(msg, label, text));
    }
};

}  // namespace Qiv
