#include "midi/RtMidiBackend.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/LoggerFactoryQiv.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace Qiv {

namespace {

constexpr const char* SEQUENCER_DEVICE = "/dev/snd/seq";

MidiError toMidiError(const RtMidiError& error) {
    return MidiError(error.getMessage(), static_cast<MidiError::Type>(error.getType()));
}

// Errors of the objects that only list ports are logged, never thrown, so that
// the names listed before them are kept. Without a callback RtMidi would throw
// and print to stderr.
void logListingError(RtMidiError::Type type, const std::string& text, void*) {
    const auto level = type <= RtMidiError::DEBUG_WARNING ? ILoggerLevel::WARNING_LEVEL : ILoggerLevel::ERROR_LEVEL;
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, level, "MIDI port listing: " << text);
}

template <typename Port>
std::vector<std::string> listNames(Port& port) {
    port.setErrorCallback(&logListingError, nullptr);
    std::vector<std::string> names;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string name = port.getPortName(i);
        // A port that went away between the count and this read has no name.
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

template <typename Port>
std::optional<unsigned> indexOf(Port& port, const std::string& name) {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (port.getPortName(i) == name) return i;
    }
    return std::nullopt;
}

// Hands RtMidi's errors of one port to the owner's callback. The lock keeps
// the callback from being replaced while it runs on the MIDI thread.
class ErrorRelay {
public:
    explicit ErrorRelay(MidiErrorCallback callback) : callback(std::move(callback)) {}

    static void onError(RtMidiError::Type type, const std::string& text, void* self) {
        auto* relay = static_cast<ErrorRelay*>(self);
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->callback) relay->callback(static_cast<MidiError::Type>(type), text);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        callback = nullptr;
    }

private:
    std::mutex mutex;
    MidiErrorCallback callback;
};

class RtMidiInput : public IMidiInput {
public:
    RtMidiInput(std::string portName, MidiInputCallback onMessage, MidiErrorCallback onError)
        : portName(std::move(portName)), callback(std::move(onMessage)), errors(std::move(onError)) {}

    ~RtMidiInput() override {
        cancelCallback();
        errors.clear();
        // Closing the client ends its thread; no callback can follow.
        port.reset();
    }

    // Creates the client and connects it to the listed port; false when the
    // port is not listed (any more).
    bool open(RtMidi::Api api, const MidiPortOptions& options) {
        port = std::make_unique<RtMidiIn>(api, options.clientName, options.queueSizeLimit);
        port->setErrorCallback(&ErrorRelay::onError, &errors);
        const auto index = indexOf(*port, portName);
        if (!index) return false;
        port->ignoreTypes(options.ignoreSysex, options.ignoreTime, options.ignoreSense);
        port->setCallback(&RtMidiInput::onMessage, this);
        callbackSet = true;
        port->openPort(*index, options.portName);
        return true;
    }

    std::string getPortName() override { return portName; }
    bool isPortOpen() override { return port && port->isPortOpen(); }

    void cancelCallback() override {
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            callback = nullptr;
        }
        if (port && callbackSet) {
            callbackSet = false;
            port->cancelCallback();
        }
    }

    void closePort() override {
        if (port) port->closePort();
    }

private:
    static void onMessage(double timeStamp, std::vector<unsigned char>* message, void* self) {
        auto* input = static_cast<RtMidiInput*>(self);
        if (message == nullptr) return;
        std::lock_guard<std::mutex> lock(input->callbackMutex);
        if (input->callback) input->callback(timeStamp, *message);
    }

    const std::string portName;
    std::mutex callbackMutex;
    MidiInputCallback callback;
    ErrorRelay errors;
    bool callbackSet{false};
    // Declared last: destroyed (client closed) before the callbacks it calls.
    std::unique_ptr<RtMidiIn> port;
};

class RtMidiOutput : public IMidiOutput {
public:
    RtMidiOutput(std::string portName, MidiErrorCallback onError)
        : portName(std::move(portName)), errors(std::move(onError)) {}

    ~RtMidiOutput() override {
        errors.clear();
        port.reset();
    }

    bool open(RtMidi::Api api, const MidiPortOptions& options) {
        port = std::make_unique<RtMidiOut>(api, options.clientName);
        port->setErrorCallback(&ErrorRelay::onError, &errors);
        const auto index = indexOf(*port, portName);
        if (!index) return false;
        port->openPort(*index, options.portName);
        return true;
    }

