// Surface output: message lists handed to devices through the MIDI-out
// queue, device lookups, the full state a controller is drawn with, the
// toggle-key LEDs, and mediator mode. Callers hold _ConfigMutex.
#include <cstdint>
#include <string>

#include "IQiv/midi/MidiHelper.h"
#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/ICExtMessageFactory.h"
#include "midi/QivCExtExecutor.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "midi/QivHUIHelper.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// A surface device holds eight strips, so strip numbers split into a device number by dividing by
// this and into a place on the device by the remainder.
constexpr unsigned STRIPS = 8;

}  // namespace

// --- Sending -------------------------------------------------------------------------------

void QivHUIEngine::sendMessagesToDev(QivHUIDevice* device, const MidiMessageList& list) {
    if (device == nullptr) return;
    addMessagesToMidiOutQueue(device, list);
}

// Device numbers are pair numbers: controller n of the port-pair file (DAW
// pair n) shows the strips from the bank start + 8 n.
void QivHUIEngine::sendMessageToDevID(const MidiMessageList& list, unsigned deviceIndex) {
    // The lookup gives up quietly on a missing, null or inactive controller. Lists addressed by
    // number may name pairs that aren't configured, as when a strip lies beyond the last surface.
    const auto it = _ControllerDevices.find(deviceIndex);
    if (it == _ControllerDevices.end() || it->second == nullptr || !it->second->active) return;
    addMessagesToMidiOutQueue(it->second, list);
}

// The DAW counterpart of sendMessageToDevID. It has no per-device active check; _DawActive opens
// or closes all DAW output at once.
void QivHUIEngine::sendMessageToServerID(const MidiMessageList& list, unsigned deviceIndex) {
    if (list.empty() || !_DawActive) return;
    const auto it = _DawDevices.find(deviceIndex);
    if (it == _DawDevices.end() || it->second == nullptr) return;
    addMessagesToMidiOutQueue(it->second, list);
}

void QivHUIEngine::sendMessageToDevIndex(const MidiMessageList& list, unsigned stripIndex) {
    // The bank start is read once, so the comparison and the subtraction use the same value even
    // if another thread moves the bank. Without the comparison the unsigned subtraction would
    // wrap. With bank start 8, strip 19 goes to device (19 - 8) / 8 = 1, and strip 5 is dropped.
    const unsigned bankStart = _BankStart;
    if (stripIndex < bankStart) return;
    sendMessageToDevID(list, (stripIndex - bankStart) / STRIPS);
}

// --- Lookups -------------------------------------------------------------------------------

QivHUIDevice* QivHUIEngine::getPortControllerFromID(unsigned pairIndex) {
    // Returns null for an unknown pair, a null entry or a device that fails isValid, so callers
    // test just the pointer.
    return validDevice(_ControllerDevices, pairIndex);
}

QivHUIDevice* QivHUIEngine::getPortDAW(unsigned pairIndex) { return validDevice(_DawDevices, pairIndex); }

// Doesn't check that the result exists. With bank start 8 and 32-bit unsigned, strip 3 gives
// 4294967291 / 8 = 536870911, which validDevice then fails to find.
unsigned QivHUIEngine::getDeviceIdBasedOnCExtIndex(unsigned stripIndex) {
    // An index below the bank start wraps to a number that names no device.
    return (stripIndex - static_cast<unsigned>(_BankStart)) / STRIPS;
}

QivHUIDevice* QivHUIEngine::getPortControllerFromIndex(unsigned stripIndex) {
    return validDevice(_ControllerDevices, getDeviceIdBasedOnCExtIndex(stripIndex));
}

// Searches "of" by pointer, because a device is looked up here without its pair number, then uses
// the pair number found as the key into "in". The partner needs only to exist and not be marked
// for removal; its ports may still be closed.
QivHUIDevice* QivHUIEngine::partnerOf(const DeviceMap& of, const DeviceMap& in, QivHUIDevice* device) {
    if (device == nullptr) return nullptr;
    for (const auto& entry : of) {
        if (entry.second != device) continue;
        const auto partner = in.find(entry.first);
        if (partner == in.end() || partner->second == nullptr || partner->second->markedForRemoval) return nullptr;
        return partner->second;
    }
    return nullptr;
}

QivHUIDevice* QivHUIEngine::getPortHUIMapping(QivHUIDevice* dawDevice) {
    return partnerOf(_DawDevices, _ControllerDevices, dawDevice);
}

QivHUIDevice* QivHUIEngine::getPortDAWMapping(QivHUIDevice* controllerDevice) {
    return partnerOf(_ControllerDevices, _DawDevices, controllerDevice);
}

// Counts devices, not strips: with pairs 0 and 2 active this returns 2, while controllerStripCount
// returns 24 because it reaches up to the last active pair.
unsigned QivHUIEngine::getNumberOfActiveDevices() {
    unsigned count = 0;
    for (const auto& entry : _ControllerDevices) {
        if (entry.second != nullptr && entry.second->active) ++count;
    }
    return count;
}

