/*
 * Turns a received frame into a typed reply record and tells the caller, through two flags,
 * whether the delegate and the mediators should get it. A frame passes from create to createAt,
 * which unwraps a virtual header, and on to dispatch, which picks the decoder by message type.
 * Container fragments are collected per sender and container id until complete; the whole then
 * goes through createAt again. A null record means there is nothing to deliver, while malformed
 * frames throw. The pending containers are shared by all calls and not locked here, so calls on
 * one factory must not overlap.
 */
#include "proxy/ReplyMessageFactory.h"

#include <cstring>
#include <optional>
#include <string>

#include "connectors/CodecHelper.h"
#include "connectors/ConnectionPoint.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

namespace {

// Container fragment: header, container id u32, part u8, parts u8,
// total size u16, fragment size u16, then the data.
constexpr uint32_t CONTAINER_ID_OFFSET = 13;
constexpr uint32_t CONTAINER_PART_OFFSET = 17;
constexpr uint32_t CONTAINER_PARTS_OFFSET = 18;
constexpr uint32_t CONTAINER_TOTAL_OFFSET = 19;
constexpr uint32_t CONTAINER_FRAGMENT_OFFSET = 21;
// The header and the fields before the data add up to 13 + 4 + 1 + 1 + 2 + 2 = 23, which is also
// the smallest size a fragment may have.
constexpr uint32_t CONTAINER_DATA_OFFSET = 23;

// Virtual-header wrapper: header, virtual id u8, inner type u8, inner body.
constexpr uint32_t WRAPPER_SIZE = 15;

// The line comes from the caller, so the exception points at the check that failed and not at this
// helper. Since it never returns, code after a failed check can rely on the condition.
[[noreturn]] void parseError(long line, const std::string& cause) {
    throw exception::msg_parse_error(ReplyMessageFactory::SOURCE, line, cause);
}

// Plain char may be signed, and a byte above 127 would then read as a negative number; fields are
// therefore read through this unsigned view.
const uint8_t* bytes(const char* frame) { return reinterpret_cast<const uint8_t*>(frame); }

// Sender of a frame, or the "no sender" value when the frame is too short.
uint32_t senderOf(const char* frame, uint32_t size) {
    // The sender occupies bytes 8 to 11, so 12 bytes are enough here even though a full header is
    // longer. This lets log and error texts name the sender of a frame that is cut short.
    if (frame == nullptr || size < 12) return 0xFFFFFFFFu;
    return zorv_get_u32(bytes(frame) + 8);
}

// A uint8_t streams as a character, so 65 would be logged as A; widening it logs the number.
unsigned num(uint8_t value) { return value; }

// Runs before a decoder is called, so that a null frame or one without a full header is refused
// with the caller's own line and text.
void requireHeader(char* frame, uint32_t size, long line, const char* cause) {
    if (frame == nullptr || size < ZORV_HEADER_SIZE) parseError(line, cause);
}

}  // namespace

