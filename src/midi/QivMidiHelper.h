#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Qiv {

// Questions about the MIDI ports the system lists right now. Every question
// lists the ports afresh through the process's MIDI backend; nothing is kept.
class QivMidiHelper {
public:
    // Port names in the system's order; stripIndex drops a trailing number.
    static std::vector<std::string> getPortsIn(bool stripIndex, bool logPorts);
    static std::vector<std::string> getPortsOut(bool stripIndex, bool logPorts);
    // "Port 2" gives "Port"; a name whose last word is no number stays whole.
    static std::string stripIndexFromPort(const std::string& name);

    // A port of exactly this name (case and all) is listed.
    static bool midiInExists(const std::string& name);
    static bool midiOutExists(const std::string& name);
    // Each entry becomes the name of the listed port it stands for
    // (choosePort); entries that stand for none are dropped.
    static void refreshPortInNames(std::map<uint32_t, std::string>& ports);
    static void refreshPortOutNames(std::map<uint32_t, std::string>& ports);
    // The same against ports the caller has just listed.
    static void resolvePortNames(std::map<uint32_t, std::string>& ports, const std::vector<std::string>& listed,
                                 const std::string& direction);

    // The listed port a configured name stands for: the port of exactly that
    // name, else the only port whose name contains it. An empty name, or one
    // that is part of several names, chooses nothing and says so in the MIDI
    // log: "X 1" must never open "X 10", nor two pairs one port.
    static std::optional<std::string> choosePort(const std::string& name, const std::vector<std::string>& listed,
                                                 const std::string& direction);
    static std::optional<std::string> choosePortIn(const std::string& name);
    static std::optional<std::string> choosePortOut(const std::string& name);

    static std::string getVirtualPortInPrefix();
    static std::string getVirtualPortOutPrefix();
    static int getMaxVirtualPortIndex();
    static bool isZorvVirtualInPort(const std::string& name);
    static bool isZorvVirtualOutPort(const std::string& name);

private:
    static std::vector<std::string> getPorts(bool input, bool stripIndex, bool logPorts);
};

}  // namespace Qiv
