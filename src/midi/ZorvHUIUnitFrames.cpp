/*
 * Turns raw unit frames into parameter records, meter items, events or a decoded parameter state.
 * The two record readers share bulkCount, which compares the announced count with the bytes held
 * before any record is touched. Events have a size check of their own, and parameter states go
 * through the codec. A reader that refuses a frame reports false or an empty pointer, and callers
 * must test that before using the output.
 */
#include "midi/ZorvHUIUnitFrames.h"

#include <algorithm>

#include "core/LoggerFactoryQiv.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "proxy/IParametersState.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/ZorvCodec.h"
#include "proxy/messages/ZorvTypes.h"

#include "midi/HUILog.h"

namespace Qiv {
namespace UnitFrames {

namespace {

// Record count at byte 13, one byte not used, records from byte 15.
constexpr uint32_t COUNT_AT = ZORV_HEADER_SIZE;
constexpr uint32_t RECORDS_AT = ZORV_HEADER_SIZE + 2;

uint16_t readU16(const unsigned char* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

const unsigned char* bytesOf(const QivHUIZorvQueueElement& element) {
    return reinterpret_cast<const unsigned char*>(element.getMsg());
}

// The record count of a bulk whose records are recordSize bytes each, when
// the payload holds all of them and the two count bytes.
bool bulkCount(const QivHUIZorvQueueElement& element, uint32_t recordSize, uint32_t& count) {
    const unsigned char* frame = bytesOf(element);
    const uint32_t size = element.getMsgSize();
    // The count is byte 13, so a frame needs at least 14 bytes before it can be read. This also
    // keeps the subtraction below from wrapping.
    if (frame == nullptr || size <= COUNT_AT) {
        HUI_LOG(WARNING_LEVEL, "Unit frame of type " << unsigned(element.getMsgType()) << " from ID: "
                                                     << element.getReceiver() << " has no record count (" << size
                                                     << " bytes), ignored.");
        return false;
    }
    count = frame[COUNT_AT];
    const uint32_t payload = size - ZORV_HEADER_SIZE;
    // Three records of 3 bytes need 3 * 3 + 2 = 11 payload bytes, a frame of 24. A longer payload
    // is accepted and its rest ignored. The count is one byte, so the product cannot overflow.
    if (payload < recordSize * count + 2) {
        HUI_LOG(WARNING_LEVEL, "Unit frame of type " << unsigned(element.getMsgType()) << " from ID: "
                                                     << element.getReceiver() << " announces " << count
                                                     << " records but holds " << payload
                                                     << " payload bytes, ignored.");
        return false;
    }
    return true;
}

}  // namespace

// The message type fixes the record size: 2 bytes for an id and an 8-bit value, 3 for an id and a
// 16-bit value. Records are appended, so the caller should pass an empty vector.
bool readParameters(const QivHUIZorvQueueElement& element, std::vector<ZorvGenericParam>& records) {
    uint32_t recordSize = 0;
    switch (element.getMsgType()) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_HUI_PARAMETER_CHANGE:
        case ZORV_MSG_PARAMETER_BULK: recordSize = 2; break;
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH: recordSize = 3; break;
        default: return false;
    }
    uint32_t count = 0;
    if (!bulkCount(element, recordSize, count)) return false;
    const unsigned char* record = bytesOf(element) + RECORDS_AT;
    records.reserve(count);
    for (uint32_t i = 0; i < count; ++i, record += recordSize) {
        ZorvGenericParam param;
        param.id = record[0];
        // The 16-bit value has its low byte first: record bytes 7, 0x34, 0x12 are id 7 with value
        // 0x1234.
        param.value = recordSize == 2 ? record[1] : readU16(record + 1);
        param.vid = element.getVirtualId();
        param.high = recordSize == 3;
        records.push_back(param);
    }
    return true;
}

bool readMeters(const QivHUIZorvQueueElement& element, std::vector<MeterItem>& items) {
    if (element.getMsgType() != ZORV_MSG_MULTI_VID_METERS) return false;
    uint32_t count = 0;
    if (!bulkCount(element, 3, count)) return false;
    const unsigned char* item = bytesOf(element) + RECORDS_AT;
    items.reserve(count);
    // Each item is channel, parameter id and value, in the field order of MeterItem.
    for (uint32_t i = 0; i < count; ++i, item += 3) items.push_back({item[0], item[1], item[2]});
    return true;
}

bool readEvent(const QivHUIZorvQueueElement& element, uint8_t& paramId, uint16_t& event) {
    const unsigned char* frame = bytesOf(element);
    // One id byte and two event bytes follow the header, so 16 bytes are the minimum.
    if (frame == nullptr || element.getMsgSize() < ZORV_HEADER_SIZE + 3) {
        HUI_LOG(WARNING_LEVEL, "Parameter event from ID: " << element.getReceiver() << " too short ("
                                                           << element.getMsgSize() << " bytes), ignored.");
        return false;
    }
    paramId = frame[ZORV_HEADER_SIZE];
    event = readU16(frame + ZORV_HEADER_SIZE + 1);
    return true;
}

std::shared_ptr<IParametersState> readParametersState(const QivHUIZorvQueueElement& element) {
    if (element.getMsg() == nullptr || element.getMsgType() != ZORV_MSG_PARAMETERS_STATE) return nullptr;
    // Owns the body while it is being decoded, so the early return after a failed decode frees it
    // through ZorvBodyDeleter.
    std::unique_ptr<zorv_parameters_state_reply_t, ZorvBodyDeleter<zorv_parameters_state_reply_t>> body(
        new zorv_parameters_state_reply_t{});
    if (!zorv_decode_parameters_state_info(element.getMsg(), element.getMsgSize(), body.get())) {
        HUI_LOG(WARNING_LEVEL, "Parameter state from ID: " << element.getReceiver() << " does not decode ("
                                                           << element.getMsgSize() << " bytes), ignored.");
        return nullptr;
    }
    // release gives up ownership, so the deleter above no longer frees the body that the reply
    // object now receives.
    return std::make_shared<ParametersStateReply>(body.release());
}

void forEachActiveParameter(IParametersState& state, const std::function<void(const ZorvGenericParam&)>& visit) {
    const uint8_t active = state.getActiveSetup();
    // An active setup beyond the list means there is nothing to visit; this also covers a state
    // without setups.
    if (active >= state.getSetupsSize()) return;
    // Indexes are bytes: a longer list would only be read again from its start.
    const uint32_t count = std::min<uint32_t>(state.getGenericParametersSize(), 256);
    for (uint32_t i = 0; i < count; ++i) {
        ZorvGenericParam param;
        // A parameter that cannot be read is skipped, and the loop goes on with the next index.
        if (state.getGenericParameter(active, static_cast<uint8_t>(i), param)) visit(param);
    }
}

}  // namespace UnitFrames
}  // namespace Qiv
