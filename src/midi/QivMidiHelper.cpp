/*
 * Lists the system's MIDI ports and matches configured names against them. The listing calls all
 * go through getPorts, which turns a backend failure into an empty list, so callers see missing
 * ports and not an exception. Matching is done by choosePort alone, whether for one name or for a
 * whole map of them. It works on a list passed in, so it can also be used on names that were
 * gathered elsewhere.
 */
#include "midi/QivMidiHelper.h"

#include <algorithm>
#include <stdexcept>

#include "core/LoggerFactoryQiv.h"
#include "midi/QivMidiBackend.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

// The blank at the end is part of the prefix that names are tested against.
const std::string VIRTUAL_IN_PREFIX = "Zorv MIDI IN ";
const std::string VIRTUAL_OUT_PREFIX = "Zorv MIDI OUT ";
constexpr int MAX_VIRTUAL_PORT_INDEX = 100;

}  // namespace

// A MidiError is logged and ends here. Since the names are fetched before the loop starts, a
// failed listing returns an empty vector, the same as a system without ports.
std::vector<std::string> QivMidiHelper::getPorts(bool input, bool stripIndex, bool logPorts) {
    const char* direction = input ? "IN" : "OUT";
    std::vector<std::string> names;
    try {
        const auto backend = QivMidiBackend::get();
        const std::vector<std::string> listed = input ? backend->getInputPortNames() : backend->getOutputPortNames();
        if (listed.empty()) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                       "No MIDI ports " << direction << " available.");
        }
        for (const auto& name : listed) {
            if (logPorts) {
                QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::DEBUG_LEVEL,
                           "MIDI port " << direction << ": " << name);
            }
            names.push_back(stripIndex ? stripIndexFromPort(name) : name);
        }
    } catch (const MidiError& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    return names;
}

std::vector<std::string> QivMidiHelper::getPortsIn(bool stripIndex, bool logPorts) {
    return getPorts(true, stripIndex, logPorts);
}

std::vector<std::string> QivMidiHelper::getPortsOut(bool stripIndex, bool logPorts) {
    return getPorts(false, stripIndex, logPorts);
}

std::string QivMidiHelper::stripIndexFromPort(const std::string& name) {
    // Only the last word is tried. A name without a blank has no number to drop and is returned
    // before stoi gets to see it.
    const auto blank = name.rfind(' ');
    if (name.empty() || blank == std::string::npos) return name;
    try {
        // Read as stoi reads: leading blanks, a sign, digits, the rest ignored.
        (void)std::stoi(name.substr(blank + 1));
        return name.substr(0, blank);
    } catch (const std::exception& e) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
                   "Can't strip port value for: " << name << ", ex: " << e.what() << ", retValue: " << 0);
        return name;
    }
}

// Also false when the ports could not be listed.
bool QivMidiHelper::midiInExists(const std::string& name) {
    const auto ports = getPortsIn(false, false);
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

bool QivMidiHelper::midiOutExists(const std::string& name) {
    const auto ports = getPortsOut(false, false);
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

void QivMidiHelper::resolvePortNames(std::map<uint32_t, std::string>& ports, const std::vector<std::string>& listed,
                                     const std::string& direction) {
    // The iterator moves on in one of two ways: ++it after a kept entry, or the return value of
    // erase after a dropped one, since erasing invalidates the iterator. Keys of kept entries
    // don't change. With an empty list every entry is dropped.
    for (auto it = ports.begin(); it != ports.end();) {
        const auto port = choosePort(it->second, listed, direction);
        if (port) {
            it->second = *port;
            ++it;
            continue;
        }
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
                   "PORT: " << it->second << ", doesn't exist, it will be ignored.");
        it = ports.erase(it);
    }
}

void QivMidiHelper::refreshPortInNames(std::map<uint32_t, std::string>& ports) {
    // One listing serves all entries, so they are all matched against the same set of ports.
    resolvePortNames(ports, getPortsIn(false, false), "IN");
}

void QivMidiHelper::refreshPortOutNames(std::map<uint32_t, std::string>& ports) {
    resolvePortNames(ports, getPortsOut(false, false), "OUT");
}

// Tries an exact match before a partial one, so a full name still works when it is also part of a
// longer one. With "Synth A" and "Synth B" listed, "Synth A" gives itself, "Synth" gives nothing
// because two names contain it, and "nth B" gives "Synth B".
std::optional<std::string> QivMidiHelper::choosePort(const std::string& name, const std::vector<std::string>& listed,
                                                     const std::string& direction) {
    // The empty string is found in every name, so without this a lone listed port would be chosen
    // for it.
    if (name.empty()) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "Empty MIDI port " << direction << " name, no port chosen.");
        return std::nullopt;
    }
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) return name;
    std::vector<std::string> containing;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(containing),
                 [&](const std::string& port) { return port.find(name) != std::string::npos; });
    // Returns the full listed name, not the configured part, so the result can be looked up in the
    // list again.
    if (containing.size() == 1) return containing.front();
    if (containing.size() > 1) {
        std::string all;
        for (const auto& port : containing) all += (all.empty() ? "" : ", ") + port;
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "MIDI port " << direction << " name: " << name << " is part of " << containing.size()
                                << " port names (" << all << "), no port chosen.");
    }
    // No listed name contains this one. That is not logged here; reporting it is left to the
    // caller.
    return std::nullopt;
}

std::optional<std::string> QivMidiHelper::choosePortIn(const std::string& name) {
    return choosePort(name, getPortsIn(false, false), "IN");
}

std::optional<std::string> QivMidiHelper::choosePortOut(const std::string& name) {
    return choosePort(name, getPortsOut(false, false), "OUT");
}

std::string QivMidiHelper::getVirtualPortInPrefix() { return VIRTUAL_IN_PREFIX; }

std::string QivMidiHelper::getVirtualPortOutPrefix() { return VIRTUAL_OUT_PREFIX; }

int QivMidiHelper::getMaxVirtualPortIndex() { return MAX_VIRTUAL_PORT_INDEX; }

// Looks at the name only and doesn't ask whether such a port is listed.
bool QivMidiHelper::isZorvVirtualInPort(const std::string& name) {
    return StringHelper::startsWith(name, VIRTUAL_IN_PREFIX);
}

bool QivMidiHelper::isZorvVirtualOutPort(const std::string& name) {
    return StringHelper::startsWith(name, VIRTUAL_OUT_PREFIX);
}

}  // namespace Qiv
