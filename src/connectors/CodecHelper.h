#pragma once

// Writes decoded device frames to the log in a fixed, readable form. Every
// printer that takes a level formats nothing while that level is disabled.

#include <cstdint>
#include <memory>

#include "core/ILoggerLevel.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ZorvCodec.h"

namespace Qiv {

class CodecHelper {
public:
    static void printHeader(std::shared_ptr<IReplyMessage> record, ILoggerLevel::Level level);
    static void printHeader(const zorv_header_str& header, ILoggerLevel::Level level);

    static void printConnectionReply(const zorv_connection_init_reply_t& reply, ILoggerLevel::Level level);
    static void printConnectionElements(uint8_t count, zorv_connection_element_str* elements,
                                        ILoggerLevel::Level level);
    static void printConnectionReply_v2(const zorv_connection_init_reply_v2_t& reply,
                                        ILoggerLevel::Level level);
    static void printConnectionElements_v2(uint8_t count, zorv_connection_element_v2_str* elements,
                                           ILoggerLevel::Level level);

    static void printPairReply(const zorv_pair_reply_t& reply, ILoggerLevel::Level level);

    static void printParameterBulk(const zorv_parameter_bulk_str& bulk, ILoggerLevel::Level level);
    static void printParameters(uint8_t count, zorv_parameter_str* items, ILoggerLevel::Level level);
    static void printParameterBulkHigh(const zorv_parameter_high_bulk_str& bulk, ILoggerLevel::Level level);
    static void printParametersHigh(uint8_t count, zorv_parameter_high_str* items, ILoggerLevel::Level level);
    static void printParameterBulk(const zorv_parameter_vid_bulk_str& bulk, ILoggerLevel::Level level);
    static void printParameters(uint8_t count, zorv_parameter_vid_str* items, ILoggerLevel::Level level);

    static void printParameterEvent(const zorv_parameter_event_str& event, ILoggerLevel::Level level);

    // To the hardware-trace log: the unit's feedback text, or an error line
    // when the payload holds no terminated text.
    static void printPayload(const zorv_custom_payload_str& payload);
};

}  // namespace Qiv
