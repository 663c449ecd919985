// The engine's configuration pass: mode and settings, toggle keys, and the
// port-pair file, with each side's port pairs brought in line with it.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/LoggerFactoryQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/CExtHelper.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivHUIEngine.h"
#include "midi/QivHUIHelper.h"
#include "midi/QivMidiHelper.h"

#include "midi/HUILog.h"

namespace Qiv {

namespace {

// A field holding this text has no port chosen yet. One such field among those the mode uses keeps
// the whole file from being applied, not only its own row.
const std::string SET_PORT = "Set port";
// Added as the fifth field to rows that have only four, so both loops over the rows can treat
// every usable row as five fields.
const std::string DEFAULT_PROTOCOL = "HUI";

// Reads one number from the user's settings. Callers keep it inside a try block, so a setting that
// can't be read costs that setting and not the whole pass.
int32_t readNumber(const std::string& key) {
    return ConfigReader::GetInstance()->getNumericValue(key, true, ConfigReader::USER_VAULT);
}

// Builds text for the log only: the fields "A", "B", "HUI" become "A, B, HUI", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : ", ") + fields[i];
    return text;
}

// std::out_of_range is what fields.at() throws for a missing field; the dynamic_cast tells it from
// other errors. Only the wording differs: the loop that caught the error goes on with the next
// row.
void logRowError(const std::exception& e) {
    if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
        HUI_LOG(ERROR_LEVEL, "Something went wrong during config read: " << e.what());
    } else {
        HUI_LOG(ERROR_LEVEL, "Something went wrong during config read (Unknown exception): " << e.what());
    }
}

// A pair of a side opens only with both of its names: an empty or dropped
// name opens nothing, and the half that would open could not work.
void dropIncompletePairs(QivHUIEngine::PortNames& ins, QivHUIEngine::PortNames& outs, const char* side) {
    // Two passes, one for each direction, leave both maps with the same keys. With inputs {0, 1}
    // and outputs {1, 2}, the first pass erases input 0, the second erases output 2, and pair 1
    // remains on both sides. Pair numbers are not closed up afterwards, so a pair keeps its number
    // when another is dropped.
    for (auto* names : {&ins, &outs}) {
        const auto& other = names == &ins ? outs : ins;
        for (auto it = names->begin(); it != names->end();) {
            if (other.count(it->first) != 0) {
                ++it;
                continue;
            }
            HUI_LOG(WARNING_LEVEL, side << " port pair " << it->first << " lacks a port name, it won't be opened.");
            it = names->erase(it);
        }
    }
}

}  // namespace

// Works on the last field of each row, the only place where a CR before the line end can land. A
// row "A", "B", "C", "D", "\r" comes back with four fields and so gets the default protocol later;
// a row of just "\r" disappears. Without this, a protocol read as "HUI\r" or an extra fifth field
// would reach the port reading.
QivHUIEngine::Rows QivHUIEngine::withoutCarriageReturns(const Rows& rows) {
    Rows out;
    out.reserve(rows.size());
    for (auto row : rows) {
        if (!row.empty() && !row.back().empty() && row.back().back() == '\r') {
            row.back().pop_back();
            // What was left of the line before the CR ended in a separator.
            if (row.back().empty()) row.pop_back();
        }
        if (!row.empty()) out.push_back(std::move(row));
    }
    return out;
}

