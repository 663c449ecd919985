// Port pairs of the engine: one surface device per configured pair, its two
// MIDI ports opened by name and wired to the engine's callbacks.
#include <algorithm>
#include <exception>
#include <memory>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "midi/QivCExtExecutor.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "midi/QivMidiBackend.h"
#include "midi/QivMidiHelper.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// The index of the chosen port in the input list is appended, so inputs opened from one listing
// get different client names.
constexpr const char* DEVICE_IN_CLIENT = "RtMidi Input CLient ID: ";
constexpr const char* DEVICE_IN_PORT = "RtMidi Input";
constexpr const char* DEVICE_OUT_CLIENT = "RtMidi Output Client";
constexpr const char* DEVICE_OUT_PORT = "RtMidi Output";
// Limits how many received messages the backend may hold for one input.
constexpr unsigned DEVICE_IN_QUEUE = 500;
constexpr uint32_t STRIPS = 8;

}  // namespace

// Only creates and names the devices, one for each input name; no port is opened until
// initPortConnections. A pair that appears only in the output names or protocols gets no device.
bool QivHUIEngine::initMidiPorts(DeviceMap& devices, PortNames ins, PortNames outs, Protocols protocols,
                                 bool checkTraffic) {
    // The map holds raw pointers, so filling it over existing entries would lose devices that
    // still have open ports. It has to be emptied first.
    if (!devices.empty()) {
        HUI_LOG(ERROR_LEVEL, "Can't create config as ports are active on the map, size: " << devices.size());
        return false;
    }
    try {
        for (const auto& [pair, inName] : ins) {
            const auto protocol = protocols.find(pair);
            // The unique_ptr owns the device while it is being set up, so an exception in one of
            // these steps frees it. A pair without a configured protocol is treated as HUI.
            auto device = std::make_unique<QivHUIDevice>(
                this, protocol == protocols.end() ? ICExt::PROTO_HUI : protocol->second, _Clock);
            device->portInName = inName;
            const auto out = outs.find(pair);
            // A missing output name becomes an empty string; the input side is still set up.
            device->portOutName = out == outs.end() ? std::string() : out->second;
            device->setCheckTraffic(checkTraffic);
            // The cache of what the DAW drew belongs to the device's client part, and
            // activateMediatorModeToDAW reads it later to redraw a surface.
            device->client.setCacheMode(_CachedMode);
            // Set before the ports open: the input callback reads it.
            device->stripOffset = STRIPS * pair;
            // Ownership passes to the map as a raw pointer. Other code refers to the device
            // through this pointer, so it may be deleted only once nothing queued or being sent
            // still uses it.
            devices[pair] = device.release();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("ExceptioN: " << e.what());
    }
    return true;
}

// Compares the names of ports that are really open, not the configured ones, across controllers
// and DAW devices alike. Inputs and outputs are checked separately, because one piece of hardware
// often uses the same name for both. The device being connected is passed as "except" so it can't
// block itself.
bool QivHUIEngine::portTaken(const std::string& name, bool input, const QivHUIDevice* except) {
    for (const DeviceMap* devices : {&_ControllerDevices, &_DawDevices}) {
        for (const auto& entry : *devices) {
            QivHUIDevice* other = entry.second;
            if (other == nullptr || other == except) continue;
            if ((input ? other->getOpenPortInName() : other->getOpenPortOutName()) == name) {
                HUI_LOG(WARNING_LEVEL, "MIDI port " << (input ? "IN" : "OUT") << ": " << name
                                                    << " is open for another port pair already, not opened twice.");
                return true;
            }
        }
    }
    return false;
}

// Replaces both stored lists. Every name lookup works on these lists, so a port plugged in later
// isn't seen until the next call.
void QivHUIEngine::listPorts() {
    const auto backend = QivMidiBackend::get();
    {
        ScopeLogger listing(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Getting MIDI IN object to enumrate",
                            ILoggerLevel::TRACE_LEVEL);
        _ListedIns = backend->getInputPortNames();
    }
    {
        ScopeLogger listing(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Getting MIDI OUT object to enumrate",
                            ILoggerLevel::TRACE_LEVEL);
        _ListedOuts = backend->getOutputPortNames();
    }
}

// For callers that can live with an older listing. initPortConnections calls listPorts directly
// instead, because it needs the ports as they are now.
void QivHUIEngine::listPortsOnce() {
    if (_PortsListed) return;
    _PortsListed = true;
    listPorts();
}

// Wants the exact name, unlike connectDevice, where choosePort also accepts a single port whose
// name contains the configured one.
bool QivHUIEngine::listedIn(const std::string& name) const {
    return std::find(_ListedIns.begin(), _ListedIns.end(), name) != _ListedIns.end();
}

bool QivHUIEngine::listedOut(const std::string& name) const {
    return std::find(_ListedOuts.begin(), _ListedOuts.end(), name) != _ListedOuts.end();
}

// The callback decides which side the devices belong to, controllers or DAW. False means that the
// system listed no inputs or no outputs; an empty device map is only logged and still returns
// true.
bool QivHUIEngine::initPortConnections(DeviceMap& devices, ReceiveCallback callback) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "initPortConnections",
                      ILoggerLevel::TRACE_LEVEL);
    listPorts();
    // Comes before connectDevice, which asks the ports manager whether a chosen port is ready and
    // so needs it to know the current lists.
    _PortsManager.refresh(_ListedIns, _ListedOuts);
    if (_ListedIns.empty() || _ListedOuts.empty()) {
        HUI_LOG(WARNING_LEVEL, "No ports available! Midi mapping won't work.");
        return false;
    }
    if (devices.empty()) HUI_LOG(INFO_LEVEL, "No configuration active for MIDI ports - HUI won't work.");
    for (const auto& entry : devices) {
        if (entry.second != nullptr) connectDevice(entry.second, callback);
    }
    return true;
}

