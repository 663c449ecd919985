/*
 * Turns decoded frames into log lines. A frame printer writes a title, gives the header to
 * printHeader and hands the item array with its count to the matching list printer. Frame and list
 * printers test the level first, so a disabled level costs one check and no formatting. The list
 * printers can also be called alone, which is why they repeat that test and accept a null array.
 * Nothing is kept between calls and the arrays are only read. printPayload stands apart: it takes
 * no level and writes to the hardware-trace logger.
 */
#include "connectors/CodecHelper.h"

#include <cstring>
#include <sstream>

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

// Bytes would otherwise print as characters.
unsigned num(uint8_t value) { return value; }

// Tested once up front, so that a printer skips its whole body, including the loop over the items,
// when the level is off.
bool enabled(ILoggerLevel::Level level) { return LoggerQiv::GetInstance()->isEnabled(level); }

}  // namespace

void CodecHelper::printHeader(std::shared_ptr<IReplyMessage> record, ILoggerLevel::Level level) {
    // An empty pointer is ignored, so callers need not check the record first.
    if (!record) return;
    QIV_LOG(level, "MsgType: " << num(record->getMsgType()) << ", Seq: " << num(record->getSequenceNumber())
                               << "Receiver: " << record->getReceiver() << ", Sender: " << record->getSender());
}

void CodecHelper::printHeader(const zorv_header_str& header, ILoggerLevel::Level level) {
    QIV_LOG(level, "MsgType: " << num(header.msg_type) << ", IF: " << num(header.if_version)
                               << ", Seq: " << num(header.seq));
    QIV_LOG(level, "Receiver: " << header.receiver << ", Sender: " << header.sender);
}

void CodecHelper::printConnectionReply(const zorv_connection_init_reply_t& reply, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv Connection Init Reply received.");
    printHeader(reply.header, level);
    printConnectionElements(reply.no_elements, reply.elements, level);
}

void CodecHelper::printConnectionElements(uint8_t count, zorv_connection_element_str* elements,
                                          ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Elements on list: ");
    // The title is already out here: a null array leaves a title without items, whatever count
    // says.
    if (elements == nullptr) return;
    // count is taken as the array's length, so the caller must supply at least that many records.
    for (unsigned i = 0; i < count; ++i) {
        const zorv_connection_element_str& e = elements[i];
        // hw_type is streamed directly. Through num it would be cut to its low 8 bits, and a type
        // of 300 would print as 44.
        QIV_LOG(level, "Id: " << e.id << ", IF: " << num(e.if_version) << ", SLOT: " << num(e.slot)
                              << ", HWT: " << e.hw_type << ", HWV: " << e.hw_version << ", MAJ: " << e.sw_major
                              << ", MIN: " << e.sw_minor);
    }
}

void CodecHelper::printConnectionReply_v2(const zorv_connection_init_reply_v2_t& reply,
                                          ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv Connection Init Reply received.");
    printHeader(reply.header, level);
    printConnectionElements_v2(reply.no_elements, reply.elements, level);
}

void CodecHelper::printConnectionElements_v2(uint8_t count, zorv_connection_element_v2_str* elements,
                                             ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Elements on list: ");
    if (elements == nullptr) return;
    for (unsigned i = 0; i < count; ++i) {
        const zorv_connection_element_v2_str& e = elements[i];
        QIV_LOG(level, "Id: " << e.id << ", IF: " << num(e.if_version) << ", VENDOR_ID: " << e.vendor_id
                              << ", SLOT: " << num(e.slot) << ", HWT: " << e.hw_type << ", HWV: " << e.hw_version
                              << ", MAJ: " << e.sw_major << ", MIN: " << e.sw_minor
                              << ", SW_ACTIVE: " << num(e.sw_status) << ", PAIRED: " << num(e.paired));
    }
}

