/*
 * Holds incoming messages as typed records that callers query. The records build on
 * DefaultReplyMessage for header fields and reply status, and many add an interface from
 * ReplyInterfaces.h for the body. A record is built around a raw pointer to a decoded structure or
 * filled by a setter; its accessors then read that structure or values copied from it. Header
 * fields arrive separately through setHeader or the single setters, so a new record shows the
 * default sender and receiver until they are called. Records holding a ZorvBody cannot be copied,
 * since it is a unique_ptr.
 */
#pragma once

// Reply records: one per incoming message type with a body. A record that
// takes a decoded structure owns it (and all its arrays) from then on.
// Accessors never fail: an index past the end yields a fixed value.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "connectors/ConnectionPoint.h"
#include "proxy/IParametersState.h"
#include "proxy/UnitModeSetup.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyInterfaces.h"
#include "proxy/messages/ZorvCodec.h"

namespace Qiv {

// Owning pointer to a decoded structure; its deleter releases the structure, so code that passed a
// pointer in must not delete it as well.
template <typename T>
using ZorvBody = std::unique_ptr<T, ZorvBodyDeleter<T>>;

// Types 16 and 18: a status and a cause of its own.
class DefaultReplyCauseRecv : public DefaultReplyMessage {
public:
    // Answers from the fields below, not from the private ones of the base; the setter is
    // overridden too, so that all three work on the same pair.
    bool getReplyStatus() override { return status; }
    uint16_t getReplyCause() override { return cause; }
    void setReplyStatus(bool s, uint16_t c) override {
        status = s;
        cause = c;
    }

private:
    // Starts as false while the base starts as true: until setReplyStatus is called, this record
    // reports a failure.
    bool status = false;
    uint16_t cause = 0;
};

// Type 14.
class ParamterEventRecv : public DefaultReplyMessage {
public:
    uint16_t getParamEvent() const { return event; }
    void setParamEvent(uint16_t value) { event = value; }
    uint8_t getEventParamId() const { return paramId; }
    void setEventParamId(uint8_t value) { paramId = value; }

private:
    uint16_t event = 0;
    uint8_t paramId = 0;
};

// Types 1, 32, 56, 57, 59, 62, 73.
class ParameterBulkRecv : public DefaultReplyMessage {
public:
    // The values are copied, so the caller keeps list. The element type decides whether entries
    // carry a vid and whether they are marked 16-bit.
    void setParams(zorv_parameter_str* list, uint8_t n);
    void setParams(zorv_parameter_high_str* list, uint8_t n);
    void setParams(zorv_parameter_vid_str* list, uint8_t n);
    // Null when empty.
    ZorvGenericParam* getParams(uint8_t& n);

private:
    std::vector<ZorvGenericParam> params;
};

// Types 49, 60, 75.
class HWConfigReply : public DefaultReplyMessage, public IHWConfigReply {
public:
    // The pointer must be one that ZorvBodyDeleter can release and must not be given to a second
    // record. A bare nullptr does not compile, as it fits both pointer overloads.
    explicit HWConfigReply(zorv_parameter_bulk_str* adopted);
    explicit HWConfigReply(zorv_parameter_high_bulk_str* adopted);
    // The element type picks the width: unsigned entries make an 8-bit record, signed ones a
    // 16-bit record.
    explicit HWConfigReply(const std::vector<ZorvGenericParam>& list);
    explicit HWConfigReply(const std::vector<ZorvGenericParamSigned>& list);

    ZorvGenericParam* getConfigParams(uint8_t& count) override;
    ZorvGenericParamSigned* getConfigParamsSigned(uint8_t& count) override;
    bool parametersHigh() override { return high; }
    uint8_t parametersCount() override { return static_cast<uint8_t>(params.size()); }

private:
    // At most one of the two bodies is set, and the list constructors leave both null. Values are
    // served from the vectors, not from here.
    ZorvBody<zorv_parameter_bulk_str> bulk;
    ZorvBody<zorv_parameter_high_bulk_str> bulkHigh;
    // Both vectors are filled in the same loop, so an index means the same parameter in either.
    std::vector<ZorvGenericParam> params;
    std::vector<ZorvGenericParamSigned> paramsSigned;
    // Applies to the constructors that do not name it; the 16-bit ones set it to true.
    bool high = false;
};

// Type 21.
class DFUUpgradeReply : public IUpgradeReply, public DefaultReplyMessage {
public:
    // An empty reply with status false, to be filled through set.
    DFUUpgradeReply() = default;
    // Leaves part id and number of parts at 0; set is the way to give them.
    DFUUpgradeReply(uint8_t* data, uint16_t size, bool status);

    // Copies size bytes of data.
    void set(bool status, uint8_t* data, uint16_t size, uint8_t partsNo, uint8_t partId);