// A limit of 0 becomes 1, because the container being assembled needs a slot itself.
ReplyMessageFactory::ReplyMessageFactory(std::size_t maxPending_, std::chrono::steady_clock::duration timeout_)
    : maxPending(maxPending_ == 0 ? 1 : maxPending_), timeout(timeout_) {}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::create(uint32_t size, char* frame, bool serviceMode,
                                                           bool& pushToDelegate, bool& forwardToMediators) {
    // Stale containers go before the frame is looked at, so a late fragment starts a new container
    // and is not added to an expired one. Expiry is checked only when a frame arrives; with
    // nothing pending the clock is not read.
    if (!containers.empty()) dropExpired(std::chrono::steady_clock::now());
    return createAt(size, frame, serviceMode, pushToDelegate, forwardToMediators, 0);
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::createAt(uint32_t size, char* frame, bool serviceMode,
                                                             bool& pushToDelegate, bool& forwardToMediators,
                                                             unsigned depth) {
    // The scope log reads the process clock, a system call: only when it logs.
    std::optional<ScopeLogger> scope;
    if (LoggerQiv::GetInstance()->isEnabled(ILoggerLevel::DEBUG_LEVEL))
        scope.emplace(__FILE__, __LINE__, "ReplyMessageFactory::create", ILoggerLevel::DEBUG_LEVEL);
    // Set before dispatch, which may still clear them for single message types. Outside service
    // mode the caller's own values stand unless a message type changes them.
    if (serviceMode) {
        pushToDelegate = true;
        forwardToMediators = true;
    }
    // The type is the second byte of the frame. A null frame or one shorter than two bytes goes on
    // as type 0 and is not read.
    uint8_t type = (frame != nullptr && size >= 2) ? bytes(frame)[1] : 0;
    QIV_LOG_TRACE("Msg type received: " << num(type));

    uint8_t vid = ZORV_VID_NONE;
    std::unique_ptr<char[]> inner;
    if (type == ZORV_MSG_VIRTUAL_HEADER) {
        // A wrapper shorter than its own fields would underflow the inner
        // frame's size. The inner length field is the wrapper's less two, in
        // 16 bits; the decoders read no further than the inner size whatever
        // it says.
        if (size < WRAPPER_SIZE) parseError(__LINE__, "Decode virtual header FAILED");
        vid = bytes(frame)[13];
        type = bytes(frame)[14];
        // The inner frame is the wrapper without its two extra bytes: a wrapper of 20 bytes gives
        // 18, made of the 13-byte header and the 5 bytes that follow offset 15.
        const uint32_t innerSize = size - 2;
        inner.reset(new char[innerSize]);
        std::memcpy(inner.get(), frame, ZORV_HEADER_SIZE);
        std::memcpy(inner.get() + ZORV_HEADER_SIZE, frame + WRAPPER_SIZE, size - WRAPPER_SIZE);
        // The copied header still names the wrapper's type; the inner type must replace it because
        // records take their message type from the header.
        inner[1] = static_cast<char>(type);
        zorv_put_u16(reinterpret_cast<uint8_t*>(inner.get()) + 2,
                     static_cast<uint16_t>(zorv_get_u16(bytes(frame) + 2) - 2));
        // From here on frame points into inner, which has to live until dispatch has returned.
        frame = inner.get();
        size = innerSize;
    }

    std::shared_ptr<IReplyMessage> record =
        dispatch(type, size, frame, serviceMode, pushToDelegate, forwardToMediators, depth);

    CodecHelper::printHeader(record, ILoggerLevel::TRACE_LEVEL);
    if (record) record->setVirtualId(vid);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::dispatch(uint8_t type, uint32_t size, char* frame,
                                                             bool serviceMode, bool& pushToDelegate,
                                                             bool& forwardToMediators, unsigned depth) {
    std::shared_ptr<IReplyMessage> record;
    // A case may change the flags as well as build the record, and the flags count even when the
    // record is null. Type is the inner one for a wrapped frame.
    switch (type) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_PARAMETER_BULK:
            return convertParamBulk(size, frame);
        case ZORV_MSG_HUI_PARAMETER_CHANGE:
            // These two variants decode exactly like the plain parameter changes; they differ only
            // in being kept from the mediators, in service mode too.
            forwardToMediators = false;
            return convertParamBulk(size, frame);
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
            return convertParamBulkHigh(size, frame);
        case ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH:
            forwardToMediators = false;
            return convertParamBulkHigh(size, frame);
        case ZORV_MSG_PARAMETER_VID_BULK:
        case ZORV_MSG_PARAMETER_VID_BULK_EXT:
            return convertParamVidBulk(size, frame);
        case ZORV_MSG_CONNECTION_INIT_REPLY:
            QIV_LOG_INFO("Connection init reply received");
            return convertElementReply<zorv_connection_init_reply_t>(size, frame, zorv_decode_con_init_reply);
        case ZORV_MSG_CONNECTION_CHANGE_NOTIF:
            QIV_LOG_INFO("Connection change notification received");
            return convertElementReply<zorv_connection_init_reply_t>(size, frame,
                                                                     zorv_decode_connection_change_notif);
        case ZORV_MSG_PAIR_REPLY:
            return convertElementReply(size, frame);
        // Heartbeats need no record; they are logged and end here.
        case ZORV_MSG_HEARTBEAT:
            QIV_LOG_TRACE("Heartbeat received " << senderOf(frame, size));
            return nullptr;
        case ZORV_MSG_HEARTBEAT_REPLY:
            QIV_LOG_INFO("ZORV_MSG_HEARTBEAT_REPLY with size: " << size);
            return nullptr;
        case ZORV_MSG_CUSTOM_PAYLOAD:
            // Clears both flags even in service mode, since this runs after createAt has set them.
            pushToDelegate = false;
            forwardToMediators = false;
            return convertCustomPayload(size, frame);
        case ZORV_MSG_PARAMETER_EVENT:
            return convertParamEvent(size, frame);
        case ZORV_MSG_SW_SET_REPLY:
            return convertSWSetReply(size, frame);
        case ZORV_MSG_SW_UPGRADE_START_REPLY:
            return convertSWUpgradeStartReply(size, frame);
        case ZORV_MSG_DFU_UPGRADE_REPLY:
            return convertDFUUpgradeReply(size, frame);
        case ZORV_MSG_CONFIG_EXT_SET_REPLY:
            return convertConfigExtSetReply(size, frame);
        case ZORV_MSG_CONFIG_EXT_GET_REPLY:
            return convertConfigExtGetReply(size, frame);
        case ZORV_MSG_SET_SWITCH_STATE:
            return convert<zorv_set_switch_state_t, SetSwitchState>(size, frame, zorv_decode_set_switch_state);
        case ZORV_MSG_GET_SWITCHES_STATE_REPLY:
            return convert<zorv_get_switches_state_reply_t, GetSwitchesReply>(size, frame,
                                                                             zorv_decode_get_switches_state_reply);
        case ZORV_MSG_PARAMETERS_STATE:
            record = convert<zorv_parameters_state_reply_t, ParametersStateReply>(size, frame,
                                                                                 zorv_decode_parameters_state_info);
            QIV_LOG_INFO("ZORV_MSG_PARAMETERS_STATE, seq: " << num(record->getSequenceNumber()));
            return record;
        case ZORV_MSG_PARAMETERS_CONFIG_REPLY:
            record = convert<zorv_parameters_config_reply_t, ParametersConfigReply>(
                size, frame, zorv_decode_parameters_config_reply);
            QIV_LOG_INFO("ZORV_MSG_PARAMETERS_CONFIG_REPLY, seq: " << num(record->getSequenceNumber()));
            return record;
        case ZORV_MSG_PARAMETERS_SET_SETUP:
            return convert<zorv_parameters_set_setup_t, ParametersSetSetup>(size, frame,
                                                                           zorv_decode_parameters_set_setup);
        case ZORV_MSG_CONTAINER:
            // In service mode the fragments travel on as they came, so nothing is stored and no
            // container state builds up.
            if (serviceMode) {
                QIV_LOG_TRACE("Container message in service mode - forwarding without reassembly");
                forwardToMediators = true;
                return nullptr;
            }
            return reassemble(size, frame, pushToDelegate, forwardToMediators, depth);
        case ZORV_MSG_VIRTUAL_HEADER:
            return nullptr;  // a wrapper inside a wrapper is not unwrapped again
        case ZORV_MSG_CONNECTION_INFO_EXT_NOTIF:
            return convert<zorv_connection_info_ext_notif_t, ConnectionInfoExt>(size, frame, zorv_decode_con_info_ext);
        case ZORV_MSG_SET_UNIT_MODE:
            return convert<zorv_set_unit_mode_t, UnitModeSetRecv>(size, frame, zorv_decode_set_unit_mode);
        case ZORV_MSG_UNIT_MODE_STATUS:
            return convert<zorv_unit_mode_status_t, UnitModeSetupReply>(size, frame, zorv_decode_unit_mode_status);
        case ZORV_MSG_COPY_REQUEST:
            return convert<zorv_copy_request_t, CopyRequestRecv>(size, frame, zorv_decode_copy_request);
        case ZORV_MSG_HW_CONFIG:
        case ZORV_MSG_PLUGIN_HW_CONFIG:
            return convert<zorv_parameter_bulk_str, HWConfigReply>(size, frame, zorv_decode_parameter_bulk);
        case ZORV_MSG_GENERIC_REPLY:
        case ZORV_MSG_CLIENT_STATE:
            return convert<zorv_generic_reply_str, GenericReply>(size, frame, zorv_decode_generic_reply);
        case ZORV_MSG_MINOR_UPGRADE_READ_REPLY:
            return convert<zorv_qiv_minor_upgrade_read_reply_str, QivMinorUpgradeReadReply>(
                size, frame, zorv_decode_qiv_minor_upgrade_read_reply);
        case ZORV_MSG_HW_CONFIG_HIGH:
            return convert<zorv_parameter_high_bulk_str, HWConfigReply>(size, frame, zorv_decode_parameter_high_bulk);
        case ZORV_MSG_MULTI_VID_METERS:
            // Left undecoded: the delegate is told to take the frame, the mediators are not, and
            // no record is made.
            pushToDelegate = true;
            forwardToMediators = false;
            return nullptr;
        case ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF:
            return convert<zorv_channel_description_ext_notif_t, ChannelDescriptionExt>(
                size, frame, zorv_decode_channel_description_ext);
        default:
            break;
    }
    // In service mode an unknown type is still passed on by the flags, so it is no error there.
    // Otherwise it throws, which tells the caller that the type is unknown and not that the frame
    // is damaged.
    if (serviceMode) return nullptr;
    throw exception::msg_type_not_known(SOURCE, __LINE__,
                                        "msg_type: " + std::to_string(type) +
                                            " Element: " + std::to_string(senderOf(frame, size)));
}

// ---- container reassembly ----

std::shared_ptr<IReplyMessage> ReplyMessageFactory::reassemble(uint32_t size, char* frame, bool& pushToDelegate,
                                                               bool& forwardToMediators, unsigned depth) {
    const uint8_t* p = bytes(frame);
    if (frame == nullptr || size < CONTAINER_DATA_OFFSET) {
        // The container id ends at byte 17, so a fragment of 17 to 22 bytes still names its
        // container, which can no longer be completed and is dropped. A shorter one cannot be
        // matched to a container.
        if (size >= CONTAINER_PART_OFFSET) dropContainer(senderOf(frame, size), zorv_get_u32(p + CONTAINER_ID_OFFSET));
        parseError(__LINE__, "Decode container fragment FAILED");
    }
    const uint32_t sender = senderOf(frame, size);
    QIV_LOG_INFO("REASSEMBLY: Received container fragment from sender: " << sender << ", size: " << size);
    const uint32_t id = zorv_get_u32(p + CONTAINER_ID_OFFSET);
    QIV_LOG_INFO("REASSEMBLY: Container ID: " << id << ", part: " << num(p[CONTAINER_PART_OFFSET]) << "/"
                                              << num(p[CONTAINER_PARTS_OFFSET]));
    const uint16_t totalSize = zorv_get_u16(p + CONTAINER_TOTAL_OFFSET);
    const uint16_t fragmentSize = zorv_get_u16(p + CONTAINER_FRAGMENT_OFFSET);

    zorv_container_factory_iter_t* state = nullptr;
    // Looked up with find and not with the index operator, so that a fragment refused below leaves
    // no empty entry for its sender.
    if (auto s = containers.find(sender); s != containers.end()) {
        if (auto c = s->second.find(id); c != s->second.end()) state = &c->second;
    }

    // A fragment that contradicts its frame or its container spoils the whole
    // container: forget it rather than hand on a frame stitched from garbage.
    const bool fits = CONTAINER_DATA_OFFSET + static_cast<uint32_t>(fragmentSize) <= size &&
                      totalSize >= ZORV_HEADER_SIZE && fragmentSize <= totalSize;
    // A fragment of 60 bytes needs a frame of at least 23 + 60 = 83. The total must cover a header
    // because the finished container is itself parsed as a frame.
    if (!fits) {
        dropContainer(sender, id);
        parseError(__LINE__, "Decode container fragment FAILED");
    }
    // Every fragment must repeat the total of the first, whose buffer was sized by it. The sum is
    // not cut to 16 bits, so 60000 + 10000 is compared as 70000 and cannot wrap round to a value
    // that seems to fit.
    if (state != nullptr && (state->total != totalSize || state->filled + fragmentSize > state->total)) {
        dropContainer(sender, id);
        parseError(__LINE__, "Container fragment does not match container " + std::to_string(id));
    }

    if (state == nullptr) {
        QIV_LOG_INFO("REASSEMBLY: Starting new reassembly for sender: " << sender << ", container ID: " << id);
        // Room is made before the new entry is added, so the number of pending containers stays
        // within the limit. It also comes before the sender's entry is touched, because dropping
        // the oldest may erase that very entry.
        if (pendingContainers() >= maxPending) dropOldest();
        zorv_container_factory_iter_t fresh;
        fresh.buffer.reset(new char[totalSize]);
        fresh.total = totalSize;
        fresh.id = id;
        // The pointer refers to the entry inside the map, so the steps below update the stored
        // container directly.
        state = &(containers[sender][id] = std::move(fresh));
    }
    QIV_LOG_INFO("REASSEMBLY: Container payload size: " << size - ZORV_HEADER_SIZE);

    // Data is appended in order of arrival at the current fill level. The part number and the part
    // count are only logged; they do not decide where the data goes.
    std::memcpy(state->buffer.get() + state->filled, frame + CONTAINER_DATA_OFFSET, fragmentSize);
    state->filled = static_cast<uint16_t>(state->filled + fragmentSize);
    // Each fragment renews the time, so both the expiry and the choice of the oldest go by the
    // latest fragment and not by the first.
    state->lastFragment = std::chrono::steady_clock::now();

    // Completion is decided by bytes: with a total of 100, fragments of 60 and 40 fill it to 60
    // and then to 100, and only the second goes on.
    if (state->filled != state->total) {
        QIV_LOG_INFO("REASSEMBLY: Container fragment received for sender: "
                     << sender << ", container ID: " << id << ", current size: " << state->filled
                     << ", waiting for more");
        return nullptr;
    }

    QIV_LOG_INFO("REASSEMBLY: Container message reassembly completed for sender: "
                 << sender << ", container ID: " << id << ", final size: " << state->total);
    // The buffer and the total are taken out first, because dropping the container destroys the
    // entry that state points to.
    std::unique_ptr<char[]> whole = std::move(state->buffer);
    const uint16_t total = state->total;
    // Dropped before the content is parsed, so that nothing stays pending if parsing throws, and a
    // container nested inside may use the same sender and id.
    dropContainer(sender, id);
    // A container may hold a fragment of another one, and each level calls createAt again; the
    // limit bounds this recursion.
    if (depth + 1 >= MAX_NESTING) parseError(__LINE__, "Container nesting too deep");
    // Service mode is passed as false because dispatch brings fragments here only outside it. The
    // buffer is owned by this function and outlives the nested call.
    return createAt(total, whole.get(), false, pushToDelegate, forwardToMediators, depth + 1);
}

// Counts containers across all senders, since the limit applies to their sum and not to each
// sender.
std::size_t ReplyMessageFactory::pendingContainers() const {
    std::size_t count = 0;
    for (const auto& [sender, list] : containers) count += list.size();
    return count;
}

// An unknown sender or id is ignored. A sender goes together with its last container, so that an
// empty outer map really means nothing is pending.
void ReplyMessageFactory::dropContainer(uint32_t sender, uint32_t id) {
    auto s = containers.find(sender);
    if (s == containers.end()) return;
    s->second.erase(id);
    if (s->second.empty()) containers.erase(s);
}

void ReplyMessageFactory::dropExpired(std::chrono::steady_clock::time_point now) {
    for (auto s = containers.begin(); s != containers.end();) {
        for (auto c = s->second.begin(); c != s->second.end();) {
            // A container goes only when its silence is longer than the time-out; one exactly at
            // the limit stays.
            if (now - c->second.lastFragment > timeout) {
                QIV_LOG_WARNING("REASSEMBLY: Dropping unfinished container from sender: "
                                << s->first << ", container ID: " << c->first << ", current size: "
                                << c->second.filled << ", no fragment for too long");
                // Erasing invalidates the iterator, so the loop continues from the one erase
                // returns; the same holds for the senders below.
                c = s->second.erase(c);
            } else {
                ++c;
            }
        }
        s = s->second.empty() ? containers.erase(s) : std::next(s);
    }
}

void ReplyMessageFactory::dropOldest() {
    auto oldestSender = containers.end();
    Containers::iterator oldest;
    for (auto s = containers.begin(); s != containers.end(); ++s) {
        for (auto c = s->second.begin(); c != s->second.end(); ++c) {
            // The first part of the condition must come first: oldest refers to nothing until a
            // container has been picked. Of two with equal times the one met first is kept as the
            // choice.
            if (oldestSender == containers.end() || c->second.lastFragment < oldest->second.lastFragment) {
                oldestSender = s;
                oldest = c;
            }
        }
    }
    // With nothing pending there is no container to log or drop.
    if (oldestSender == containers.end()) return;
    QIV_LOG_WARNING("REASSEMBLY: Dropping unfinished container from sender: "
                    << oldestSender->first << ", container ID: " << oldest->first << ", current size: "
                    << oldest->second.filled << ", too many unfinished containers");
    dropContainer(oldestSender->first, oldest->first);
}

// ---- conversions ----

template <typename T>
std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertElementReply(uint32_t size, char* frame,
                                                                        bool (*decoder)(const char*, uint32_t, T*)) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    ZorvBody<T> body(new T{});  // releases the element array on every way out
    if (!decoder(frame, size, body.get())) parseError(__LINE__, "qiv_decode_create_con_init_reply() FAILED");
    const T& reply = *body;
    // At least one element is required, because the first one describes the controller and is read
    // without a further check.
    if (!(reply.no_elements && reply.elements != nullptr))
        parseError(__LINE__, "if((reply.no_elements) && (reply.elements != NULL)) FAILED");

    // The controller takes its id from the sender in the header, while its hardware, software and
    // slot data come from element 0. A reply with 3 elements therefore gives one controller and
    // two children.
    const zorv_connection_element_str& first = reply.elements[0];
    ConnectionEntry controller(1, reply.header.sender, first.hw_type, first.hw_version, first.if_version, first.slot,
                               IConnectionPoint::POINT_CONTROLLER);
    controller.setSWInfo(first.sw_major, first.sw_minor, 0, first.sw_status);
    ConnectionPoint point(controller);
    for (unsigned i = 1; i < reply.no_elements; ++i) {
        const zorv_connection_element_str& e = reply.elements[i];
        ConnectionEntry child(1, e.id, e.hw_type, e.hw_version, e.if_version, e.slot, IConnectionPoint::POINT_CHILD);
        child.setSWInfo(e.sw_major, e.sw_minor, 0, e.sw_status);
        // Ties the child to the controller built above, which is why the controller comes first.
        child.setControllerId(controller.getId());
        point.addChild(child);
    }
    CodecHelper::printConnectionReply(reply, ILoggerLevel::WARNING_LEVEL);

    auto record = std::make_shared<ConnectionInfoReply>();
    record->setConnectionPoint(point);
    record->setSequenceNumber(reply.header.seq);
    record->setMsgType(reply.header.msg_type);
    return record;
}