unsigned QivHUIEngine::getNumberOfActiveDAWPorts() {
    if (!_DawActive) return 0;
    unsigned count = 0;
    for (const auto& entry : _DawDevices) {
        if (entry.second != nullptr) ++count;
    }
    return count;
}

// Tells whether mediation is possible in the current setup. It doesn't look at _MediatorMode, so
// it stays true while the user has mediation toggled off.
bool QivHUIEngine::isMediatorConfigured() const { return _DawActive && _Mode == HUI_MODE_MEDIATOR; }

// The result and the type answer different questions. A key that was read but has code 0 returns
// true with UNKNOWN_OPERATION, so callers must look at both.
bool QivHUIEngine::functionKeyStrToHUIType(IHUI::HUI_MSG_TYPE& type, const std::string& key) {
    type = IHUI::UNKNOWN_OPERATION;
    uint16_t code = 0;
    const bool read = QivHUIHelper::getHUIFunctionKey(code, key);
    // Codes count from 1, hence the - 1: code 1 becomes BUTTON_1 and code 3 becomes BUTTON_1 + 2.
    if (read && code != 0) type = static_cast<IHUI::HUI_MSG_TYPE>(code + IHUI::BUTTON_1 - 1);
    return read;
}

void QivHUIEngine::setFunctionMode(bool on) { (void)on; }

// Only marks the device, since queued MIDI messages still hold its raw pointer. The processing
// thread deletes marked devices later through deletePendingDevices.
void QivHUIEngine::removeHUIDevice(QivHUIDevice* device) {
    if (device != nullptr) device->markedForRemoval = true;
}

// --- Device info ---------------------------------------------------------------------------

void QivHUIEngine::sendDeviceInfo(QivHUIDevice* device, bool selectLeds) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "sendDeviceInfo", ILoggerLevel::INFO_LEVEL);
    // This test is why toggleMediatorMode has to clear _MediatorMode before it asks for a redraw;
    // with the mode still on, the call would end here.
    if (isMediator()) {
        // The controller keeps showing what the DAW sends it.
        HUI_LOG(WARNING_LEVEL, "Mediator mode is activate, device info won't be sent!");
        return;
    }
    if (device == nullptr) return;

    // Strip names through the context, as the channel-info builder asks for them.
    struct Names {
        // Holds a reference to the engine and lives only for this call, so it must not be kept by
        // whatever it is passed to.
        QivHUIEngine& engine;
        bool getFaderSpecialMode() { return engine.contextGetFaderSpecialMode(); }
        std::string getChannelName(unsigned index, uint8_t maxLength) {
            return engine.contextGetChannelName(index, maxLength);
        }
    } names{*this};
    const unsigned bankStart = _BankStart;
    // The names are queued ahead of the unit state collected below, so they reach the surface
    // first.
    addMessagesToMidiOutQueue(device, QivCExtExecutor::sendChannelInfo(device, names, bankStart));

    MidiMessageList list;
    StripStateMap states;
    // The first strip this device shows. Pair 1 has offset 8, so with bank start 8 its window is
    // strips 16 to 23.
    const unsigned first = device->stripOffset + bankStart;
    {
        ScopeLogger unitState(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "Getting device info!",
                              ILoggerLevel::INFO_LEVEL);
        if (!contextGetHUIUnitState(first, device, list, states)) {
            HUI_LOG(ERROR_LEVEL,
                    "Something went wrong during getting MIDI state of a device - let's trigger topology update.");
            // The time is stamped before the flag is set. The other way round, a reader could pair
            // the new request with an old time and take the delay as already over. What was
            // collected up to the failure is still applied and sent below.
            stamp(_LazyTopologyTime);
            _LazyTopologyRequested = true;
        }
    }
    for (const auto& [index, operations] : states) {
        // The stored state is updated before getState is read for the SELECT LED, so the LED
        // message carries the value just fetched. Strips outside the device's window are stored
        // too.
        for (const auto& [operation, value] : operations) updateState(operation, index, value);
        if (!selectLeds) continue;
        // The strip's key is the one at its place in the bank, whatever order the units come in.
        if (index < first || index >= first + STRIPS) continue;
        HUI_LOG(INFO_LEVEL, "HUI MSG - sending SELECT LED state, index: "
                                << index << ", state: " << getState(IHUI::SELECT_LED, index));
        // The factory wants the place on the device, not the global strip: strip 19 in a window
        // starting at 16 is key 3.
        device->getMessageFactory()->createStateBasedOnType(
            IHUI::SELECT_LED, static_cast<uint8_t>(index - first),
            static_cast<uint8_t>(getState(IHUI::SELECT_LED, index) & 0xFF), list);
    }
    refreshHUIFunctionKeys();
    for (const auto& message : list) {
        MidiHelper::logMidiMessage(message, "ZORV DEVICE INFO", "");
        addMessageToMidiOutQueue(device, message);
    }
}