    // The upgrade's own status, apart from getReplyStatus: set does not change the latter, and
    // setReplyStatus does not change this one.
    bool getStatus() override { return status; }
    uint8_t* getBuffer() override { return buffer.empty() ? nullptr : buffer.data(); }
    uint16_t getBufferSize() override { return static_cast<uint16_t>(buffer.size()); }
    uint8_t getPartId() override { return partId; }
    uint8_t getPartsNo() override { return partsNo; }

private:
    std::vector<uint8_t> buffer;
    bool status = false;
    uint8_t partId = 0;
    uint8_t partsNo = 0;
};

// Type 46.
class UnitModeSetupReply : public UnitModeSetup, public DefaultReplyMessage {
public:
    explicit UnitModeSetupReply(zorv_unit_mode_status_t* adopted);

private:
    // Its modes array is gone once the constructor returns, so the pairs have to be read through
    // UnitModeSetup.
    ZorvBody<zorv_unit_mode_status_t> msg;
};

// Type 24.
class SetConfigExtReply : public DefaultReplyMessage, public ISetConfigExtReply {
public:
    // Copies nothing; getResult searches the structure on each call.
    explicit SetConfigExtReply(zorv_config_ext_set_reply_t* adopted) : msg(adopted) {}
    // First element with this id; false when there is none.
    bool getResult(uint8_t id) override;

private:
    ZorvBody<zorv_config_ext_set_reply_t> msg;
};

// Type 26.
class ConfigExtGetReply : public DefaultReplyMessage, public IGetConfigExtReply {
public:
    explicit ConfigExtGetReply(zorv_config_ext_get_reply_t* adopted) : msg(adopted) {}
    // Data of the first element with this id that fits into limit bytes.
    bool getData(uint8_t id, uint8_t* out, uint16_t limit) override;

private:
    ZorvBody<zorv_config_ext_get_reply_t> msg;
};

// Types 7 and 39, interface version 2.
class PairStatusRecv : public DefaultReplyMessage {
public:
    explicit PairStatusRecv(zorv_pair_status_v2_t* adopted) : msg(adopted) {}
    bool getReplyStatus() override;
    uint16_t getReplyCause() override;
    uint8_t getPriority();

private:
    ZorvBody<zorv_pair_status_v2_t> msg;
};

// Type 29.
class SetSwitchState : public DefaultReplyMessage, public ISetSwitchRequest {
public:
    explicit SetSwitchState(zorv_set_switch_state_t* adopted) : msg(adopted) {}
    // Gives 65534 without a structure; the id then reads 0 and the status false.
    zorv_switch_type_enum getSwitchType() override;
    uint8_t getSwitchId() override;
    bool getSwitchStatus() override;

private:
    ZorvBody<zorv_set_switch_state_t> msg;
};

// Type 31.
class GetSwitchesReply : public DefaultReplyMessage, public IGetSwitchesReply {
public:
    explicit GetSwitchesReply(zorv_get_switches_state_reply_t* adopted) : msg(adopted) {}
    uint8_t getSwitchesSize() override;
    // 65534 past the end.
    zorv_switch_type_enum getSwitchType(uint8_t index) override;
    // 0 past the end.
    uint8_t getSwitchId(uint8_t index) override;
    // false past the end.
    bool getSwitchStatus(uint8_t index) override;

private:
    ZorvBody<zorv_get_switches_state_reply_t> msg;
};

// Type 66.
class ChannelDescriptionExt : public DefaultReplyMessage {
public:
    // The default argument allows a record without a structure, which then reports no channels.
    explicit ChannelDescriptionExt(zorv_channel_description_ext_notif_t* adopted = nullptr)
        : msg(adopted) {}
    uint8_t getChannelsNo();
    uint8_t getTotalChannelsNo();
    // 65530 without a structure.
    uint32_t getElementId();
    // Not terminated; null with length 0 past the end.
    uint8_t* getName(uint8_t index, uint8_t* length);
    // Same rules as getName, with the length of the short name.
    uint8_t* getShortName(uint8_t index, uint8_t* length);
    bool getCExtStatus(uint8_t index);
    // 250 past the end. The record's own virtual id stays reachable.
    using DefaultReplyMessage::getVirtualId;
    // An overload beside the base's getVirtualId(), which this declaration would hide without the
    // using line.
    uint8_t getVirtualId(uint8_t index);

private:
    ZorvBody<zorv_channel_description_ext_notif_t> msg;
};

// Type 43.
class ConnectionInfoExt : public DefaultReplyMessage {
public:
    explicit ConnectionInfoExt(zorv_connection_info_ext_notif_t* adopted = nullptr) : msg(adopted) {}
    uint8_t getChannelsNo();
    // Falls back to the same id as in ChannelDescriptionExt when there is no structure.
    uint32_t getElementId();
    bool getPairStatus(uint8_t channel);

private:
    ZorvBody<zorv_connection_info_ext_notif_t> msg;
};

// Types 4 and 5.
class ConnectionInfoReply : public DefaultReplyMessage {
public:
    // Taken by value and moved in; this-> is needed because the parameter has the member's name.
    void setConnectionPoint(ConnectionPoint point) { this->point = std::move(point); }
    // Returns a copy, so changes made to it do not reach the record.
    ConnectionPoint getConnectionPoint() { return point; }

private:
    ConnectionPoint point;
};

// Types 51 and 67.
class GenericReply : public DefaultReplyMessage {
public:
    explicit GenericReply(zorv_generic_reply_str* adopted) : msg(adopted) {}
    bool getReplyStatus() override;
    uint16_t getReplyCause() override;

private:
    ZorvBody<zorv_generic_reply_str> msg;
};

// Type 36.
class ParametersConfigReply : public DefaultReplyMessage, public IParametersConfig {
public:
    explicit ParametersConfigReply(zorv_parameters_config_reply_t* adopted) : msg(adopted) {}
    // Bound for the index of getConfig; the high list has its own size and index range.
    uint8_t getConfigSize() override;
    bool getConfig(uint8_t index, uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) override;
    uint8_t getConfigHighSize() override;
    bool getConfigHigh(uint8_t index, uint8_t& a, uint16_t& b, uint16_t& c, uint8_t& d) override;

private:
    ZorvBody<zorv_parameters_config_reply_t> msg;
};

// Type 34.
class ParametersStateReply : public DefaultReplyMessage, public IParametersState {
public:
    // Merges the parameters once, here; a later change to the structure would not reach the
    // generic accessors.
    explicit ParametersStateReply(zorv_parameters_state_reply_t* adopted);
    uint8_t getActiveSetup() override;
    uint8_t getSetupsSize() override;
    // One count shared by all setups, so the bound for index is the same in each.
    uint8_t getParametersSize() override;
    bool getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) override;
    uint8_t getParametersHighSize() override;
    bool getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) override;
    uint8_t getFlags() override;
    // Counts merged entries, so it can be less than getParametersSize plus getParametersHighSize
    // when an id occurs in both lists.
    uint16_t getGenericParametersSize() override;
    bool getGenericParameter(uint8_t setup, uint8_t index, ZorvGenericParam& out) override;

