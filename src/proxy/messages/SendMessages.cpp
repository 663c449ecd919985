/*
 * Turns typed arguments into complete outgoing protocol frames, which callers fetch through
 * getMessage. Constructors fill the header fields inherited from DefaultMessage; buildFrame is
 * handed only the virtual id and the body, so those fields must be set before it runs. The channel
 * description, DefaultSendMsg and ZorvGenericReply hold one finished frame and hand out the same
 * shared buffer on each call. The other messages encode again on every getMessage call, so a
 * change to their fields still reaches the next frame. Channel descriptions go through the codec's
 * encoder instead of buildFrame.
 */
#include "proxy/messages/SendMessages.h"

#include <algorithm>
#include <cstring>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {
// Grows body by two bytes and encodes v into them. The write address is taken after the resize,
// because growing may move the vector's storage.
void put16(std::vector<uint8_t>& body, uint16_t v) {
    body.resize(body.size() + 2);
    zorv_put_u16(body.data() + body.size() - 2, v);
}
}  // namespace

// ---- PairMsg ----

PairMsg::PairMsg(uint32_t sender, uint32_t receiver, zorv_priority_code_e priority, bool firstFlag,
                 bool secondFlag, uint8_t vid, uint8_t lastByte)
    : priority(priority), firstFlag(firstFlag), secondFlag(secondFlag), vid(vid), lastByte(lastByte) {
    // The parameters shadow the inherited members of the same name, so this-> is needed to reach
    // the members.
    this->sender = sender;
    this->receiver = receiver;
    ifVersion = ZORV_IF_VERSION_2;
    msgType = ZORV_MSG_PAIR;
    // The number is drawn once per object, so repeated getMessage calls on one message carry the
    // same sequence number.
    seq = generator.generate();
}

std::shared_ptr<char> PairMsg::getMessage(uint32_t& size) {
    // The flags go out in the opposite order of the arguments.
    const uint8_t body[5] = {static_cast<uint8_t>(priority), static_cast<uint8_t>(secondFlag ? 1 : 0),
                             static_cast<uint8_t>(firstFlag ? 1 : 0), vid, lastByte};
    // The virtual id already travels as the fourth body byte, so buildFrame gets ZORV_VID_NONE.
    return buildFrame(ZORV_VID_NONE, body, sizeof(body), size);
}

// ---- UnpairMsg ----

UnpairMsg::UnpairMsg(uint32_t sender, uint32_t receiver, uint8_t vid) : vid(vid) {
    this->sender = sender;
    this->receiver = receiver;
    ifVersion = ZORV_IF_VERSION_2;
    msgType = ZORV_MSG_UNPAIR;
    seq = generator.generate();
}

std::shared_ptr<char> UnpairMsg::getMessage(uint32_t& size) {
    // The id is the whole body here, sent straight from the member, and again not passed as the
    // frame's own virtual id.
    return buildFrame(ZORV_VID_NONE, &vid, 1, size);
}

// ---- EmptyMsg ----

EmptyMsg::EmptyMsg(uint32_t sender, uint32_t receiver, uint8_t type) {
    this->sender = sender;
    this->receiver = receiver;
    // ifVersion is not touched, unlike in the pair and unpair messages, so the inherited default
    // goes out.
    msgType = type;
    seq = generator.generate();
}

std::shared_ptr<char> EmptyMsg::getMessage(uint32_t& size) {
    return buildFrame(ZORV_VID_NONE, nullptr, 0, size);
}

// ---- ParamChangeMsg ----

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint8_t value) {
    // The static type of value picks the record width: uint8_t leads to the 8-bit initialize,
    // uint16_t to the 16-bit one. Callers should pass typed values, not bare integer literals.
    initialize(sender, receiver, id, value);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id,
                               uint8_t value)
    : vid(vid) {
    initialize(sender, receiver, id, value);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, zorv_parameter_str* params,
                               uint8_t count) {
    initialize(sender, receiver, params, count);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid,
                               zorv_parameter_str* params, uint8_t count)
    : vid(vid) {
    initialize(sender, receiver, params, count);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t value) {
    initialize(sender, receiver, id, value);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id,
                               uint16_t value)
    : vid(vid) {
    initialize(sender, receiver, id, value);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* params,
                               uint8_t count) {
    initialize(sender, receiver, params, count);
}

ParamChangeMsg::ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid,
                               zorv_parameter_high_str* params, uint8_t count)
    : vid(vid) {
    initialize(sender, receiver, params, count);
}

// First step of every initialize. Clearing both array pointers makes getMessage fall back to the
// object's own parameter, so the array forms must set their pointer after this call. Without the
// clearing, a message reused from an array to a single value would go on sending the old array.
void ParamChangeMsg::setParties(uint32_t sender, uint32_t receiver) {
    this->sender = sender;
    this->receiver = receiver;
    bulkFlag = 0;
    params = nullptr;
    paramsHigh = nullptr;
}