    std::string getPortName() override { return portName; }
    bool isPortOpen() override { return port && port->isPortOpen(); }

    void sendMessage(const MidiMessage& message) override {
        if (!port || message.empty()) return;
        port->sendMessage(message.data(), message.size());
    }

    void closePort() override {
        if (port) port->closePort();
    }

private:
    const std::string portName;
    ErrorRelay errors;
    std::unique_ptr<RtMidiOut> port;
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

RtMidiBackend::RtMidiBackend(RtMidi::Api api) : api(api) {}

RtMidi::Api RtMidiBackend::chooseApi(const std::string& configured, bool sequencerPresent) {
    const std::string value = lowerCase(configured);
    if (value == "alsa") return RtMidi::LINUX_ALSA;
    if (value == "jack") return RtMidi::UNIX_JACK;
    return sequencerPresent ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

RtMidi::Api RtMidiBackend::configuredApi() {
    std::string configured;
    try {
        configured = ConfigReader::GetInstance()->getStringValue(ConfigReader::XML_PATHS::MIDI_API, false,
                                                                 ConfigReader::USER_VAULT);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    std::error_code ec;
    const bool sequencer = std::filesystem::exists(SEQUENCER_DEVICE, ec);
    const std::string value = lowerCase(configured);
    if (!value.empty() && value != "alsa" && value != "jack") {
        QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL,
                   "Unknown MIDI API in " << ConfigReader::XML_PATHS::MIDI_API << ": " << configured
                                          << ", choosing by the system.");
    }
    const RtMidi::Api api = chooseApi(configured, sequencer);
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
               "MIDI API: " << apiName(api)
                            << (value == "alsa" || value == "jack"
                                    ? " (set in " + ConfigReader::XML_PATHS::MIDI_API + ")"
                                    : std::string(sequencer ? " (ALSA sequencer present)"
                                                            : " (no ALSA sequencer at /dev/snd/seq)")));
    return api;
}

std::string RtMidiBackend::apiName(RtMidi::Api api) {
    switch (api) {
        case RtMidi::LINUX_ALSA: return "ALSA";
        case RtMidi::UNIX_JACK: return "JACK";
        default: return "API " + std::to_string(static_cast<int>(api));
    }
}

std::string RtMidiBackend::getApiName() { return apiName(api); }

std::vector<std::string> RtMidiBackend::getInputPortNames() {
    std::lock_guard<std::mutex> lock(listMutex);
    try {
        if (!inLister) inLister = std::make_unique<RtMidiIn>(api, ENUM_IN_CLIENT, ENUM_IN_QUEUE);
        return listNames(*inLister);
    } catch (const RtMidiError& e) {
        inLister.reset();
        throw toMidiError(e);
    }
}

std::vector<std::string> RtMidiBackend::getOutputPortNames() {
    std::lock_guard<std::mutex> lock(listMutex);
    try {
        if (!outLister) outLister = std::make_unique<RtMidiOut>(api, ENUM_OUT_CLIENT);
        return listNames(*outLister);
    } catch (const RtMidiError& e) {
        outLister.reset();
        throw toMidiError(e);
    }
}

std::unique_ptr<IMidiInput> RtMidiBackend::openInput(const std::string& name, const MidiPortOptions& options,
                                                     MidiInputCallback onMessage, MidiErrorCallback onError) {
    auto input = std::make_unique<RtMidiInput>(name, std::move(onMessage), std::move(onError));
    try {
        if (input->open(api, options)) return input;
    } catch (const RtMidiError& e) {
        throw toMidiError(e);
    }
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "No MIDI port IN listed as: " << name);
    return nullptr;
}

std::unique_ptr<IMidiOutput> RtMidiBackend::openOutput(const std::string& name, const MidiPortOptions& options,
                                                       MidiErrorCallback onError) {
    auto output = std::make_unique<RtMidiOutput>(name, std::move(onError));
    try {
        if (output->open(api, options)) return output;
    } catch (const RtMidiError& e) {
        throw toMidiError(e);
    }
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::WARNING_LEVEL, "No MIDI port OUT listed as: " << name);
    return nullptr;
}

}  // namespace Qiv
