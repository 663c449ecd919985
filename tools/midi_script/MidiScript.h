#pragma once

// Scripts of the scripted MIDI controller: one message per line,
// "milliseconds hex-bytes", e.g. "500 b0 0f 00". Also the "REQUEST=REPLY"
// answer rules and the record lines. Header-only so that tests can read
// records with the same rules.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QivMidiScript {

using Bytes = std::vector<uint8_t>;

// Longest message a line may carry (a long sysex fits).
constexpr std::size_t kMaxMessage = 4096;

struct Step {
    double ms = 0;  // from the start of the script
    Bytes bytes;    // empty: an empty MIDI event (written "-")
    unsigned line = 0;
};

struct Answer {
    Bytes request;
    Bytes reply;
};

class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One byte in hexadecimal: 1 or 2 digits, "0x" allowed.
inline bool parseByte(std::string text, uint8_t& out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    if (text.empty() || text.size() > 2) return false;
    unsigned value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

// Blank-separated bytes; throws with the offending word.
inline Bytes parseBytes(const std::string& text) {
    std::istringstream in(text);
    Bytes bytes;
    for (std::string word; in >> word;) {
        uint8_t b = 0;
        if (!parseByte(word, b)) throw ScriptError("bad byte '" + word + "' (one or two hexadecimal digits)");
        bytes.push_back(b);
        if (bytes.size() > kMaxMessage) throw ScriptError("message longer than " + std::to_string(kMaxMessage) + " bytes");
    }
    return bytes;
}

// A non-negative decimal number of milliseconds, fraction allowed.
inline bool parseMs(const std::string& text, double& out) {
    if (text.empty() || text.size() > 15) return false;
    bool dot = false;
    bool digit = false;
    for (char c : text) {
        if (c == '.' && !dot) dot = true;
        else if (c >= '0' && c <= '9') digit = true;
        else return false;
    }
    if (!digit) return false;
    out = std::stod(text);
    return true;
}

// The steps of a script in time order (lines with equal times keep their
// order). Blank lines and text after '#' are skipped. Throws ScriptError
// naming the line.
inline std::vector<Step> parseScript(std::istream& in) {
    std::vector<Step> steps;
    std::string text;
    for (unsigned number = 1; std::getline(in, text); ++number) {
        if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::istringstream words(text);
        std::string time;
        if (!(words >> time)) continue;
        Step step;
        step.line = number;
        auto fail = [&](const std::string& why) { return ScriptError("line " + std::to_string(number) + ": " + why); };
        if (!parseMs(time, step.ms)) throw fail("bad time '" + time + "' (milliseconds from the start)");
        std::string rest;
        std::getline(words, rest);
        if (rest.find_first_not_of(" \t") == std::string::npos) {
            throw fail("no bytes after the time (write '-' for an empty message)");
        }
        std::istringstream restWords(rest);
        std::string first;
        restWords >> first;
        if (first == "-") {
            std::string more;
            if (restWords >> more) throw fail("'-' (an empty message) takes no bytes");
        } else {
            try {
                step.bytes = parseBytes(rest);
            } catch (const ScriptError& e) {
                throw fail(e.what());
            }
        }
        steps.push_back(std::move(step));
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
    return steps;
}

inline std::vector<Step> parseScript(const std::string& text) {
    std::istringstream in(text);
    return parseScript(in);
}

// "90 00 00=90 00 7f"
inline Answer parseAnswer(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) throw ScriptError("answer '" + text + "' needs REQUEST=REPLY");
    Answer a;
    a.request = parseBytes(text.substr(0, eq));
    a.reply = parseBytes(text.substr(eq + 1));
    if (a.request.empty() || a.reply.empty()) throw ScriptError("answer '" + text + "' needs bytes on both sides");
    return a;
}

inline std::string hexBytes(const uint8_t* data, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", data[i]);
        out += buf;
    }
    return n == 0 ? "-" : out;
}

// One record line: "milliseconds hex-bytes", milliseconds with three decimals.
inline std::string recordLine(double ms, const uint8_t* data, std::size_t n) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", ms);
    return stamp + hexBytes(data, n);
}

struct Record {
    double ms = 0;
    Bytes bytes;
};

// Reads record lines back (times may be negative: before the clock started).
inline std::vector<Record> parseRecords(std::istream& in) {
    std::vector<Record> out;
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        Record r;
        std::string rest;
        if (!(words >> r.ms)) continue;
        std::getline(words, rest);
        if (rest.find('-') == std::string::npos) {
            try {
                r.bytes = parseBytes(rest);
            } catch (const ScriptError&) {
                continue;  // a line still being written
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace QivMidiScript
