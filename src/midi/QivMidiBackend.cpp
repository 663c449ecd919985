/*
 * Keeps the one MIDI backend the process shares in a mutex-guarded slot, which get() fills when
 * empty, existing() only reads and install() overwrites.
 */
#include "midi/QivMidiBackend.h"

#include <mutex>
#include <utility>

#include "midi/RtMidiBackend.h"

namespace Qiv {

namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<IMidiBackend>& slot() {
    static std::shared_ptr<IMidiBackend> backend;
    return backend;
}

}  // namespace

std::shared_ptr<IMidiBackend> QivMidiBackend::get() {
    std::lock_guard<std::mutex> lock(slotMutex());
    // Built while the lock is held, so two threads asking first can't each build one.
    if (!slot()) slot() = std::make_shared<RtMidiBackend>(RtMidiBackend::configuredApi());
    return slot();
}

std::shared_ptr<IMidiBackend> QivMidiBackend::existing() {
    std::lock_guard<std::mutex> lock(slotMutex());
    return slot();
}

void QivMidiBackend::install(std::shared_ptr<IMidiBackend> backend) {
    std::lock_guard<std::mutex> lock(slotMutex());
    slot() = std::move(backend);
}

}  // namespace Qiv
