// Feeds arbitrary MIDI messages to the control-surface engine's input paths,
// as a controller's and a DAW's input callbacks deliver them, on one port
// pair whose ports are open in memory. What the input queues is then worked
// off as the processing thread does: surface events and forwarded messages
// dispatched, toggle keys, mediation, bank moves and device info acted on,
// MIDI output taken. Input: one flag byte (bits 0-1: engine mode, bit 2:
// Mackie Control pair, bit 3: mediator mode, bit 4: DAW active, bit 5: toggle
// keys configured), then messages, each preceded by one byte: bits 0-6 its
// length, bit 7 from the DAW rather than the controller.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "midi/IMidiBackend.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"

namespace {

class OpenInput : public Qiv::IMidiInput {
public:
    std::string getPortName() override { return "in"; }
    bool isPortOpen() override { return true; }
    void cancelCallback() override {}
    void closePort() override {}
};

class OpenOutput : public Qiv::IMidiOutput {
public:
    std::string getPortName() override { return "out"; }
    bool isPortOpen() override { return true; }
    void sendMessage(const Qiv::MidiMessage&) override {}
    void closePort() override {}
};

Qiv::QivHUIDevice* openDevice(Qiv::QivHUIEngine& engine, Qiv::ICExt::ICExtProtocol protocol) {
    auto* device = new Qiv::QivHUIDevice(&engine, protocol);
    device->portInName = "in";
    device->portOutName = "out";
    device->setPortIn(std::make_unique<OpenInput>());
    device->setPortOut(std::make_unique<OpenOutput>());
    return device;
}

}  // namespace

namespace Qiv {

// The engine's state for one input, and the processing thread's work, without its threads.
class QivHUIEngineProbe {
public:
    static void prepare(QivHUIEngine& e, uint8_t flags) {
        {
            std::lock_guard<std::mutex> lock(e._QueueMutex);
            e._Running = true;
            e._HUIQueue.clear();
        }
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        for (DeviceMapRef devices : {&e._ControllerDevices, &e._DawDevices}) {
            for (auto& entry : *devices) delete entry.second;
            devices->clear();
        }
        {
            std::lock_guard<std::mutex> out(e._MidiOutMutex);
            e._MidiOutQueue.clear();
        }
        e._StripStates.clear();
        const auto protocol = (flags & 4) != 0 ? ICExt::PROTO_MACKIE_CONTROL : ICExt::PROTO_HUI;
        e._ControllerDevices[0] = openDevice(e, protocol);
        e._DawDevices[0] = openDevice(e, protocol);
        e._Mode = static_cast<QivHUIEngine::HUI_MODE>(flags & 3);
        e._MediatorMode = (flags & 8) != 0;
        e._DawActive = (flags & 16) != 0;
        e._MediatorToDawActive = false;
        e._BankStart = 0;
        const bool keys = (flags & 32) != 0;
        e._MediatorToggle.ledType = keys ? IHUI::TOGGLE_DAW_BUTTON : IHUI::UNKNOWN_OPERATION;
        e._MediatorToggle.buttonType = keys ? 43 : IHUI::UNKNOWN_OPERATION;
        e._MediatorToggle.key = keys ? 0x0B02 : 0;
        e._FunctionToggle.ledType = keys ? IHUI::TOGGLE_TRIM_BUTTON : IHUI::UNKNOWN_OPERATION;
        e._FunctionToggle.buttonType = keys ? 46 : IHUI::UNKNOWN_OPERATION;
        e._FunctionToggle.key = keys ? 0x0B04 : 0;
    }

    static QivHUIDevice* controller(QivHUIEngine& e) { return e._ControllerDevices[0]; }
    static QivHUIDevice* daw(QivHUIEngine& e) { return e._DawDevices[0]; }

    // One pass of the processing thread, without its timers.
    static void work(QivHUIEngine& e) {
        std::deque<QivHUIQueueElement> events;
        {
            std::lock_guard<std::mutex> lock(e._QueueMutex);
            events.swap(e._HUIQueue);
        }
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        for (auto& element : events) e.dispatchHUIElement(element);
        if (e._MediatorActivationRequested.exchange(false)) {
            e._MediatorToDawActive = true;
            e.activateMediatorModeToDAW();
        }
        if (e._MediatorToggle.toggleRequested.exchange(false) && e._DawActive &&
            e._Mode == QivHUIEngine::HUI_MODE_MEDIATOR) {
            e.toggleMediatorMode();
        }
        e._FunctionToggle.toggleRequested = false;
        // Both requests are taken, whichever is set.
        const bool deviceInfo = e._DeviceInfoRequested.exchange(false);
        const bool bankChanged = e._BankChanged.exchange(false);
        if (deviceInfo || bankChanged) {
            for (const auto& entry : e._ControllerDevices) e.sendDeviceInfo(entry.second, true);
        }
        e._HeartbeatRequested = false;
        e._ClientHeartbeatRequested = false;
        e._ClearButtonsRequested = false;
        std::deque<std::pair<QivHUIDevice*, MidiMessage>> out;
        {
            std::lock_guard<std::mutex> lock(e._MidiOutMutex);
            out.swap(e._MidiOutQueue);
        }
        for (auto& [device, bytes] : out) device->sendMessage(&bytes);
    }

private:
    using DeviceMapRef = QivHUIEngine::DeviceMap*;
};

}  // namespace Qiv

namespace {

char installRoot[] = "/tmp/fuzz_surface_input_XXXXXX";

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

Qiv::QivHUIEngine& engine() {
    static Qiv::QivHUIEngine* instance = [] {
        if (::mkdtemp(installRoot) == nullptr) std::abort();
        std::atexit(removeInstallRoot);
        std::filesystem::create_directories(std::string(installRoot) + "/config");
        std::filesystem::create_directories(std::string(installRoot) + "/logs");
        std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
            << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n</qiv-config>\n";
        ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
        return new Qiv::QivHUIEngine();
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Qiv::QivHUIEngine& e = engine();
    using Probe = Qiv::QivHUIEngineProbe;
    Probe::prepare(e, data[0]);
    for (std::size_t at = 1; at < size;) {
        const bool fromDaw = (data[at] & 0x80) != 0;
        const std::size_t length = std::min<std::size_t>(data[at] & 0x7F, size - at - 1);
        ++at;
        // Exactly the message's bytes, so that a read past its end is seen.
        Qiv::MidiMessage message(data + at, data + at + length);
        at += length;
        if (fromDaw) {
            Qiv::QivHUIEngine::receiveCallbackDAW(0.0, &message, Probe::daw(e));
        } else {
            Qiv::QivHUIEngine::receiveCallback(0.0, &message, Probe::controller(e));
        }
        Probe::work(e);
    }
    return 0;
}