// Runs one pass: reads everything into local maps, drops half pairs, closes all devices if the
// mode or the Select To Zorv setting changed, then lets reloadConfig bring each side in line. The
// maps start empty, so a pair missing from them counts as no longer configured, and its device is
// closed.
void QivHUIEngine::readConfig() {
    PortNames ctrlIn;
    PortNames ctrlOut;
    PortNames dawIn;
    PortNames dawOut;
    Protocols protocols;
    HUI_MODE mode = HUI_MODE_NONE;
    bool changed = false;
    readMidiPortsFromConfig(ctrlIn, ctrlOut, dawIn, dawOut, protocols, mode, changed);

    // Compared before the half pairs are dropped, because afterwards both maps have the same size
    // and the mismatch could no longer be seen.
    if (ctrlIn.size() != ctrlOut.size()) {
        HUI_LOG(ERROR_LEVEL, "PORTS configuration to the device are not consistent!");
    }
    dropIncompletePairs(ctrlIn, ctrlOut, "Controller");
    dropIncompletePairs(dawIn, dawOut, "DAW");

    // Worked out anew in each pass from the protocols just read. A HUI DAW becomes active through
    // its ping in receiveMsgDAW; with Mackie Control configured the DAW is marked active here,
    // without waiting for a message.
    _McConfigured = std::any_of(protocols.begin(), protocols.end(),
                                [](const auto& entry) { return entry.second == ICExt::PROTO_MACKIE_CONTROL; });
    if (_McConfigured) setDAWActive(true);

    // A pair taken down on its own (fatal MIDI error, handshake error) is
    // opened again by the pair-by-pair reload below; the others stay.
    _ReconfigureRequested = false;
    // A change in the port file alone doesn't come through here: it is left to reloadConfig, which
    // compares pair by pair and leaves the unchanged pairs open.
    if (mode != _Mode || changed) {
        HUI_LOG(INFO_LEVEL, "HUI MODE has changed, old mode: " << _Mode.load() << ", new mode: " << mode);
        HUI_LOG(INFO_LEVEL, "Ports configuration will be re-established.");
        _Mode = mode;
        clearConfig(_ControllerDevices, true);
        clearConfig(_DawDevices, false);
    }

    // Controllers are opened in server and mediator mode, DAW ports in mediator and client mode. A
    // side that the mode doesn't use needs no closing here, since the mode change above has
    // already cleared both maps.
    switch (_Mode.load()) {
        case HUI_MODE_SERVER:
            setCachedMode(true);
            reloadConfig(&_ControllerDevices, ctrlIn, ctrlOut, protocols, true, &QivHUIEngine::receiveCallback, true);
            break;
        case HUI_MODE_MEDIATOR:
            setCachedMode(true);
            reloadConfig(&_ControllerDevices, ctrlIn, ctrlOut, protocols, true, &QivHUIEngine::receiveCallback, true);
            reloadConfig(&_DawDevices, dawIn, dawOut, protocols, false, &QivHUIEngine::receiveCallbackDAW, false);
            break;
        case HUI_MODE_CLIENT:
            setCachedMode(false);
            reloadConfig(&_DawDevices, dawIn, dawOut, protocols, false, &QivHUIEngine::receiveCallbackDAW, false);
            break;
        case HUI_MODE_NONE: QIV_LOG_TRACE("HUI is not configured..."); break;
    }

    // Comes after the reload so that controllers opened in this pass are looked at too. It only
    // raises the request flag; mediation itself is not switched here.
    for (const auto& entry : _ControllerDevices) {
        QivHUIDevice* device = entry.second;
        if (device != nullptr && _MediatorMode && device->getProtocol() == ICExt::PROTO_MACKIE_CONTROL &&
            !_MediatorToDawActive) {
            HUI_LOG(INFO_LEVEL, "Server mediator isn't activated, but Mackie Control is configured, let's enable.");
            _MediatorActivationRequested = true;
        }
    }
}