void ParamChangeMsg::initialize(uint32_t sender, uint32_t receiver, uint8_t id, uint8_t value) {
    setParties(sender, receiver);
    // The pair is copied into the object, so the single form depends on no memory of the caller.
    ownParam = {id, value};
    count = 1;
    high = false;
    msgType = ZORV_MSG_PARAMETER_CHANGE;
}

void ParamChangeMsg::initialize(uint32_t sender, uint32_t receiver, zorv_parameter_str* list,
                                uint8_t n) {
    setParties(sender, receiver);
    params = list;
    // A null list gives count 0 whatever n says. getMessage then points at ownParam but never
    // reads it, and the body is just the two leading bytes.
    count = list != nullptr ? n : 0;
    high = false;
    msgType = ZORV_MSG_PARAMETER_CHANGE;
}

void ParamChangeMsg::initialize(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t value) {
    setParties(sender, receiver);
    ownParamHigh = {id, value};
    count = 1;
    // high fixes the record width that getMessage writes, while msgType tells the receiver which
    // one to expect, so each initialize sets the two together.
    high = true;
    msgType = ZORV_MSG_PARAMETER_CHANGE_HIGH;
}

void ParamChangeMsg::initialize(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* list,
                                uint8_t n) {
    setParties(sender, receiver);
    paramsHigh = list;
    count = list != nullptr ? n : 0;
    high = true;
    msgType = ZORV_MSG_PARAMETER_CHANGE_HIGH;
}

// Each initialize sets the type again, so a replacement type has to be applied after it.
void ParamChangeMsg::updateMsgType(uint8_t type) { msgType = type; }

// Writes count, bulk flag, then id and value per parameter. A caller's array is read here and not
// at construction, so the values sent are those it holds now. Two 16-bit parameters give 2 + 2 * 3
// = 8 body bytes, two 8-bit ones 2 + 2 * 2 = 6.
std::shared_ptr<char> ParamChangeMsg::getMessage(uint32_t& size) {
    std::vector<uint8_t> body;
    // Sized for the wider records, at most 2 + 3 * 255 = 767 bytes; the 8-bit form uses less.
    body.reserve(2 + 3u * count);
    body.push_back(count);
    body.push_back(bulkFlag);
    if (high) {
        const zorv_parameter_high_str* list = paramsHigh != nullptr ? paramsHigh : &ownParamHigh;
        for (uint32_t i = 0; i < count; ++i) {
            body.push_back(list[i].id);
            put16(body, list[i].value);
        }
    } else {
        const zorv_parameter_str* list = params != nullptr ? params : &ownParam;
        for (uint32_t i = 0; i < count; ++i) {
            body.push_back(list[i].id);
            body.push_back(list[i].value);
        }
    }
    return buildFrame(vid, body.data(), static_cast<uint32_t>(body.size()), size);
}

// ---- UnitModeSetSend ----

UnitModeSetSend::UnitModeSetSend(uint32_t sender, uint32_t receiver, uint8_t mode, uint8_t subMode)
    : list(false), modes{mode}, subModes{subMode} {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_SET_UNIT_MODE;
}

UnitModeSetSend::UnitModeSetSend(uint32_t sender, uint32_t receiver, uint8_t* modeList,
                                 uint8_t* subModeList, uint8_t count)
    : list(true) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_UNIT_MODE_STATUS;
    // Both arrays must hold count entries. If either is null, both vectors stay empty, which keeps
    // their sizes equal and makes getMessage send a lone count byte of 0.
    if (modeList != nullptr && subModeList != nullptr) {
        modes.assign(modeList, modeList + count);
        subModes.assign(subModeList, subModeList + count);
    }
}

std::shared_ptr<char> UnitModeSetSend::getMessage(uint32_t& size) {
    std::vector<uint8_t> body;
    if (list) {
        // The size came from a uint8_t count, so the cast loses nothing. The pairs (1, 2) and (3,
        // 4) go out as 2, 1, 2, 3, 4.
        body.push_back(static_cast<uint8_t>(modes.size()));
        for (size_t i = 0; i < modes.size(); ++i) {
            body.push_back(modes[i]);
            body.push_back(subModes[i]);
        }
    } else {
        // The single-mode constructor initialises both vectors with braces, which makes one
        // element holding the value; parentheses would make that many zeros. Index 0 therefore
        // exists whenever list is false.
        body = {modes[0], subModes[0]};
    }
    return buildFrame(ZORV_VID_NONE, body.data(), static_cast<uint32_t>(body.size()), size);
}

// ---- ChannelInfoSend ----

