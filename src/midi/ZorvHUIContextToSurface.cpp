// Unit to surface: unit messages, state snapshots, channel descriptions,
// heartbeats and the client state.
#include "midi/ZorvHUIContext.h"

#include "midi/QivHUIZorvQueueElement.h"

namespace Qiv {

// --- Unit messages -----------------------------------------------------------------

void ZorvHUIContext::processMessage(QivHUIZorvQueueElement& element, MidiMessageList& list, uint32_t bankStart,
                                    uint32_t stripCount, uint32_t& deviceIndex, ICExtMessageFactory* factory) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)factory;
}

void ZorvHUIContext::processMessageInternal(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                            uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                                            bool clientMode, IHUIStateKeeper* keeper, ICExtMessageFactory* factory) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)clientMode;
    (void)keeper;
    (void)factory;
}

void ZorvHUIContext::processClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                          uint32_t bankStart, uint32_t stripCount, uint32_t& deviceIndex,
                                          IHUIStateKeeper* keeper) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)keeper;
}

void ZorvHUIContext::processPairClientMessage(QivHUIZorvQueueElement& element) { (void)element; }

void ZorvHUIContext::convertZorvMsgToHUI(uint32_t elementId, uint8_t vid, QivCExtSource source,
                                         ZorvGenericParam param, uint32_t bankStart, uint32_t offset,
                                         MidiMessageList& list, bool clientMode, IHUIStateKeeper* keeper,
                                         std::shared_ptr<IHUIParamConverter> converter,
                                         std::shared_ptr<IMultiEdgeDebouncer> debouncer, bool flag,
                                         ICExtMessageFactory* factory) {
    (void)elementId;
    (void)vid;
    (void)source;
    (void)param;
    (void)bankStart;
    (void)offset;
    (void)list;
    (void)clientMode;
    (void)keeper;
    (void)converter;
    (void)debouncer;
    (void)flag;
    (void)factory;
}

void ZorvHUIContext::createHUIMessageValue(uint32_t strip, uint16_t value, MidiMessageList& list,
                                           IHUI::HUI_MSG_TYPE type, ICExtMessageFactory* factory,
                                           bool selfGenerated) {
    (void)strip;
    (void)value;
    (void)list;
    (void)type;
    (void)factory;
    (void)selfGenerated;
}

void ZorvHUIContext::processSolo(QivHUIZorvQueueElement& element) { (void)element; }

void ZorvHUIContext::processMultiVIDMeters(QivHUIZorvQueueElement& element,
                                           std::map<uint32_t, MidiMessageList>& lists, uint32_t bankStart,
                                           uint32_t stripCount, uint32_t& deviceIndex, IQivHUIDelegate* delegate) {
    (void)element;
    (void)lists;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)delegate;
}

bool ZorvHUIContext::getDeviceId(QivHUIZorvQueueElement& element, uint32_t bankStart, uint32_t stripCount,
                                 uint32_t& deviceIndex, uint32_t& offset) {
    (void)element;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)offset;
    return false;
}

bool ZorvHUIContext::getDeviceId(uint32_t elementId, uint8_t vid, uint32_t bankStart, uint32_t stripCount,
                                 uint32_t& deviceIndex, uint32_t& offset) {
    (void)elementId;
    (void)vid;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)offset;
    return false;
}

uint8_t ZorvUnit::getMeterValue(uint8_t& vid, uint8_t value) {
    (void)vid;
    return value;
}

// --- Snapshots -------------------------------------------------------------------------

ZorvHUIContext::RelatedUnits ZorvHUIContext::getRelatedUnits(uint32_t bankStart) {
    (void)bankStart;
    return {};
}

bool ZorvHUIContext::getHUIUnitState(uint32_t bankStart, IQivHUIDevice* device, MidiMessageList& list,
                                     StripStates& states) {
    (void)bankStart;
    (void)device;
    (void)list;
    (void)states;
    return true;
}

void ZorvHUIContext::getZorvUnitStateToDaw(uint32_t bankStart, MidiMessageList& list, IHUIStateKeeper* keeper) {
    (void)bankStart;
    (void)list;
    (void)keeper;
}

void ZorvHUIContext::processParamStateClientMessage(QivHUIZorvQueueElement& element, MidiMessageList& list,
                                                    uint32_t bankStart, uint32_t stripCount,
                                                    uint32_t& deviceIndex, IHUIStateKeeper* keeper) {
    (void)element;
    (void)list;
    (void)bankStart;
    (void)stripCount;
    (void)deviceIndex;
    (void)keeper;
}

// --- Channel descriptions, heartbeats, client state -------------------------------------

bool ZorvHUIContext::updateChannelInfo() {
    refreshIndexes();
    return false;
}

void ZorvHUIContext::sendClinetStateToMediators(bool active) { (void)active; }

void ZorvHUIContext::sendHearbeat(bool daw) { (void)daw; }

}  // namespace Qiv