// Fills the maps keyed by pair number and reports through changed only a new Select To Zorv value;
// the caller compares the mode itself. The result is true on every path, so an empty or unfinished
// file shows only as empty maps. Settings and toggle keys are read before the rows are judged and
// take effect even when no pair can be used.
bool QivHUIEngine::readMidiPortsFromConfig(PortNames& ctrlIn, PortNames& ctrlOut, PortNames& dawIn,
                                           PortNames& dawOut, Protocols& protocols, HUI_MODE& mode,
                                           bool& changed) {
    ScopeLogger scope(DefaultLogger::MIDI_LOGGER, __FILE__, __LINE__, "readMidiPortsFromConfig",
                      ILoggerLevel::INFO_LEVEL);
    changed = false;
    try {
        const int32_t value = readNumber(ConfigReader::XML_PATHS::HUI_SERVER_MODE_CHECK);
        // The cast lets one comparison cover both ends of the range: -1 becomes 4294967295 and is
        // refused just like a number above HUI_MODE_CLIENT.
        if (static_cast<uint32_t>(value) > HUI_MODE_CLIENT) {
            HUI_LOG(ERROR_LEVEL, "Unknown MODE: " << value);
            mode = HUI_MODE_NONE;
        } else {
            mode = static_cast<HUI_MODE>(value);
        }
    } catch (const std::exception& e) {
        // A mode that can't be read counts as no mode, so an engine that was running sees a mode
        // change in readConfig and its devices are cleared.
        HUI_LOG(ERROR_LEVEL, "Something went wrong during config read: " << e.what());
        mode = HUI_MODE_NONE;
    }
    try {
        // If this read throws, the old value stays and changed remains false, so a failed read
        // doesn't bring the ports down.
        const bool selectToZorv = readNumber(ConfigReader::XML_PATHS::HUI_SELECT_TO_ZORV) != 0;
        if (selectToZorv != _SelectToZorv) {
            HUI_LOG(WARNING_LEVEL,
                    "Select To Zorv parmeter has changed - current VALUE: " << (selectToZorv ? 1 : 0));
            _SelectToZorv = selectToZorv;
            changed = true;
        }
    } catch (const std::exception& e) {
        HUI_LOG(ERROR_LEVEL, "Something went wrong during config read: " << e.what());
    }

    _PortPairFile.read();
    const Rows rows = withoutCarriageReturns(_PortPairFile.getContent());
    // An empty file is not a change in itself, but it is remembered. When the same rows return
    // afterwards they differ from the empty memory and count as changed.
    const bool contentChanged = !rows.empty() && rows != _RememberedRows;
    _RememberedRows = rows;

    try {
        // Only mediator mode reads the switch; in other modes it is forced off, so a value left
        // from an earlier mediator run can't carry over. If the read throws, the toggle keys are
        // not updated in this pass either.
        if (mode == HUI_MODE_MEDIATOR) {
            const bool mediator = readNumber(ConfigReader::XML_PATHS::HUI_SERVER_MEDIATOR) != 0;
            if (mediator != _MediatorMode) {
                HUI_LOG(WARNING_LEVEL, "Mediator mode changed in CONFIG, current MODE: " << (mediator ? 1 : 0));
                _MediatorMode = mediator;
            }
        } else {
            _MediatorMode = false;
        }
        updateToggleButtons(mode, contentChanged);
    } catch (const std::exception& e) {
        HUI_LOG(ERROR_LEVEL, "Something went wrong during config read: " << e.what());
    }

    // Returning with empty maps makes reloadConfig close the pairs still open on the sides the
    // mode uses.
    if (rows.empty()) return true;

    // Fields 0 and 1 are the controller's input and output, 2 and 3 the DAW's, and 4 the protocol.
    // Each side's fields are checked only when the mode uses that side, so a client can leave the
    // controller's fields unset.
    const bool controllerFields = mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR;
    const bool dawFields = mode == HUI_MODE_MEDIATOR || mode == HUI_MODE_CLIENT;

    // This first loop only checks; no map is filled until all rows have passed. A row of the wrong
    // size clears the flag, and the next row of the right size then ends the loop.
    bool proper = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        try {
            std::vector<std::string> fields = rows[r];
            if (fields.size() == 4) fields.push_back(DEFAULT_PROTOCOL);
            if (fields.size() == 5) {
                HUI_LOG(INFO_LEVEL, "Checking configuration line: " << r << " - " << joined(fields));
                if (controllerFields && (fields.at(0) == SET_PORT || fields.at(1) == SET_PORT ||
                                         fields.at(4) == SET_PORT)) {
                    proper = false;
                }
                if (dawFields && (fields.at(2) == SET_PORT || fields.at(3) == SET_PORT)) proper = false;
                if (!proper) {
                    QIV_LOG_INFO("Config line isn't fully created - let's quit.");
                    break;
                }
            } else {
                QIV_LOG_WARNING("Line size doesn't match - let's mark configuration as not proper.");
                proper = false;
            }
        } catch (const std::exception& e) {
            logRowError(e);
        }
    }
    if (!proper) {
        QIV_LOG_WARNING("Configuration not yet correct - some fields are missing.");
        return true;
    }

    // Two counters, because a row without DAW names takes a controller number but no DAW number.
    // If row 0 has no DAW names and row 1 has them, row 1 is controller pair 1 and DAW pair 0.
    uint32_t line = 0;
    uint32_t dawPair = 0;
    for (const auto& row : rows) {
        try {
            std::vector<std::string> fields = row;
            if (fields.size() == 4) fields.push_back(DEFAULT_PROTOCOL);
            if (fields.size() == 5) {
                HUI_LOG(INFO_LEVEL, "Using configuration line: " << line << " - " << joined(fields));
                if (controllerFields) {
                    const ICExt::ICExtProtocol protocol = CExtHelper::getProtoFromString(fields.at(4));
                    // The break leaves the loop over the rows, so pairs from earlier rows are kept
                    // while this row and those after it add nothing.
                    if (protocol == ICExt::PROTO_INVALID) {
                        QIV_LOG_ERROR("Wrong protocol type: " << protocol << ", this configuration will be ignored");
                        break;
                    }
                    protocols[line] = protocol;
                    ctrlIn[line] = fields.at(0);
                    ctrlOut[line] = fields.at(1);
                    HUI_LOG(TRACE_LEVEL, "Ports added from configuration: " << fields.at(0) << ", " << fields.at(1)
                                                                            << ", protocol: " << protocol);
                }
                if (dawFields) {
                    if (!fields.at(2).empty() && !fields.at(3).empty()) {
                        dawIn[dawPair] = fields.at(2);
                        dawOut[dawPair] = fields.at(3);
                        // Client mode doesn't evaluate the protocol field: the pair is entered as
                        // HUI whatever the row says.
                        if (mode == HUI_MODE_CLIENT) {
                            QIV_LOG_INFO("Client mode works only in HUI - other protocols are not supported.");
                            protocols[dawPair] = ICExt::PROTO_HUI;
                        }
                        HUI_LOG(TRACE_LEVEL,
                                "DAW Ports added from configuration: " << fields.at(2) << ", " << fields.at(3));
                        ++dawPair;
                    } else {
                        HUI_LOG(WARNING_LEVEL, "Mode requires DAW ports but such are not created, mode: " << mode);
                    }
                }
                ++line;
            }
        } catch (const std::exception& e) {
            logRowError(e);
        }
    }
    // The ports are listed after the maps are filled and before names are resolved. reloadConfig
    // later tests open and new pairs against the same lists, so one pass judges them all by one
    // state of the system.
    listPortsOnce();
    // Against the one listing of the pass: names a port stands for are taken
    // in full, names of no port (or of several) are dropped.
    QivMidiHelper::resolvePortNames(ctrlIn, _ListedIns, "IN");
    QivMidiHelper::resolvePortNames(dawIn, _ListedIns, "IN");
    QivMidiHelper::resolvePortNames(ctrlOut, _ListedOuts, "OUT");
    QivMidiHelper::resolvePortNames(dawOut, _ListedOuts, "OUT");
    return true;
}