ChannelInfoSend::ChannelInfoSend(uint32_t sender, uint32_t receiver, uint8_t vid, char* name,
                                 uint32_t nameLength, char* shortName, uint32_t shortNameLength) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF;
    zorv_channel_description_str channel{};
    channel.vid = vid;
    // The length field is one byte, so the clamp has to come before the cast: 300 would otherwise
    // wrap to 44. A null name gets length 0 whatever nameLength says.
    channel.name_length = name != nullptr ? static_cast<uint8_t>(std::min<uint32_t>(nameLength, 255)) : 0;
    // The text is borrowed, not copied; it only has to live until build returns.
    channel.name = reinterpret_cast<uint8_t*>(name);
    channel.short_name_length =
        shortName != nullptr ? static_cast<uint8_t>(std::min<uint32_t>(shortNameLength, 255)) : 0;
    channel.short_name = reinterpret_cast<uint8_t*>(shortName);
    channel.cext_status = 1;
    if (nameLength > 255 || shortNameLength > 255)
        QIV_LOG_WARNING("Channel name cut to 255 bytes, element: " << receiver << ", vid: "
                                                                   << static_cast<unsigned>(vid));
    std::vector<zorv_channel_description_str> channels{channel};
    build(channels);
}

ChannelInfoSend::ChannelInfoSend(uint32_t sender, uint32_t receiver,
                                 std::map<uint8_t, std::string> names,
                                 std::map<uint8_t, std::string> /*secondMap*/) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF;

    // The length byte counts the terminating zero, and the body length is 16 bits.
    std::vector<std::string> texts;
    std::vector<zorv_channel_description_str> channels;
    // The fixed part of the body: four bytes of element id, the channel total and the channel
    // count.
    uint32_t body = 6;
    for (const auto& [vid, text] : names) {
        // The key type allows 256 entries, one more than the count byte can express. The map is
        // ordered, so when this triggers it is vid 255 that stays out.
        if (channels.size() == 255) break;
        // Without a zero byte find returns npos, and min picks 254. That limit leaves room for the
        // terminator, as 254 + 1 = 255 still fits the length byte.
        std::string cut = text.substr(0, std::min<size_t>(text.find('\0'), 254));
        if (cut.size() != text.size())
            QIV_LOG_WARNING("Channel name cut to " << cut.size() << " characters, element: "
                                                   << receiver << ", vid: " << static_cast<unsigned>(vid));
        // Four single bytes (vid, the two lengths and the status), the text and its zero. A name
        // of 10 characters takes 15 bytes.
        const uint32_t entry = 4 + static_cast<uint32_t>(cut.size()) + 1;
        if (body + entry > 0xFFFF) {
            QIV_LOG_WARNING("Channel description full, channel left out, element: "
                            << receiver << ", vid: " << static_cast<unsigned>(vid));
            // The loop goes on because a later, shorter name may still fit in the space that is
            // left.
            continue;
        }
        body += entry;
        texts.push_back(std::move(cut));
        zorv_channel_description_str channel{};
        channel.vid = vid;
        channel.cext_status = 1;
        channels.push_back(channel);
    }
    // Name pointers are taken only once texts has stopped growing. Growth moves the strings, and a
    // short string may keep its characters inside the object, so an earlier pointer could dangle.
    // Both vectors were filled in step, so index i means the same channel in each.
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i].name_length = static_cast<uint8_t>(texts[i].size() + 1);
        channels[i].name = reinterpret_cast<uint8_t*>(texts[i].data());  // with its zero byte
    }
    build(channels);
}

// Encodes the channels into the frame kept by this object. desc merely borrows the array and the
// names, so it must not be given to zorv_release, which would delete[] memory it does not own. The
// caller sets the parties and the type first, as the header is taken from them here.
void ChannelInfoSend::build(std::vector<zorv_channel_description_str>& channels) {
    zorv_channel_description_ext_notif_t desc{};
    getHeader(&desc.header);
    desc.element_id = receiver;
    desc.total_channels = static_cast<uint8_t>(channels.size());
    desc.channels_no = static_cast<uint8_t>(channels.size());
    desc.channels = channels.empty() ? nullptr : channels.data();
    char* raw = zorv_create_channel_description_ext_notif(&desc, &frameSize);
    if (raw == nullptr) throw std::bad_alloc();  // sizes are bounded above
    // The encoder allocates with malloc, so the pointer needs the CustomFree deleter in place of
    // the default delete.
    frame = std::shared_ptr<char>(raw, CustomFree());
}

// All callers share this one buffer, so writing into it would change the frame for every holder.
std::shared_ptr<char> ChannelInfoSend::getMessage(uint32_t& size) {
    size = frameSize;
    return frame;
}

// ---- ParameterEventMsg ----

ParameterEventMsg::ParameterEventMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t event)
    : vid(ZORV_VID_NONE), id(id), event(event) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_PARAMETER_EVENT;
    seq = generator.generate();
}

