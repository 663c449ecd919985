#pragma once

#include <RtMidi.h>

#include <memory>
#include <mutex>
#include <string>

#include "midi/IMidiBackend.h"

namespace Qiv {

// The MIDI system through RtMidi, always with an explicit API: RtMidi's own
// choice tries only the ALSA sequencer and fails where there is none, even
// while a JACK server runs.
class RtMidiBackend : public IMidiBackend {
public:
    explicit RtMidiBackend(RtMidi::Api api);

    // "alsa" or "jack" (any case) forces that API; anything else picks ALSA
    // when the kernel offers a sequencer, JACK otherwise.
    static RtMidi::Api chooseApi(const std::string& configured, bool sequencerPresent);
    // The API chooseApi gives for the configured key and this machine.
    static RtMidi::Api configuredApi();
    static std::string apiName(RtMidi::Api api);

    std::string getApiName() override;
    std::vector<std::string> getInputPortNames() override;
    std::vector<std::string> getOutputPortNames() override;
    std::unique_ptr<IMidiInput> openInput(const std::string& name, const MidiPortOptions& options,
                                          MidiInputCallback onMessage, MidiErrorCallback onError) override;
    std::unique_ptr<IMidiOutput> openOutput(const std::string& name, const MidiPortOptions& options,
                                            MidiErrorCallback onError) override;

    // Client names of the objects that only list ports.
    static constexpr const char* ENUM_IN_CLIENT = "RtMidi Input Client";
    static constexpr const char* ENUM_OUT_CLIENT = "RtMidi Output Client";
    static constexpr unsigned ENUM_IN_QUEUE = 100;

private:
    RtMidi::Api api;
    // One client per direction for every listing, made on the first and kept
    // (a new MIDI client per question costs the MIDI system a client
    // registration each time); dropped after an error, so the next listing
    // starts afresh. Any thread may list.
    std::mutex listMutex;
    std::unique_ptr<RtMidiIn> inLister;
    std::unique_ptr<RtMidiOut> outLister;
};

}  // namespace Qiv