// Acts only on a key that was read and differs from the stored one, so repeated passes with the
// same settings queue nothing for the keys. The mediator key goes first because the function key
// is then checked against its new value.
void QivHUIEngine::updateToggleButtons(HUI_MODE mode, bool contentChanged) {
    const bool serverModes = mode == HUI_MODE_SERVER || mode == HUI_MODE_MEDIATOR;
    uint16_t code = 0;
    if (QivHUIHelper::getHUIFunctionKey(code, ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_MIDI) &&
        code != _MediatorToggle.key) {
        ToggleKeyState& toggle = _MediatorToggle;
        HUI_LOG(INFO_LEVEL, "Mediator TOGGLE button has been changed! OLD: " << toggle.key << ", NEW: " << code);
        // Saved before the assignments below overwrite it; after them the old key could no longer
        // be found.
        toggle.previousKey = toggle.key.load();
        if (serverModes) {
            if (!isMediator()) {
                if (toggle.ledType != IHUI::UNKNOWN_OPERATION) {
                    pushHUIMsg(0, static_cast<unsigned short>(0), IHUI::TOGGLE_DAW_BUTTON_PREV, false);
                }
                if (code != 0) {
                    // Set before the message is queued, so that the thread taking the message
                    // already finds the new key.
                    toggle.key = code;
                    pushHUIMsg(0, static_cast<unsigned short>(1), IHUI::TOGGLE_DAW_BUTTON, false);
                }
            } else if (code != 0) {
                pushHUIMsg(0, static_cast<unsigned short>(0), static_cast<IHUI::HUI_MSG_TYPE>(toggle.ledType.load()),
                           false);
            }
        }
        // Covers the cases that the branches above leave out: client mode, active mediation, and a
        // key that was removed (code 0).
        toggle.key = code;
        QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_OFF);
        if (code == 0) {
            toggle.ledType = IHUI::UNKNOWN_OPERATION;
            toggle.buttonType = IHUI::UNKNOWN_OPERATION;
            if (isMediator()) {
                QIV_LOG_WARNING("Mediator Toggle mode has been disabled, but mediator is currently active - let's "
                                "disable.");
                // The same flag that a press of the key sets in receiveMsg. With the key gone the
                // user could no longer leave mediation by hand.
                toggle.toggleRequested = true;
            }
        } else {
            // The LED type is what receiveMsg matches a key press against; the button type is what
            // isToggleButton uses to keep a DAW's messages for this key from the controllers.
            toggle.ledType = IHUI::TOGGLE_DAW_BUTTON;
            toggle.buttonType = 43;
            toggle.ledOn = false;
        }
    }

    if (QivHUIHelper::getHUIFunctionKey(code, ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC) &&
        code != _FunctionToggle.key) {
        ToggleKeyState& toggle = _FunctionToggle;
        HUI_LOG(INFO_LEVEL, "FUNCTION TOGGLE button has been changed! OLD: " << toggle.key << ", NEW: " << code);
        // Two unassigned keys (both 0) are no clash. On a clash the old function key stays in
        // force, and since the setting still differs from it, the error is logged again in each
        // pass until one key is changed.
        if (code != 0 && code == _MediatorToggle.key) {
            HUI_LOG(ERROR_LEVEL, "Assigned function key is the same as Mediation button, this will be ignored!");
        } else {
            toggle.previousKey = toggle.key.load();
            if (serverModes) {
                if (toggle.ledType != IHUI::UNKNOWN_OPERATION) {
                    pushHUIMsg(0, static_cast<unsigned short>(0), IHUI::TOGGLE_TRIM_BUTTON_PREV, false);
                }
                if (code != 0) {
                    toggle.key = code;
                    pushHUIMsg(0, static_cast<unsigned short>(1), IHUI::TOGGLE_TRIM_BUTTON, false);
                }
            }
            toggle.key = code;
            QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_OFF);
            if (code == 0) {
                toggle.ledType = IHUI::UNKNOWN_OPERATION;
                toggle.buttonType = IHUI::UNKNOWN_OPERATION;
            } else {
                toggle.ledType = IHUI::TOGGLE_TRIM_BUTTON;
                toggle.buttonType = 46;
                toggle.ledOn = false;
            }
        }
    }

    if (contentChanged && mode != HUI_MODE_MEDIATOR) {
        pushHUIMsg(0, static_cast<unsigned short>(0), static_cast<IHUI::HUI_MSG_TYPE>(_MediatorToggle.ledType.load()),
                   false);
    }
}