private:
    // Source of getParameter and getParameterHigh, which return the values as they arrived.
    ZorvBody<zorv_parameters_state_reply_t> msg;
    std::map<uint8_t, std::vector<ZorvGenericParam>> generic;  // by setup position
};

// Type 37.
class ParametersSetSetup : public DefaultReplyMessage {
public:
    explicit ParametersSetSetup(zorv_parameters_set_setup_t* adopted) : msg(adopted) {}
    // Zero stands for a state id of 0 as well as for a missing structure.
    uint8_t getStateId() { return msg ? msg->state_id : 0; }

private:
    ZorvBody<zorv_parameters_set_setup_t> msg;
};

// Type 44.
class UnitModeSetRecv : public DefaultReplyMessage {
public:
    explicit UnitModeSetRecv(zorv_set_unit_mode_t* adopted) : msg(adopted) {}
    uint8_t getMode() { return msg ? msg->mode : 0; }
    uint8_t getSubMode() { return msg ? msg->submode : 0; }

private:
    ZorvBody<zorv_set_unit_mode_t> msg;
};

// Type 47; the structure is read directly.
class CopyRequestRecv : public DefaultReplyMessage {
public:
    explicit CopyRequestRecv(zorv_copy_request_t* adopted) : msg(adopted) {}
    // Public, and null if a null pointer was adopted, so readers have to test it before use.
    ZorvBody<zorv_copy_request_t> msg;
};

// A record that only holds its structure, read directly.
template <typename T>
class GenericDynamicReply : public DefaultReplyMessage {
public:
    // Works for a T that ZorvBodyDeleter can release; the record adds no accessor and no null
    // check of its own.
    explicit GenericDynamicReply(T* adopted) : msg(adopted) {}
    ZorvBody<T> msg;
};

// Type 54.
class QivMinorUpgradeReadReply : public GenericDynamicReply<zorv_qiv_minor_upgrade_read_reply_str> {
public:
    using GenericDynamicReply::GenericDynamicReply;
};

// Type 78, interface version 2; no body.
class SettingsChangedRecv : public DefaultReplyMessage {
public:
    // Fixed, whatever setMsgType or setHeader stored, so the type is right even before a header is
    // set.
    uint8_t getMsgType() override { return ZORV_MSG_SETTINGS_CHANGED; }
};

}  // namespace Qiv