void QivHUIEngine::refreshHUIFunctionKeys() {
    // Relies on the order of the HUI_MODE values: modes numbered above HUI_MODE_MEDIATOR get no
    // toggle-key LEDs from here.
    if (_Mode > HUI_MODE_MEDIATOR) return;
    const uint32_t mediatorLed = _MediatorToggle.ledType;
    if (mediatorLed != IHUI::UNKNOWN_OPERATION) {
        if (isMediator()) {
            // Off; the blinking takes over.
            pushHUIMsg(0, static_cast<unsigned short>(0), static_cast<IHUI::HUI_MSG_TYPE>(mediatorLed), false);
            _MediatorToggle.ledOn = false;
        } else {
            // Outside mediation the LED stays lit, which shows that the key is available; blinking
            // shows that mediation is on.
            pushHUIMsg(0, static_cast<unsigned short>(1), static_cast<IHUI::HUI_MSG_TYPE>(mediatorLed), false);
        }
    }
    const uint32_t functionLed = _FunctionToggle.ledType;
    if (functionLed != IHUI::UNKNOWN_OPERATION) {
        // In the fader special mode the blinking drives it.
        if (!contextGetFaderSpecialMode()) {
            pushHUIMsg(0, static_cast<unsigned short>(1), static_cast<IHUI::HUI_MSG_TYPE>(functionLed), false);
        }
        _MediatorToggle.ledOn = false;
    }
}

// --- Mediator mode -------------------------------------------------------------------------

void QivHUIEngine::toggleMediatorMode() {
    const HUI_MODE mode = _Mode;
    const bool serverModes = mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR;
    auto* config = ConfigReader::GetInstance();
    // Without a DAW the mode isn't switched and nothing is saved; the surfaces are just drawn
    // again with the unit state.
    if (!_DawActive) {
        HUI_LOG(WARNING_LEVEL, "DAW connection isn't active, mediation mode won't be activated. We enable "
                               "connection to Zorv.");
        if (serverModes) {
            for (const auto& entry : _ControllerDevices) sendDeviceInfo(entry.second, true);
        }
        return;
    }
    if (_MediatorMode) {
        HUI_LOG(INFO_LEVEL, "Mediator mode configured, we will disable it");
        // Cleared before the redraw, because sendDeviceInfo sends nothing while isMediator()
        // holds.
        _MediatorMode = false;
        config->setStringValue(ConfigReader::XML_PATHS::HUI_SERVER_MEDIATOR, "0", ConfigReader::USER_VAULT);
        // The controllers show the units again.
        if (serverModes) {
            for (const auto& entry : _ControllerDevices) sendDeviceInfo(entry.second, true);
        }
        return;
    }
    HUI_LOG(INFO_LEVEL, "Mediator mode not configured, it will be enabled...");
    if (serverModes) {
        for (const auto& entry : _ControllerDevices) {
            // The names and encoder rings of the units are blanked first. The output queue keeps
            // its order, so the blanks go out before the DAW's cached picture that
            // activateMediatorModeToDAW queues later.
            addMessagesToMidiOutQueue(entry.second, QivCExtExecutor::clearChannelInfo(entry.second));
            addMessagesToMidiOutQueue(entry.second, QivCExtExecutor::clearVPOTState(entry.second));
        }
    }
    // Must be set before activateMediatorModeToDAW, whose refreshHUIFunctionKeys asks isMediator()
    // to decide between a steady LED and one handed over to blinking.
    _MediatorMode = true;
    config->setStringValue(ConfigReader::XML_PATHS::HUI_SERVER_MEDIATOR, "1", ConfigReader::USER_VAULT);
    _MediatorToDawActive = true;
    activateMediatorModeToDAW();
    _MediatorToggle.ledOn = false;
}

// Replays the DAW's cached output to the surfaces, since the DAW doesn't know that they showed
// something else. It runs both when the user turns mediation on and when configurationRun handles
// an activation request.
void QivHUIEngine::activateMediatorModeToDAW() {
    refreshHUIFunctionKeys();
    for (const auto& [pair, daw] : _DawDevices) {
        if (daw == nullptr) continue;
        // What the DAW last drew on this pair: LEDs, rings, faders and names.
        MidiMessageList list;
        daw->client.getCache(list, daw);
        const auto controller = _ControllerDevices.find(pair);
        // A DAW port without a usable controller of the same pair number has nowhere to show its
        // picture, so the pair is skipped and the others go on.
        if (controller == _ControllerDevices.end() || controller->second == nullptr ||
            controller->second->markedForRemoval) {
            continue;
        }
        addMessagesToMidiOutQueue(controller->second, list);
    }
}

}  // namespace Qiv