// The lock keeps the DAW map from changing while it is walked; reloadConfig takes the same mutex
// to erase and insert devices.
void QivHUIEngine::setCachedMode(bool cached) {
    _CachedMode = cached;
    std::lock_guard<std::mutex> lock(_ConfigMutex);
    for (const auto& entry : _DawDevices) {
        if (entry.second != nullptr) entry.second->client.setCacheMode(cached);
    }
}

// Closes first, then opens, so that a pair whose names changed gives up its number before a new
// device takes it. The maps are passed by value, while the device map is changed in place.
// controllerSide decides whether removed devices are blanked on release, and callback is what new
// devices are connected to.
void QivHUIEngine::reloadConfig(DeviceMap* devices, PortNames ins, PortNames outs, Protocols protocols,
                                bool controllerSide, ReceiveCallback callback, bool checkTraffic) {
    ScopeLogger scope(__FILE__, __LINE__, "reloadConfig", ILoggerLevel::TRACE_LEVEL);
    // Both must be empty: open devices with no configured names still have to go through the
    // closing part below.
    if (devices->empty() && ins.empty()) {
        HUI_LOG(TRACE_LEVEL, "... no configuration to load.");
        return;
    }
    if (!_Initialized) {
        HUI_LOG(WARNING_LEVEL, "Trying to configure ports but HUI Engine isn't initialized!");
        return;
    }
    // A pair without an entry counts as HUI, so a missing protocol and an explicit HUI compare as
    // equal and don't cause a reopening.
    auto protocolOf = [&](uint32_t pair) {
        const auto it = protocols.find(pair);
        return it == protocols.end() ? ICExt::PROTO_HUI : it->second;
    };

    // Pairs to close: gone from the file, changed, or no longer working.
    // Only a surface that leaves the configuration (or changes) is blanked:
    // one that is opened again unchanged keeps what it shows.
    std::vector<QivHUIDevice*> changed;
    std::vector<QivHUIDevice*> broken;
    // The loop only sorts devices into the two lists; erasing waits for takeOut, since it would
    // invalidate the iterator in use here.
    for (const auto& [pair, device] : *devices) {
        if (device == nullptr) continue;
        const auto in = ins.find(pair);
        const auto out = outs.find(pair);
        if (in == ins.end() || out == outs.end() || in->second != device->portInName ||
            out->second != device->portOutName || protocolOf(pair) != device->getProtocol()) {
            HUI_LOG(INFO_LEVEL, "Port pair " << pair << " (portIN: " << device->portInName << ", portOut: "
                                             << device->portOutName << ") isn't configured so any more, it will be closed.");
            changed.push_back(device);
        } else if (!device->portsUsable() || !listedIn(device->getOpenPortInName()) ||
                   !listedOut(device->getOpenPortOutName())) {
            HUI_LOG(WARNING_LEVEL, "Port found, but MIDI implementation isn't created! PortIn: "
                                       << device->portInName << ", PortOut: " << device->portOutName);
            // Silence counts only once the device is active, so one that has not answered yet is
            // not closed and reopened in each pass.
            broken.push_back(device);
        } else if (device->active && device->isSilent()) {
            // Opened again, so that its first answer draws it anew.
            HUI_LOG(WARNING_LEVEL, "There is no traffic on port " << device->portInName
                                                                  << ", this port pair will be opened again.");
            broken.push_back(device);
        }
    }
    // Devices leave the map under the lock and are released only afterwards, outside it. A thread
    // that walks the map under the lock therefore can't come upon a device that is being released.
    auto takeOut = [&](const std::vector<QivHUIDevice*>& gone) {
        if (gone.empty()) return;
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        for (auto it = devices->begin(); it != devices->end();) {
            if (std::find(gone.begin(), gone.end(), it->second) != gone.end()) {
                it = devices->erase(it);
            } else {
                ++it;
            }
        }
    };
    takeOut(changed);
    takeOut(broken);
    releaseDevices(changed, controllerSide);
    releaseDevices(broken, false);

    // Pairs to open: configured, not open, and both ports listed long
    // enough to be ready (a later pass opens the others).
    _PortsManager.refresh(_ListedIns, _ListedOuts);
    PortNames newIns;
    for (const auto& [pair, name] : ins) {
        const auto out = outs.find(pair);
        // Pairs taken out above are missing from the map now, so they can be opened again in this
        // same pass if their ports are ready.
        if (devices->count(pair) != 0 || out == outs.end()) continue;
        if (_PortsManager.isInPortReady(name) && _PortsManager.isOutPortReady(out->second)) newIns[pair] = name;
    }
    if (newIns.empty()) return;
    DeviceMap created;
    // newIns holds just the pairs to open, while outs and protocols are handed over whole and may
    // contain pairs that are already open.
    initMidiPorts(created, newIns, outs, protocols, checkTraffic);
    for (const auto& [pair, device] : created) {
        HUI_LOG(INFO_LEVEL, "Configured port not found in the cache, reload! Port pair: " << pair);
        // Connected before it enters the map, and outside the lock, which is held only for the
        // insertion. Other threads find the device in the map only once it is connected.
        connectDevice(device, callback);
        std::lock_guard<std::mutex> lock(_ConfigMutex);
        (*devices)[pair] = device;
    }
}

}  // namespace Qiv