// Input and output are opened independently, so a device can end up with just one of them. A name
// that matches nothing, isn't ready or is taken leaves that side closed without an error.
void QivHUIEngine::connectDevice(QivHUIDevice* device, ReceiveCallback callback) {
    const auto backend = QivMidiBackend::get();
    HUI_LOG(INFO_LEVEL, "Trying to initialize, portIN: " << device->portInName << ", portOUT: " << device->portOutName);
    if (device->isInitialized()) {
        HUI_LOG(ERROR_LEVEL, "Something is wrong trying to configure ports, which are already configured!");
        return;
    }
    // Both lambdas keep the raw device pointer, so the device has to outlive the ports opened with
    // them.
    auto onError = [device](MidiError::Type type, const std::string& text) { rtMidiErrorCallback(type, text, device); };
    bool opened = false;

    for (const auto& name : _ListedIns) HUI_LOG(INFO_LEVEL, "Checking MIDI port IN: " << name);
    // The exact name, else the one port that contains it; never a port
    // another pair has open.
    const auto in = QivMidiHelper::choosePort(device->portInName, _ListedIns, "IN");
    if (in && _PortsManager.isInPortReady(*in) && !portTaken(*in, true, device)) {
        const auto index = std::find(_ListedIns.begin(), _ListedIns.end(), *in) - _ListedIns.begin();
        MidiPortOptions options;
        options.clientName = DEVICE_IN_CLIENT + std::to_string(index);
        options.portName = DEVICE_IN_PORT;
        options.queueSizeLimit = DEVICE_IN_QUEUE;
        // RtMidi drops sysex, timing and active sensing unless told otherwise. Sysex has to come
        // through, as display text and the Mackie Control connection messages use it.
        options.ignoreSysex = false;
        options.ignoreTime = false;
        options.ignoreSense = false;
        auto input = backend->openInput(
            *in, options,
            [callback, device](double timeStamp, MidiMessage& message) { callback(timeStamp, &message, device); },
            onError);
        if (input) {
            // The name is logged before the move, because afterwards "input" no longer points to
            // the port.
            HUI_LOG(INFO_LEVEL, "Setting MIDI port IN: " << input->getPortName());
            device->setPortIn(std::move(input));
            opened = true;
        }
    }

    for (const auto& name : _ListedOuts) HUI_LOG(INFO_LEVEL, "Checking MIDI OUT port: " << name);
    const auto out = QivMidiHelper::choosePort(device->portOutName, _ListedOuts, "OUT");
    if (out && _PortsManager.isOutPortReady(*out) && !portTaken(*out, false, device)) {
        MidiPortOptions options;
        options.clientName = DEVICE_OUT_CLIENT;
        options.portName = DEVICE_OUT_PORT;
        auto output = backend->openOutput(*out, options, onError);
        if (output) {
            HUI_LOG(INFO_LEVEL, "Setting MIDI port OUT: " << output->getPortName());
            if (!output->isPortOpen()) QIV_LOG_ERROR("PORT ISN'T OPENED - it should be removed!");
            // The port is handed over before the query is queued, so the processing thread finds
            // an output when it takes the message.
            device->setPortOut(std::move(output));
            // The Mackie Control device query; nothing for HUI.
            addMessageToMidiOutQueue(device, QivCExtExecutor::initDeviceConnection(device));
            opened = true;
        }
    }

    // Waits for the delayed send so that the surface has time to finish its connection exchange.
    // If neither port opened there is nothing to draw on, and HUI devices don't take this path.
    if (opened && device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL) scheduleDelayedDeviceInfoSend();
}

void QivHUIEngine::rtMidiErrorCallback(MidiError::Type type, const std::string& text, void* userData) {
    HUI_LOG(ERROR_LEVEL, "Error message received from MIDI engine: " << text << ", errorCode: " << type);
    // Warnings leave the device running; every other error type goes on to the removal mark.
    if (type == MidiError::WARNING || type == MidiError::DEBUG_WARNING) return;
    auto* device = static_cast<QivHUIDevice*>(userData);
    if (device == nullptr) return;
    HUI_LOG(ERROR_LEVEL, "Error considered as fatal, this device will be terminated! DeviceNamePortIn: "
                             << device->portInName << ", DeviceNamePortOut: " << device->portOutName);
    // Marks instead of deleting, because the error arrives from inside the port that the device
    // owns. The processing thread deletes it later.
    if (device->engine != nullptr) device->markedForRemoval = true;
}

// Runs on the backend's thread for input from a controller. The input mark is set before the
// message is handled, so it records the arrival however the message is then treated.
void QivHUIEngine::receiveCallback(double timeStamp, MidiMessage* message, void* userData) {
    (void)timeStamp;
    auto* device = static_cast<QivHUIDevice*>(userData);
    if (device == nullptr || device->engine == nullptr) return;
    device->markInput();
    device->engine->receiveMsg(message, device);
}

// The DAW version leaves out markInput, so traffic from the DAW isn't recorded as surface input.
void QivHUIEngine::receiveCallbackDAW(double timeStamp, MidiMessage* message, void* userData) {
    (void)timeStamp;
    auto* device = static_cast<QivHUIDevice*>(userData);
    if (device == nullptr || device->engine == nullptr) return;
    device->engine->receiveMsgDAW(message, device);
}

}  // namespace Qiv
