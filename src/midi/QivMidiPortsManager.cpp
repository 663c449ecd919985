/*
 * Remembers when each MIDI port was first seen and calls a port ready only once it has been known
 * for longer than READY_DELAY. refresh() enters new names with the current time; isInPortReady and
 * isOutPortReady read those entries and list nothing themselves. A port therefore can't become
 * ready until a refresh has seen it and the delay has passed. Inputs and outputs are cached
 * separately.
 */
#include "midi/QivMidiPortsManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/QivMidiBackend.h"
#include "midi/QivMidiHelper.h"

namespace Qiv {

QivMidiPortsManager::QivMidiPortsManager(MidiClock clock) : clock(std::move(clock)) {}

QivMidiPortsManager::~QivMidiPortsManager() = default;

void QivMidiPortsManager::refresh() {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "refresh", ILoggerLevel::TRACE_LEVEL);
    // Both lists are fetched before either cache is touched, so an exception from the backend
    // leaves the caches as they were.
    const auto backend = QivMidiBackend::get();
    std::vector<std::string> ins;
    std::vector<std::string> outs;
    {
        ScopeLogger listing(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Getting MIDI IN object to enumrate",
                            ILoggerLevel::TRACE_LEVEL);
        ins = backend->getInputPortNames();
    }
    {
        ScopeLogger listing(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Getting MIDI OUT object to enumrate",
                            ILoggerLevel::TRACE_LEVEL);
        outs = backend->getOutputPortNames();
    }
    refresh(ins, outs);
}

void QivMidiPortsManager::refresh(const std::vector<std::string>& ins, const std::vector<std::string>& outs) {
    if (ins.empty()) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "No ports available! Midi mapping won't work.");
        // Forgetting the names makes ports that come back wait out the delay again. This happens
        // only when a direction lists nothing at all; a name absent from a list that isn't empty
        // keeps its entry and its time.
        inputs.clear();
    }
    if (outs.empty()) {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "No ports available! Midi mapping won't work.");
        outputs.clear();
    }
    // Read once, so all ports entered by this refresh share one time.
    const auto now = readClock(clock);
    auto enter = [&](Cache& cache, const std::vector<std::string>& names, const char* direction) {
        for (const auto& name : names) {
            // A known name keeps its first time. Stamping it anew would restart the wait, and a
            // port refreshed more often than the delay would never be ready.
            if (cache.count(name) != 0) {
                QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL,
                           "Port: " << name << " already exist in cache (" << direction << ").");
                continue;
            }
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL,
                       "Port: " << name << " CREATED in cache (" << direction << ").");
            cache.emplace(name, now);
        }
    };
    enter(inputs, ins, "IN");
    enter(outputs, outs, "OUT");
}

bool QivMidiPortsManager::isInPortReady(std::string name) { return isReady(inputs, name, "IN"); }

bool QivMidiPortsManager::isOutPortReady(std::string name) { return isReady(outputs, name, "OUT"); }

bool QivMidiPortsManager::isReady(const Cache& cache, const std::string& name, const char* direction) {
    std::vector<std::string> cached;
    cached.reserve(cache.size());
    for (const auto& entry : cache) cached.push_back(entry.first);

    // choosePort returns nothing for an absent name as well as an ambiguous one. This tells them
    // apart, so that each case is logged once.
    const bool containedSomewhere =
        !name.empty() && std::any_of(cached.begin(), cached.end(),
                                     [&](const std::string& port) { return port.find(name) != std::string::npos; });
    const auto port = QivMidiHelper::choosePort(name, cached, direction);
    if (!port) {
        // Empty and ambiguous names have been logged by choosePort.
        if (!containedSomewhere && !name.empty()) {
            QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "Port not found in cache: " << name);
        }
        return false;
    }
    // at() can't throw, because the chosen name is one of this cache's keys. The comparison is
    // strict: a port entered at time t is still not ready at exactly t + READY_DELAY.
    if (cache.at(*port) + READY_DELAY < readClock(clock)) return true;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "Port found but not ready yet: " << name);
    return false;
}

}  // namespace Qiv
