#pragma once

#include <RtMidi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "midi/IMidiBackend.h"
#include "midi/JackCallGate.h"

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
    uint64_t serverLosses() override;
    bool stuckIn(std::thread::id thread, std::chrono::milliseconds age) override;
    void leave(std::thread::id thread) override;
    bool givenUp() override;
    ~RtMidiBackend() override;
    RtMidiBackend(const RtMidiBackend&) = delete;
    RtMidiBackend& operator=(const RtMidiBackend&) = delete;

    // Whether the JACK server a client was made on is still there. Set when
    // the watcher's shutdown notice comes, when a round trip through the
    // watcher fails, or when libjack frees the process's clients in an open.
    struct ServerLife {
        std::atomic<bool> gone{false};
        std::shared_ptr<std::atomic<uint64_t>> losses;
        // Our client on that server (jack_client_t), null once its backend
        // closed it. Used only under the process's JACK client lock.
        void* watcher{nullptr};
    };

    // Client names of the objects that only list ports.
    static constexpr const char* ENUM_IN_CLIENT = "RtMidi Input Client";
    static constexpr const char* ENUM_OUT_CLIENT = "RtMidi Output Client";
    static constexpr unsigned ENUM_IN_QUEUE = 100;

    // Client name of our own JACK client that only watches the server.
    static constexpr const char* WATCH_CLIENT = "qiv server watch";
    // How long after a server was found gone no new client is opened.
    static constexpr std::chrono::milliseconds SETTLE_AFTER_LOSS{1000};
    // How often a call into JACK that may never return is looked for.
    static constexpr std::chrono::milliseconds WATCH_PERIOD{1000};

private:
    // JACK only: true while a server is there to list and open on. Notices
    // a server that has gone, drops the clients made on it and watches the
    // next one once it is up. listMutex held, in a section of the gate.
    bool watchServer(JackCallGate::Section& section);
    void dropServer();
    // Reports, once, a call into JACK that has not returned (JACK only).
    void watchCalls();

    RtMidi::Api api;
    // One client per direction for every listing, made on the first and kept
    // (a new MIDI client per question costs the MIDI system a client
    // registration each time); dropped after an error, so the next listing
    // starts afresh. Any thread may list.
    JackBoundLock listMutex;
    std::unique_ptr<RtMidiIn> inLister;
    std::unique_ptr<RtMidiOut> outLister;
    // The server the listers and every port opened since were made on (null
    // while none is up), and our client that gets its shutdown notice.
    std::shared_ptr<ServerLife> life;
    bool reportedDown{false};
    // When the last server was found gone: no client is opened for a while
    // after, see watchServer.
    std::chrono::steady_clock::time_point droppedAt{};
    const std::shared_ptr<std::atomic<uint64_t>> losses{std::make_shared<std::atomic<uint64_t>>(0)};
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchEnds{false};
    std::thread watch;
};

}  // namespace Qiv