void CodecHelper::printPairReply(const zorv_pair_reply_t& reply, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    // Any set status prints as 1, so the number the frame carried is not visible in the log.
    QIV_LOG(level, "PAIR reply received with status/cause: " << (reply.status ? 1 : 0) << "/" << reply.cause);
    printHeader(reply.header, level);
}

void CodecHelper::printParameterBulk(const zorv_parameter_bulk_str& bulk, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv Parameter Bulk received:");
    printHeader(bulk.header, level);
    printParameters(bulk.count, bulk.params, level);
}

void CodecHelper::printParameters(uint8_t count, zorv_parameter_str* items, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    // The pairs are joined first so that the list stays on one log line: ids 1 and 2 with values
    // 64 and 0 give "(1/64) (2/0) ".
    std::ostringstream out;
    // The null test sits in the loop condition, so a null array still logs the line, with an empty
    // list.
    for (unsigned i = 0; items != nullptr && i < count; ++i)
        out << "(" << num(items[i].id) << "/" << num(items[i].value) << ") ";
    QIV_LOG(level, "Parameters(Id/Value): " << out.str());
}

void CodecHelper::printParameterBulkHigh(const zorv_parameter_high_bulk_str& bulk, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv Parameter Bulk received:");
    printHeader(bulk.header, level);
    printParametersHigh(bulk.count, bulk.params, level);
}

void CodecHelper::printParametersHigh(uint8_t count, zorv_parameter_high_str* items, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    std::ostringstream out;
    for (unsigned i = 0; items != nullptr && i < count; ++i)
        out << "(" << num(items[i].id) << "/" << items[i].value << ") ";
    QIV_LOG(level, "Parameters(Id/Value): " << out.str());
}

// The type of bulk.params selects the printParameters overload that adds the VID. The title is the
// same as for the plain bulk.
void CodecHelper::printParameterBulk(const zorv_parameter_vid_bulk_str& bulk, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv Parameter Bulk received:");
    printHeader(bulk.header, level);
    printParameters(bulk.count, bulk.params, level);
}

void CodecHelper::printParameters(uint8_t count, zorv_parameter_vid_str* items, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    // Each entry has three numbers although the label names two: "(VID: 2/7/100)" is vid 2, id 7,
    // value 100.
    std::ostringstream out;
    for (unsigned i = 0; items != nullptr && i < count; ++i)
        out << "(VID: " << num(items[i].vid) << "/" << num(items[i].id) << "/" << num(items[i].value) << ") ";
    QIV_LOG(level, "Parameters(Id/Value): " << out.str());
}

void CodecHelper::printParameterEvent(const zorv_parameter_event_str& event, ILoggerLevel::Level level) {
    if (!enabled(level)) return;
    QIV_LOG(level, "Qiv parameter event: ");
    printHeader(event.header, level);
    QIV_LOG(level, "param_id: " << num(event.param_id) << ", param_event:" << event.event);
}

void CodecHelper::printPayload(const zorv_custom_payload_str& payload) {
    const auto* text = reinterpret_cast<const char*>(payload.payload);
    // Length and pointer are tested before memchr reads anything. The search stays within length:
    // "ok" plus a zero byte with length 3 is accepted, the same two letters with length 2 are not.
    const bool terminated = payload.length != 0 && text != nullptr && std::memchr(text, 0, payload.length) != nullptr;
    if (terminated) {
        // escapeControl gets no length, so the zero byte found above is what bounds the text.
        QIV_LOG_TO(DefaultLogger::HW_TRACE_LOGGER, ILoggerLevel::INFO_LEVEL,
                   "FEEDBACK: " << StringHelper::escapeControl(text));
    } else {
        // An empty payload and a null pointer end here too, not only text without an end.
        QIV_LOG_TO(DefaultLogger::HW_TRACE_LOGGER, ILoggerLevel::ERROR_LEVEL,
                   "FEEDBACK ERROR - UNIT RETURNS corrupted message.");
    }
}

}  // namespace Qiv
