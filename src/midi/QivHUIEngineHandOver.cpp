// Where the engine hands over to the unit-to-strip context. The context is not
// part of the engine yet: each point logs that it was reached and answers as
// if no unit were mapped, so that the engine's threads, queues and port pairs
// run on their own.
#include "core/LoggerFactoryQiv.h"
#include "midi/QivHUIEngine.h"

namespace Qiv {

namespace {

void notHandledYet(const char* what) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::TRACE_LEVEL, "Not handled yet: " << what);
}

}  // namespace

// --- Unit-to-strip context -----------------------------------------------------------------

void QivHUIEngine::contextRegisterChannelListener() { _Context.registerChannelDescListener(this); }

bool QivHUIEngine::contextRefreshTopology(bool selectToZorv) {
    // The runtime this engine was initialised with, which may not be the one
    // the context was built in.
    _Context.setConnectionManager(_ConnectionManager);
    return _Context.refreshTopology(selectToZorv);
}

unsigned QivHUIEngine::contextValidateIndex(unsigned index) { return _Context.validateIndex(index); }

void QivHUIEngine::contextSetPairOngoingState(uint32_t unit, uint8_t virtualId, bool ongoing) {
    _Context.setPairOngoingState(unit, virtualId, ongoing);
}

void QivHUIEngine::contextProcessPairClientMessage(QivHUIZorvQueueElement& element) {
    (void)element;
    notHandledYet("context processPairClientMessage");
}

bool QivHUIEngine::contextGetDeviceId(QivHUIZorvQueueElement& element, unsigned bankStart, unsigned stripCount,
                                      unsigned& deviceIndex) {
    (void)element;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    return false;
}

void QivHUIEngine::contextProcessClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                               unsigned bankStart, unsigned stripCount, unsigned deviceIndex,
                                               IHUIStateKeeper* dawState) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)dawState;
    notHandledYet("context processClientMessage");
}

void QivHUIEngine::contextProcessSolo(QivHUIZorvQueueElement& element) {
    (void)element;
    notHandledYet("context processSolo");
}

bool QivHUIEngine::contextProcessUnitMode(QivHUIZorvQueueElement& element) {
    bool refresh = false;
    _Context.processUnitMode(element, refresh);
    return refresh;
}

void QivHUIEngine::contextProcessMultiVIDMeters(QivHUIZorvQueueElement& element,
                                                std::map<unsigned, MidiMessageList>& lists, unsigned bankStart,
                                                unsigned stripCount) {
    (void)element;
    (void)lists;
    (void)bankStart;
    (void)stripCount;
    notHandledYet("context processMultiVIDMeters");
}

void QivHUIEngine::contextProcessMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, unsigned bankStart,
                                         unsigned stripCount, unsigned deviceIndex, ICExtMessageFactory* factory) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)factory;
    notHandledYet("context processMessage");
}

void QivHUIEngine::contextSetSelected(uint32_t unit, uint8_t virtualId, bool selected) {
    _Context.setSelected(unit, virtualId, selected);
}

void QivHUIEngine::contextPushFaderTouch(unsigned index, unsigned bankStart, bool touched, MidiMessageList& list,
                                         ICExtMessageFactory* factory) {
    _Context.pushFaderTouch(index, bankStart, touched, list, factory);
}

void QivHUIEngine::contextPushParam(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE operation,
                                    bool clientMode) {
    _Context.pushParam(index, value, operation, clientMode);
}

std::string QivHUIEngine::contextGetFaderValue(unsigned strip) { return _Context.getFaderValue(strip); }

void QivHUIEngine::contextPushEncoderEvent(IHUI::HUI_MSG_TYPE operation, IHUI::HUI_MSG_TYPE ledOperation,
                                           unsigned strip, uint8_t value, uint16_t state, uint16_t& newValue) {
    _Context.pushEncoderEvent(operation, ledOperation, strip, value, state, newValue);
}

void QivHUIEngine::contextPushChannelSelect(unsigned strip, bool selected) {
    _Context.pushChannelSelect(strip, selected);
}

bool QivHUIEngine::contextGetFaderSpecialMode() { return _Context.getFaderSpecialMode(); }

void QivHUIEngine::contextSetFaderSpecialMode(bool on) {
    bool changed = false;
    _Context.setFaderSpecialMode(on, changed);
}

void QivHUIEngine::contextSendHeartbeat(bool daw) {
    (void)daw;
    notHandledYet("context sendHearbeat");
}

bool QivHUIEngine::contextUpdateChannelInfo() {
    notHandledYet("context updateChannelInfo");
    return false;
}

void QivHUIEngine::contextSendClientStateToMediators(bool clientActive) {
    (void)clientActive;
    notHandledYet("context sendClinetStateToMediators");
}

void QivHUIEngine::contextGetZorvUnitStateToDaw(unsigned firstStrip, MidiMessageList& list,
                                                IHUIStateKeeper* dawState) {
    (void)firstStrip;
    (void)list;
    (void)dawState;
    notHandledYet("context getZorvUnitStateToDaw");
}

bool QivHUIEngine::contextGetHUIUnitState(unsigned firstStrip, IQivHUIDevice* device, MidiMessageList& list,
                                          StripStateMap& states) {
    (void)firstStrip;
    (void)device;
    (void)list;
    (void)states;
    notHandledYet("context getHUIUnitState");
    return true;
}

std::string QivHUIEngine::contextGetChannelName(unsigned index, uint8_t maxLength) {
    (void)index;
    (void)maxLength;
    return std::string();
}

}  // namespace Qiv
