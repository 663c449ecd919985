/*
 * Reads the message type from byte 1 of a frame and picks the decoder for it. Element lists go
 * through convertElementReply, which decodes and checks them and builds a connection point from
 * one controller and its children; pair frames use the version-1 factory's convert. A failed
 * decode ends in an exception, and a finished record gets ZORV_VID_NONE as its virtual id before
 * it is handed out.
 */
#include "proxy/ReplyMessageFactory_v2.h"

#include <optional>
#include <string>

#include "connectors/CodecHelper.h"
#include "connectors/ConnectionPoint.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/QivExceptions.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/messages/ReplyMessages.h"

namespace Qiv {

namespace {

// Callers pass their own __LINE__; taken in here, it would name this helper for every failure.
[[noreturn]] void parseError(long line, const std::string& cause) {
    throw exception::msg_parse_error(ReplyMessageFactory_v2::SOURCE, line, cause);
}

}  // namespace

std::shared_ptr<IReplyMessage> ReplyMessageFactory_v2::create(uint32_t size, char* frame, bool serviceMode,
                                                              bool& pushToDelegate, bool& forwardToMediators) {
    // The scope log reads the process clock, a system call: only when it logs.
    std::optional<ScopeLogger> scope;
    // The optional is declared outside this if, so the scope log lasts until create() is left,
    // also by an exception.
    if (LoggerQiv::GetInstance()->isEnabled(ILoggerLevel::DEBUG_LEVEL))
        scope.emplace(__FILE__, __LINE__, "ReplyMessageFactory_v2::create", ILoggerLevel::DEBUG_LEVEL);
    // Set before decoding, so the flags hold even when the decoder fails or an unknown type gives
    // null. Outside service mode the caller's values stay untouched.
    if (serviceMode) {
        pushToDelegate = true;
        forwardToMediators = true;
    }
    // A null frame or one shorter than two bytes counts as type 0 and is not read.
    const uint8_t type = (frame != nullptr && size >= 2) ? static_cast<uint8_t>(frame[1]) : 0;
    QIV_LOG_TRACE("Msg type received: " << static_cast<unsigned>(type));

    std::shared_ptr<IReplyMessage> record;
    switch (type) {
        case ZORV_MSG_CONNECTION_INIT_REPLY:
            QIV_LOG_INFO("Connection init reply received");
            record = convertElementReply<zorv_connection_init_reply_v2_t>(size, frame, zorv_decode_con_init_reply_v2);
            break;
        case ZORV_MSG_CONNECTION_CHANGE_NOTIF:
            QIV_LOG_INFO("Connection change notification received");
            record = convertElementReply<zorv_connection_init_reply_v2_t>(size, frame,
                                                                          zorv_decode_connection_change_notif_v2);
            break;
        // Both types share one struct and decoder. Parse errors raised in this convert name the
        // version-1 factory's SOURCE.
        case ZORV_MSG_PAIR_REPLY:
        case ZORV_MSG_PAIR_STATUS:
            record = ReplyMessageFactory::convert<zorv_pair_status_v2_t, PairStatusRecv>(size, frame,
                                                                                        zorv_decode_pair_status_v2);
            break;
        case ZORV_MSG_SETTINGS_CHANGED:
            record = std::make_shared<SettingsChangedRecv>();
            break;
        default:
            if (serviceMode) return nullptr;
            throw exception::msg_type_not_known(SOURCE, __LINE__, std::to_string(type));
    }
    if (record) record->setVirtualId(ZORV_VID_NONE);
    return record;
}

template <typename T>
std::shared_ptr<IReplyMessage> ReplyMessageFactory_v2::convertElementReply(uint32_t size, char* frame,
                                                                           bool (*decoder)(const char*, uint32_t, T*)) {
    if (frame == nullptr || size < ZORV_HEADER_SIZE) parseError(__LINE__, "zorv_check_header(msg_size) FAILED");
    ZorvBody<T> body(new T{});  // releases the element array on every way out
    if (!decoder(frame, size, body.get())) parseError(__LINE__, "qiv_decode_create_con_init_reply() FAILED");
    const T& reply = *body;
    // Element 0 is read unconditionally below, so an empty list or a null array must stop here.
    if (!(reply.no_elements && reply.elements != nullptr))
        parseError(__LINE__, "if((reply.no_elements) && (reply.elements != NULL)) FAILED");

    ConnectionEntry controller(&reply.elements[0], IConnectionPoint::POINT_CONTROLLER);
    ConnectionPoint point(controller);
    // Element 0 is the controller, so children start at 1: with no_elements = 3, elements 1 and 2
    // become children; with 1, the controller stands alone.
    for (unsigned i = 1; i < reply.no_elements; ++i) {
        ConnectionEntry child(&reply.elements[i], IConnectionPoint::POINT_CHILD);
        child.setControllerId(controller.getId());
        point.addChild(child);
    }
    CodecHelper::printConnectionReply_v2(reply, ILoggerLevel::WARNING_LEVEL);

    auto record = std::make_shared<ConnectionInfoReply>();
    record->setConnectionPoint(point);
    record->setSequenceNumber(reply.header.seq);
    record->setMsgType(reply.header.msg_type);
    return record;
}

// The template body is visible only in this source file, so other sources link against this
// instantiation; a further T needs its own line here.
template std::shared_ptr<IReplyMessage> ReplyMessageFactory_v2::convertElementReply<zorv_connection_init_reply_v2_t>(
    uint32_t, char*, bool (*)(const char*, uint32_t, zorv_connection_init_reply_v2_t*));

}  // namespace Qiv
