#pragma once

// The outgoing messages. Each builds its frame in getMessage (or once, in its
// constructor) as a malloc'ed buffer released through CustomFree.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/messages/DefaultMessage.h"
#include "proxy/messages/ZorvCodec.h"

namespace Qiv {

// Pair request (type 6, interface version 2, fresh sequence number).
class PairMsg : public DefaultMessage {
public:
    PairMsg(uint32_t sender, uint32_t receiver, zorv_priority_code_e priority, bool firstFlag,
            bool secondFlag, uint8_t vid, uint8_t lastByte);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    zorv_priority_code_e priority;
    bool firstFlag;
    bool secondFlag;
    uint8_t vid;
    uint8_t lastByte;
};

// Unpair request (type 8, interface version 2, fresh sequence number).
class UnpairMsg : public DefaultMessage {
public:
    UnpairMsg(uint32_t sender, uint32_t receiver, uint8_t vid);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    uint8_t vid;
};

// Header-only message of any type (interface version 1, fresh sequence number).
class EmptyMsg : public DefaultMessage {
public:
    EmptyMsg(uint32_t sender, uint32_t receiver, uint8_t type);
    std::shared_ptr<char> getMessage(uint32_t& size) override;
};

// Parameter bulk, 8-bit (type 1) or 16-bit (type 32) records; sequence number 0.
// The array forms keep the caller's array, which must outlive the message.
class ParamChangeMsg : public DefaultMessage {
public:
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint8_t value);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id, uint8_t value);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, zorv_parameter_str* params, uint8_t count);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_str* params,
                   uint8_t count);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t value);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id, uint16_t value);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* params,
                   uint8_t count);
    ParamChangeMsg(uint32_t sender, uint32_t receiver, uint8_t vid, zorv_parameter_high_str* params,
                   uint8_t count);

    // Re-initialise everything but the virtual id.
    void initialize(uint32_t sender, uint32_t receiver, uint8_t id, uint8_t value);
    void initialize(uint32_t sender, uint32_t receiver, zorv_parameter_str* params, uint8_t count);
    void initialize(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t value);
    void initialize(uint32_t sender, uint32_t receiver, zorv_parameter_high_str* params,
                    uint8_t count);

    // Replaces the type; the parameter width stays.
    void updateMsgType(uint8_t type);

    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    void setParties(uint32_t sender, uint32_t receiver);

    uint8_t vid = ZORV_VID_NONE;
    bool high = false;
    uint8_t bulkFlag = 0;
    uint8_t count = 0;
    // Own single parameter, used when the caller's array pointer is null.
    zorv_parameter_str ownParam{};
    zorv_parameter_high_str ownParamHigh{};
    zorv_parameter_str* params = nullptr;
    zorv_parameter_high_str* paramsHigh = nullptr;
};

// Unit mode (type 44) or a list of mode pairs (type 46); sequence number 0.
class UnitModeSetSend : public DefaultMessage {
public:
    UnitModeSetSend(uint32_t sender, uint32_t receiver, uint8_t mode, uint8_t subMode);
    // Copies count entries of both arrays.
    UnitModeSetSend(uint32_t sender, uint32_t receiver, uint8_t* modes, uint8_t* subModes,
                    uint8_t count);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    bool list;
    std::vector<uint8_t> modes;
    std::vector<uint8_t> subModes;
};

// Channel description (type 66), built once in the constructor.
class ChannelInfoSend : public DefaultMessage {
public:
    // One channel; names longer than 255 bytes are cut to 255.
    ChannelInfoSend(uint32_t sender, uint32_t receiver, uint8_t vid, char* name,
                    uint32_t nameLength, char* shortName, uint32_t shortNameLength);
    // One channel per entry of names, each name sent with its terminating zero;
    // names are cut to 254 characters and entries that would not fit are left out.
    // The second map takes no part in the frame.
    ChannelInfoSend(uint32_t sender, uint32_t receiver, std::map<uint8_t, std::string> names,
                    std::map<uint8_t, std::string> secondMap);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    void build(std::vector<zorv_channel_description_str>& channels);

    std::shared_ptr<char> frame;
    uint32_t frameSize = 0;
};

// Parameter event (type 14, or 58 once retyped).
class ParameterEventMsg : public DefaultMessage {
public:
    // Whole unit, fresh sequence number.
    ParameterEventMsg(uint32_t sender, uint32_t receiver, uint8_t id, uint16_t event);
    // Given virtual id, sequence number 0.
    ParameterEventMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t id, uint16_t event);
    void updatMsgType(uint8_t type);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    uint8_t vid;
    uint8_t id;
    uint16_t event;
};

// Software version set (type 15, fresh sequence number).
class SWSetMsg : public DefaultMessage {
public:
    SWSetMsg(uint32_t sender, uint32_t receiver, uint16_t major, uint16_t minor, uint16_t build);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    uint16_t major;
    uint16_t minor;
    uint16_t build;
};

class SendMsgFactory {
public:
    // A new message owned by the caller.
    static SWSetMsg* createSWSet(uint32_t sender, uint32_t receiver, uint16_t major, uint16_t minor,
                                 uint16_t build);
};

// One-byte notification of any type; sequence number 0.
class GenericNotificationMsg : public DefaultMessage {
public:
    GenericNotificationMsg(uint32_t sender, uint32_t receiver, uint8_t type, bool value);
    void initialize(uint32_t sender, uint32_t receiver, uint8_t type, bool value);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    bool value = false;
};

// Header-only message (optionally vid-wrapped), or a frame built elsewhere.
class DefaultSendMsg : public DefaultMessage {
public:
    DefaultSendMsg(uint32_t sender, uint32_t receiver, uint8_t type, uint8_t ifVersion,
                   bool freshSeq);
    DefaultSendMsg(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t type, uint8_t ifVersion,
                   bool freshSeq);
    // Shares a complete frame; the header accessors report the frame's header.
    DefaultSendMsg(std::shared_ptr<char> frame, uint32_t size);

    void create(uint32_t sender, uint32_t receiver, uint8_t vid, uint8_t type, uint8_t ifVersion,
                bool freshSeq);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    std::shared_ptr<char> frame;
    uint32_t frameSize = 0;
};

// Generic-reply layout built by the host (the control surface's client state).
class ZorvGenericReply : public DefaultMessage {
public:
    // reserved does not reach the frame.
    ZorvGenericReply(uint32_t sender, uint32_t receiver, uint8_t type, uint8_t reserved, bool status,
                     uint16_t cause);
    std::shared_ptr<char> getMessage(uint32_t& size) override;

private:
    std::shared_ptr<char> frame;
    uint32_t frameSize = 0;
};

}  // namespace Qiv