ParameterEventMsg::ParameterEventMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id,
                                     uint16_t event)
    : vid(vid), id(id), event(event) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_PARAMETER_EVENT;
}

void ParameterEventMsg::updatMsgType(uint8_t type) { msgType = type; }

std::shared_ptr<char> ParameterEventMsg::getMessage(uint32_t& size) {
    // The initialiser sets the first byte and zeroes the other two, which the event then fills.
    uint8_t body[3] = {id};
    zorv_put_u16(body + 1, event);
    return buildFrame(vid, body, sizeof(body), size);
}

// ---- SWSetMsg ----

SWSetMsg::SWSetMsg(uint32_t sender, uint32_t receiver, uint16_t major, uint16_t minor,
                   uint16_t build)
    : major(major), minor(minor), build(build) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = ZORV_MSG_SW_SET;
    seq = generator.generate();
}

std::shared_ptr<char> SWSetMsg::getMessage(uint32_t& size) {
    std::vector<uint8_t> body;
    // Field order is wire order, and the body is always six bytes.
    put16(body, major);
    put16(body, minor);
    put16(body, build);
    return buildFrame(ZORV_VID_NONE, body.data(), static_cast<uint32_t>(body.size()), size);
}

SWSetMsg* SendMsgFactory::createSWSet(uint32_t sender, uint32_t receiver, uint16_t major,
                                      uint16_t minor, uint16_t build) {
    return new SWSetMsg(sender, receiver, major, minor, build);
}

// ---- GenericNotificationMsg ----

GenericNotificationMsg::GenericNotificationMsg(uint32_t sender, uint32_t receiver, uint8_t type,
                                               bool value) {
    initialize(sender, receiver, type, value);
}

void GenericNotificationMsg::initialize(uint32_t sender, uint32_t receiver, uint8_t type,
                                        bool value) {
    // seq and ifVersion are left alone, so a message that is initialised again keeps both.
    this->sender = sender;
    this->receiver = receiver;
    msgType = type;
    this->value = value;
}

std::shared_ptr<char> GenericNotificationMsg::getMessage(uint32_t& size) {
    const uint8_t body = value ? 1 : 0;
    return buildFrame(ZORV_VID_NONE, &body, 1, size);
}

// ---- DefaultSendMsg ----

DefaultSendMsg::DefaultSendMsg(uint32_t sender, uint32_t receiver, uint8_t type, uint8_t ifVersion,
                               bool freshSeq) {
    create(sender, receiver, ZORV_VID_NONE, type, ifVersion, freshSeq);
}

DefaultSendMsg::DefaultSendMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t type,
                               uint8_t ifVersion, bool freshSeq) {
    create(sender, receiver, vid, type, ifVersion, freshSeq);
}

DefaultSendMsg::DefaultSendMsg(std::shared_ptr<char> prebuilt, uint32_t size)
    : frame(std::move(prebuilt)), frameSize(size) {
    // The member is tested because prebuilt is empty after the move. For a null frame, or one
    // shorter than a header, the header fields keep their defaults, while getMessage still returns
    // exactly what was passed in.
    if (frame != nullptr && frameSize >= ZORV_HEADER_SIZE) {
        const zorv_header_str h = zorv_read_header(frame.get());
        ifVersion = h.if_version;
        msgType = h.msg_type;
        receiver = h.receiver;
        sender = h.sender;
        seq = h.seq;
    }
}

void DefaultSendMsg::create(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t type,
                            uint8_t ifVersion, bool freshSeq) {
    // All header fields are set before the buildFrame call below, since the frame is encoded once
    // and later changes to them do not reach it. Calling create again replaces the frame; holders
    // of the earlier one keep their buffer.
    seq = freshSeq ? generator.generate() : 0;
    this->sender = sender;
    this->receiver = receiver;
    this->ifVersion = ifVersion;
    msgType = type;
    frame = buildFrame(vid, nullptr, 0, frameSize);
}

std::shared_ptr<char> DefaultSendMsg::getMessage(uint32_t& size) {
    size = frameSize;
    return frame;
}

// ---- ZorvGenericReply ----

ZorvGenericReply::ZorvGenericReply(uint32_t sender, uint32_t receiver, uint8_t type,
                                   uint8_t /*reserved*/, bool status, uint16_t cause) {
    this->sender = sender;
    this->receiver = receiver;
    msgType = type;
    uint8_t body[3] = {static_cast<uint8_t>(status ? 1 : 0)};
    zorv_put_u16(body + 1, cause);
    // Encoded once, after the header fields are set; getMessage only hands the result out.
    frame = buildFrame(ZORV_VID_NONE, body, sizeof(body), frameSize);
}

std::shared_ptr<char> ZorvGenericReply::getMessage(uint32_t& size) {
    size = frameSize;
    return frame;
}

}  // namespace Qiv