// The template's body is in this source file, so a use in another one needs this instantiation to
// link.
template std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertElementReply<zorv_connection_init_reply_t>(
    uint32_t, char*, bool (*)(const char*, uint32_t, zorv_connection_init_reply_t*));

// A pair reply carries a status and a cause but no elements, so it gives a plain reply record
// without a connection point. The sequence number is kept so that the reply can be matched to its
// request.
std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertElementReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    zorv_pair_reply_t reply{};
    if (!zorv_decode_pair_reply(frame, size, &reply)) parseError(__LINE__, "zorv_decode_pair_reply() FAILED");
    CodecHelper::printPairReply(reply, ILoggerLevel::INFO_LEVEL);
    auto record = std::make_shared<DefaultReplyMessage>();
    record->setReplyStatus(reply.status, reply.cause);
    record->setSequenceNumber(reply.header.seq);
    record->setMsgType(reply.header.msg_type);
    return record;
}

namespace {

// The three parameter bulks differ only in their element width.
template <typename Bulk>
std::shared_ptr<IReplyMessage> convertBulk(uint32_t size, char* frame, bool (*decoder)(const char*, uint32_t, Bulk*),
                                           void (*print)(const Bulk&, ILoggerLevel::Level)) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    ZorvBody<Bulk> bulk(new Bulk{});
    // A frame of just a header holds no parameters and is refused before the decoder sees it. All
    // three widths report the same error text; the logged line lies in this shared helper.
    if (size == ZORV_HEADER_SIZE || !decoder(frame, size, bulk.get()))
        parseError(__LINE__, "zorv_decode_parameter_bulk() FAILED");
    auto record = std::make_shared<ParameterBulkRecv>();
    record->setReceiver(bulk->header.receiver);
    record->setSender(bulk->header.sender);
    record->setParams(bulk->params, bulk->count);
    print(*bulk, ILoggerLevel::TRACE_LEVEL);
    record->setMsgType(bulk->header.msg_type);
    return record;
}

}  // namespace

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertParamBulk(uint32_t size, char* frame) {
    return convertBulk<zorv_parameter_bulk_str>(size, frame, zorv_decode_parameter_bulk,
                                                CodecHelper::printParameterBulk);
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertParamBulkHigh(uint32_t size, char* frame) {
    return convertBulk<zorv_parameter_high_bulk_str>(size, frame, zorv_decode_parameter_high_bulk,
                                                     CodecHelper::printParameterBulkHigh);
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertParamVidBulk(uint32_t size, char* frame) {
    return convertBulk<zorv_parameter_vid_bulk_str>(size, frame, zorv_decode_parameter_vid_bulk,
                                                    CodecHelper::printParameterBulk);
}

// Decodes the payload only to check and print it, so the result is null even on success. A payload
// that does not decode still throws.
std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertCustomPayload(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    ZorvBody<zorv_custom_payload_str> payload(new zorv_custom_payload_str{});
    if (!zorv_decode_custom_payload(frame, size, payload.get()))
        parseError(__LINE__, "zorv_decode_custom_payload() FAILED");
    CodecHelper::printPayload(*payload);
    return nullptr;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertParamEvent(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    zorv_parameter_event_str event{};
    if (!zorv_decode_parameter_event(frame, size, &event)) parseError(__LINE__, "zorv_decode_parameter_event() FAILED");
    CodecHelper::printParameterEvent(event, ILoggerLevel::TRACE_LEVEL);
    // The parameter id and the event are set on the record along with both addresses, so a
    // listener can tell which element the event concerns.
    auto record = std::make_shared<ParamterEventRecv>();
    record->setMsgType(event.header.msg_type);
    record->setEventParamId(event.param_id);
    record->setParamEvent(event.event);
    record->setReceiver(event.header.receiver);
    record->setSender(event.header.sender);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertSWSetReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    zorv_sw_set_reply_t reply{};
    if (!zorv_decode_sw_set_reply(frame, size, &reply)) parseError(__LINE__, "zorv_decode_sw_set_reply() FAILED");
    auto record = std::make_shared<DefaultReplyCauseRecv>();
    record->setHeader(&reply.header);
    record->setReplyStatus(reply.status, reply.cause);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertSWUpgradeStartReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    zorv_sw_upgrade_start_reply_t reply{};
    if (!zorv_decode_sw_upgrade_start_reply(frame, size, &reply))
        parseError(__LINE__, "zorv_decode_sw_upgrade_start_reply() FAILED");
    auto record = std::make_shared<DefaultReplyCauseRecv>();
    record->setHeader(&reply.header);
    // Only the status is taken from this reply; the cause is given as 0.
    record->setReplyStatus(reply.status, 0);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertDFUUpgradeReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_check_header(msg_size) FAILED");
    // Held by ZorvBody so that the decoded body is released on return and also when decoding fails
    // halfway.
    ZorvBody<zorv_dfu_upgrade_reply_t> reply(new zorv_dfu_upgrade_reply_t{});
    if (!zorv_decode_dfu_upgrade_reply(frame, size, reply.get()))
        parseError(__LINE__, "zorv_decode_dfu_upgrade_reply() FAILED");
    auto record = std::make_shared<DFUUpgradeReply>();
    record->setHeader(&reply->header);
    record->set(reply->status, reply->data, reply->length, reply->parts_no, reply->part_id);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertConfigExtGetReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_decode_config_ext_get_reply(msg_size) FAILED");
    ZorvBody<zorv_config_ext_get_reply_t> reply(new zorv_config_ext_get_reply_t{});
    if (size == ZORV_HEADER_SIZE || !zorv_decode_config_ext_get_reply(frame, size, reply.get()))
        parseError(__LINE__, "zorv_decode_config_ext_get_reply() FAILED");
    // Copied now because the holder is empty after release and the header could no longer be read
    // through it.
    zorv_header_str header = reply->header;
    auto record = std::make_shared<ConfigExtGetReply>(reply.get());
    // The record takes over the decoded body. Letting go only after the record exists means that a
    // failed construction still leaves the body with its holder, which frees it; without the
    // release it would be freed twice.
    reply.release();
    record->setHeader(&header);
    return record;
}

std::shared_ptr<IReplyMessage> ReplyMessageFactory::convertConfigExtSetReply(uint32_t size, char* frame) {
    requireHeader(frame, size, __LINE__, "zorv_decode_config_ext_set_reply(msg_size) FAILED");
    ZorvBody<zorv_config_ext_set_reply_t> reply(new zorv_config_ext_set_reply_t{});
    if (size == ZORV_HEADER_SIZE || !zorv_decode_config_ext_set_reply(frame, size, reply.get()))
        parseError(__LINE__, "zorv_decode_config_ext_set_reply() FAILED");
    // The header copy and the hand-over follow the same order as in convertConfigExtGetReply:
    // copy, build the record, then release.
    zorv_header_str header = reply->header;
    auto record = std::make_shared<SetConfigExtReply>(reply.get());
    reply.release();
    record->setHeader(&header);
    return record;
}

}  // namespace Qiv
