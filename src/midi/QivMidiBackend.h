#pragma once

#include <memory>

#include "midi/IMidiBackend.h"

namespace Qiv {

// The process's MIDI system. Built on first use from the configuration (see
// RtMidiBackend::configuredApi); tests put a fake one in its place.
class QivMidiBackend {
public:
    static std::shared_ptr<IMidiBackend> get();
    // The backend in use, null while none has been built or installed.
    static std::shared_ptr<IMidiBackend> existing();
    // Replaces the backend for every later get(); null goes back to building
    // the configured one on next use.
    static void install(std::shared_ptr<IMidiBackend> backend);
};

}  // namespace Qiv
