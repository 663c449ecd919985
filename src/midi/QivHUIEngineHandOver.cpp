// Where the engine hands over to the unit-to-strip context (_Context). Tests
// override these points to watch what the engine hands over.
#include "midi/QivHUIEngine.h"

namespace Qiv {

// --- Unit-to-strip context -----------------------------------------------------------------

void QivHUIEngine::contextRegisterChannelListener() { _Context.registerChannelDescListener(this); }

// The order matters: the connection manager is set first so that the refresh already works with
// it. The context's own result goes back unchanged.
bool QivHUIEngine::contextRefreshTopology(bool selectToZorv) {
    // The runtime this engine was initialised with, which may not be the one
    // the context was built in.
    _Context.setConnectionManager(_ConnectionManager);
    return _Context.refreshTopology(selectToZorv);
}

// moveBank stores the result as the new bank start. It calls this inside its compare-exchange
// loop, so one key press can lead to several calls, and an override must not count calls as
// presses.
unsigned QivHUIEngine::contextValidateIndex(unsigned index) { return _Context.validateIndex(index); }

// The unit and virtual ID together name the pair whose state is set.
void QivHUIEngine::contextSetPairOngoingState(uint32_t unit, uint8_t virtualId, bool ongoing) {
    _Context.setPairOngoingState(unit, virtualId, ongoing);
}

void QivHUIEngine::contextProcessPairClientMessage(QivHUIZorvQueueElement& element) {
    _Context.processPairClientMessage(element);
}

// The context also reports an offset, which is dropped here; callers get the device index through
// the reference and the success through the result.
bool QivHUIEngine::contextGetDeviceId(QivHUIZorvQueueElement& element, unsigned bankStart, unsigned stripCount,
                                      unsigned& deviceIndex) {
    uint32_t offset = 0;
    return _Context.getDeviceId(element, bankStart, stripCount, deviceIndex, offset);
}

// The list belongs to the caller and is passed by reference, as is the element. The state keeper
// is handed on without a null check.
void QivHUIEngine::contextProcessClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                               unsigned bankStart, unsigned stripCount, unsigned deviceIndex,
                                               IHUIStateKeeper* dawState) {
    _Context.processClientMessage(element, list, bankStart, stripCount, deviceIndex, dawState);
}

void QivHUIEngine::contextProcessSolo(QivHUIZorvQueueElement& element) { _Context.processSolo(element); }

// Turns the context's output parameter into a return value. It starts as false, so a call that
// doesn't set it asks for no refresh.
bool QivHUIEngine::contextProcessUnitMode(QivHUIZorvQueueElement& element) {
    bool refresh = false;
    _Context.processUnitMode(element, refresh);
    return refresh;
}

// The device index only satisfies the context's signature: it starts at 0 and what comes back is
// not used. Results go into the caller's map of message lists, and the engine passes itself along
// so the context can call it back.
void QivHUIEngine::contextProcessMultiVIDMeters(QivHUIZorvQueueElement& element,
                                                std::map<unsigned, MidiMessageList>& lists, unsigned bankStart,
                                                unsigned stripCount) {
    uint32_t deviceIndex = 0;
    _Context.processMultiVIDMeters(element, lists, bankStart, stripCount, deviceIndex, this);
}

// Unlike the client variant, this takes the message factory of a protocol instead of a state
// keeper.
void QivHUIEngine::contextProcessMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, unsigned bankStart,
                                         unsigned stripCount, unsigned deviceIndex, ICExtMessageFactory* factory) {
    _Context.processMessage(element, list, bankStart, stripCount, deviceIndex, factory);
}

void QivHUIEngine::contextSetSelected(uint32_t unit, uint8_t virtualId, bool selected) {
    _Context.setSelected(unit, virtualId, selected);
}

// The bank start is passed separately and is not added to the index here, so that sum is left to
// the context.
void QivHUIEngine::contextPushFaderTouch(unsigned index, unsigned bankStart, bool touched, MidiMessageList& list,
                                         ICExtMessageFactory* factory) {
    _Context.pushFaderTouch(index, bankStart, touched, list, factory);
}

void QivHUIEngine::contextPushParam(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                                    bool clientMode) {
    _Context.pushParam(index, value, operation, clientMode);
}

std::string QivHUIEngine::contextGetFaderValue(unsigned strip) { return _Context.getFaderValue(strip); }

// The result comes back through newValue; state is a copy, so the caller has to store the new
// value itself.
void QivHUIEngine::contextPushEncoderEvent(IHUI::HUI_MSG_TYPE operation, IHUI::HUI_MSG_TYPE ledOperation,
                                           unsigned strip, uint8_t value, uint16_t state, uint16_t& newValue) {
    _Context.pushEncoderEvent(operation, ledOperation, strip, value, state, newValue);
}

void QivHUIEngine::contextPushChannelSelect(unsigned strip, bool selected) {
    _Context.pushChannelSelect(strip, selected);
}

bool QivHUIEngine::contextGetFaderSpecialMode() { return _Context.getFaderSpecialMode(); }

// Whether the mode really changed is discarded. A caller that needs to know must ask
// contextGetFaderSpecialMode before the call.
void QivHUIEngine::contextSetFaderSpecialMode(bool on) {
    bool changed = false;
    _Context.setFaderSpecialMode(on, changed);
}

void QivHUIEngine::contextSendHeartbeat(bool daw) { _Context.sendHearbeat(daw); }

// The result is the context's own and is neither stored nor acted on here.
bool QivHUIEngine::contextUpdateChannelInfo() { return _Context.updateChannelInfo(); }

void QivHUIEngine::contextSendClientStateToMediators(bool clientActive) {
    _Context.sendClinetStateToMediators(clientActive);
}

// Takes the first strip as a number and leaves the list with the caller; nothing is queued at this
// point.
void QivHUIEngine::contextGetZorvUnitStateToDaw(unsigned firstStrip, MidiMessageList& list,
                                                IHUIStateKeeper* dawState) {
    _Context.getZorvUnitStateToDaw(firstStrip, list, dawState);
}

// Has two outputs besides the result: the message list and the strip states, both owned by the
// caller.
bool QivHUIEngine::contextGetHUIUnitState(unsigned firstStrip, IQivHUIDevice* device, MidiMessageList& list,
                                          StripStateMap& states) {
    return _Context.getHUIUnitState(firstStrip, device, list, states);
}

// maxLength is a uint8_t, so a limit above 255 would wrap at the call: 256 arrives as 0.
std::string QivHUIEngine::contextGetChannelName(unsigned index, uint8_t maxLength) {
    return _Context.getChannelName(index, maxLength);
}

}  // namespace Qiv
