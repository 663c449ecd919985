// Feeds arbitrary text to the scripted controller's readers: the script,
// an answer rule and a record. Each either gives messages no longer than the
// limit or throws its own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "../tools/midi_script/MidiScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto steps = QivMidiScript::parseScript(text);
        double last = 0;
        for (const auto& step : steps) {
            if (step.bytes.size() > QivMidiScript::kMaxMessage || step.ms < last || step.line == 0) std::abort();
            last = step.ms;
        }
    } catch (const QivMidiScript::ScriptError&) {
    }
    try {
        const auto answer = QivMidiScript::parseAnswer(text);
        if (answer.request.empty() || answer.reply.empty()) std::abort();
    } catch (const QivMidiScript::ScriptError&) {
    }
    std::istringstream in(text);
    for (const auto& record : QivMidiScript::parseRecords(in)) {
        const std::string line = QivMidiScript::recordLine(record.ms, record.bytes.data(), record.bytes.size());
        if (line.empty()) std::abort();
    }
    return 0;
}
