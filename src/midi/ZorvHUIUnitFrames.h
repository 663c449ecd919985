#pragma once

// Readers of the unit frames the surface context converts. The frames come
// from units and from local clients: every read stays inside the element's
// copy, and a frame whose counts do not fit it is refused with a log line.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "proxy/messages/IReplyMessage.h"

namespace Qiv {

class IParametersState;
class QivHUIZorvQueueElement;

namespace UnitFrames {

// One item of a multi-channel meter frame (type 63).
struct MeterItem {
    uint8_t vid;
    uint8_t paramId;
    uint8_t value;
};

// The records of a parameter change (types 1, 56, 59: 8-bit values; 32, 57:
// 16-bit values), each tagged with the element's virtual id. False for other
// types and for a count that does not fit the payload.
bool readParameters(const QivHUIZorvQueueElement& element, std::vector<ZorvGenericParam>& records);

// The items of a meter frame (type 63).
bool readMeters(const QivHUIZorvQueueElement& element, std::vector<MeterItem>& items);

// Parameter id and event value of a parameter event (types 14, 58).
bool readEvent(const QivHUIZorvQueueElement& element, uint8_t& paramId, uint16_t& event);

// A parameter-state frame (type 34) decoded; empty when it does not decode.
std::shared_ptr<IParametersState> readParametersState(const QivHUIZorvQueueElement& element);

// Calls visit for each readable parameter of the active setup.
void forEachActiveParameter(IParametersState& state, const std::function<void(const ZorvGenericParam&)>& visit);

}  // namespace UnitFrames
}  // namespace Qiv
