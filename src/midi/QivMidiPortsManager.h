#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "midi/MidiClock.h"

namespace Qiv {

// Every MIDI port name the engine has seen listed, with the time it was first
// seen. A port may be opened only once it has been listed for more than 3 s,
// so that a device that has just appeared can settle. Used by the engine's
// runner thread alone; no lock.
class QivMidiPortsManager {
public:
    static constexpr std::chrono::seconds READY_DELAY{3};

    explicit QivMidiPortsManager(MidiClock clock = nullptr);
    virtual ~QivMidiPortsManager();

    // Adds the ports listed now. A side that lists no port at all forgets
    // everything it had. Throws MidiError when the MIDI system cannot be asked.
    void refresh();
    // The same with ports the caller has just listed.
    void refresh(const std::vector<std::string>& ins, const std::vector<std::string>& outs);
    // The cached port that name stands for (QivMidiHelper::choosePort) was
    // first seen more than 3 s ago.
    bool isInPortReady(std::string name);
    bool isOutPortReady(std::string name);

private:
    using Cache = std::map<std::string, std::chrono::steady_clock::time_point>;

    void refreshSide(Cache& cache, bool input);
    bool isReady(const Cache& cache, const std::string& name, const char* direction);

    MidiClock clock;
    Cache inputs;
    Cache outputs;
};

}  // namespace Qiv
