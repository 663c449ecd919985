#pragma once

#include <cstdint>

#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// One parameter value as records hand it out.
struct ZorvGenericParam {
    uint8_t id = 255;
    uint16_t value = 65535;
    uint8_t vid = ZORV_VID_NONE;
    bool high = false;  // the value is that of a 16-bit parameter
};

struct ZorvGenericParamSigned {
    uint8_t id = 255;
    int16_t value = 32767;
    uint8_t vid = ZORV_VID_NONE;
    bool high = false;
};

// The object form of one incoming frame. The order of the virtual operations
// is part of the runtime library's interface.
class IReplyMessage {
public:
    virtual ~IReplyMessage() = default;
    virtual uint8_t getSequenceNumber() = 0;
    virtual uint8_t getMsgType() = 0;
    virtual bool getReplyStatus() = 0;
    virtual uint16_t getReplyCause() = 0;
    virtual uint32_t getReceiver() = 0;
    virtual uint32_t getSender() = 0;
    virtual uint8_t getVirtualId() { return virtualId; }
    virtual void setVirtualId(uint8_t vid) { virtualId = vid; }
    virtual void setMsgType(uint8_t type) = 0;
    virtual void setSequenceNumber(uint8_t seq) = 0;
    virtual void setReplyStatus(bool status, uint16_t cause) = 0;
    virtual void setReceiver(uint32_t receiver) = 0;
    virtual void setSender(uint32_t sender) = 0;
    virtual void setHeader(zorv_header_str* header) = 0;

private:
    uint8_t virtualId = ZORV_VID_NONE;
};

// Header fields and a reply status; the base of every record.
class DefaultReplyMessage : public IReplyMessage {
public:
    uint8_t getSequenceNumber() override { return seq; }
    uint8_t getMsgType() override { return msgType; }
    bool getReplyStatus() override { return status; }
    uint16_t getReplyCause() override { return cause; }
    uint32_t getReceiver() override { return receiver; }
    uint32_t getSender() override { return sender; }
    void setMsgType(uint8_t type) override { msgType = type; }
    void setSequenceNumber(uint8_t value) override { seq = value; }
    void setReplyStatus(bool s, uint16_t c) override {
        status = s;
        cause = c;
    }
    void setReceiver(uint32_t value) override { receiver = value; }
    void setSender(uint32_t value) override { sender = value; }
    // Sender, receiver, sequence number and type; not the version nor the length.
    void setHeader(zorv_header_str* header) override {
        if (header == nullptr) return;
        sender = header->sender;
        receiver = header->receiver;
        seq = header->seq;
        msgType = header->msg_type;
    }

private:
    uint8_t seq = 0;
    uint32_t receiver = ZORV_ID_DEFAULT_CONTROLLER;
    uint32_t sender = ZORV_ID_DEFAULT_CONTROLLER;
    uint8_t msgType = 0;
    bool status = true;
    uint16_t cause = 0;
};

}  // namespace Qiv
