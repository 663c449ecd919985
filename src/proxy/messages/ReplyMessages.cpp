/*
 * Fills reply records from decoded structures or plain lists and answers queries on them.
 * Parameter lists, upgrade data and unit modes are copied out when the record is filled; other
 * records keep the adopted structure and read it on each call. Accessors test the structure, the
 * array and the index, then fall back to a fixed value or false. Several size getters return 0 for
 * a null structure or array and the index checks lean on that, so change a size getter together
 * with the accessors that call it.
 */
#include "proxy/messages/ReplyMessages.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/LoggerQiv.h"

namespace Qiv {

// ---- ParameterBulkRecv ----

void ParameterBulkRecv::setParams(zorv_parameter_str* list, uint8_t n) {
    // An empty or null list returns before assign, so the values of an earlier call stay.
    if (n == 0 || list == nullptr) return;
    // assign replaces the whole list, so entries of two calls do not mix; vid keeps its default
    // because this list carries none.
    params.assign(n, ZorvGenericParam{});
    for (uint32_t i = 0; i < n; ++i) {
        params[i].id = list[i].id;
        params[i].value = list[i].value;
        params[i].high = false;
    }
}

void ParameterBulkRecv::setParams(zorv_parameter_high_str* list, uint8_t n) {
    if (n == 0 || list == nullptr) return;
    params.assign(n, ZorvGenericParam{});
    for (uint32_t i = 0; i < n; ++i) {
        params[i].id = list[i].id;
        params[i].value = list[i].value;
        // Marks the value as 16-bit, unlike the overload for zorv_parameter_str.
        params[i].high = true;
    }
}

void ParameterBulkRecv::setParams(zorv_parameter_vid_str* list, uint8_t n) {
    if (n == 0 || list == nullptr) return;
    params.assign(n, ZorvGenericParam{});
    for (uint32_t i = 0; i < n; ++i) {
        params[i].id = list[i].id;
        params[i].value = list[i].value;
        params[i].vid = list[i].vid;
        params[i].high = true;
    }
}

ZorvGenericParam* ParameterBulkRecv::getParams(uint8_t& n) {
    // The pointer leads into params, so a later setParams with a non-empty list can invalidate it.
    n = static_cast<uint8_t>(params.size());
    return params.empty() ? nullptr : params.data();
}

// ---- HWConfigReply ----

HWConfigReply::HWConfigReply(zorv_parameter_bulk_str* adopted) : bulk(adopted) {
    // bulk owns the structure even when its array is null; the record then has no parameters.
    if (!bulk || bulk->params == nullptr) return;
    for (uint32_t i = 0; i < bulk->count; ++i) {
        const zorv_parameter_str& p = bulk->params[i];
        params.push_back({p.id, p.value, ZORV_VID_NONE, false});
        // Reads the byte as two's complement: 200 stays 200 in params and becomes -56 here.
        paramsSigned.push_back({p.id, static_cast<int8_t>(p.value), ZORV_VID_NONE, false});
    }
}

HWConfigReply::HWConfigReply(zorv_parameter_high_bulk_str* adopted) : bulkHigh(adopted), high(true) {
    if (!bulkHigh || bulkHigh->params == nullptr) return;
    for (uint32_t i = 0; i < bulkHigh->count; ++i) {
        const zorv_parameter_high_str& p = bulkHigh->params[i];
        params.push_back({p.id, p.value, ZORV_VID_NONE, true});
        // The same 16 bits read as signed: 65526 becomes -10.
        paramsSigned.push_back({p.id, static_cast<int16_t>(p.value), ZORV_VID_NONE, false});
    }
}

// Builds from a plain list and adopts nothing, so both bodies stay null; vid and high of the input
// are not taken over.
HWConfigReply::HWConfigReply(const std::vector<ZorvGenericParam>& list) {
    for (const ZorvGenericParam& p : list) {
        params.push_back({p.id, p.value, ZORV_VID_NONE, false});
        // Only the low byte counts for the signed view: 0x01F0 gives 0xF0, that is -16, while
        // params keeps 496.
        paramsSigned.push_back({p.id, static_cast<int8_t>(p.value & 0xFF), ZORV_VID_NONE, false});
    }
}

HWConfigReply::HWConfigReply(const std::vector<ZorvGenericParamSigned>& list) : high(true) {
    for (const ZorvGenericParamSigned& p : list) {
        // A value of -10 is stored as 65526, and casting that back to int16_t restores it.
        params.push_back({p.id, static_cast<uint16_t>(p.value), ZORV_VID_NONE, true});
        paramsSigned.push_back({p.id, p.value, ZORV_VID_NONE, false});
    }
}

ZorvGenericParam* HWConfigReply::getConfigParams(uint8_t& count) {
    count = static_cast<uint8_t>(params.size());
    return params.empty() ? nullptr : params.data();
}

ZorvGenericParamSigned* HWConfigReply::getConfigParamsSigned(uint8_t& count) {
    count = static_cast<uint8_t>(paramsSigned.size());
    return paramsSigned.empty() ? nullptr : paramsSigned.data();
}

// ---- DFUUpgradeReply ----

DFUUpgradeReply::DFUUpgradeReply(uint8_t* data, uint16_t size, bool status) {
    set(status, data, size, 0, 0);
}

void DFUUpgradeReply::set(bool s, uint8_t* data, uint16_t size, uint8_t parts, uint8_t part) {
    status = s;
    partsNo = parts;
    partId = part;
    // The bytes are copied, so data may be released after the call; null empties the buffer
    // whatever size says.
    if (data != nullptr) buffer.assign(data, data + size);
    else buffer.clear();
}

// ---- UnitModeSetupReply ----

UnitModeSetupReply::UnitModeSetupReply(zorv_unit_mode_status_t* adopted) : msg(adopted) {
    if (!msg) return;
    if (msg->modes != nullptr) {
        for (uint32_t i = 0; i < msg->count; ++i) addSetup(msg->modes[i].mode, msg->modes[i].submode);
    }
    // The lists now hold the pairs.
    delete[] msg->modes;
    // The array was just released; null keeps the body's deleter from meeting a dangling pointer.
    // count still holds the old number.
    msg->modes = nullptr;
}

// ---- SetConfigExtReply / ConfigExtGetReply ----

bool SetConfigExtReply::getResult(uint8_t id) {
    if (!msg || msg->items == nullptr) return false;
    // The first match decides, and a later element with the same id is not looked at. A false can
    // thus mean a failed result or an unknown id.
    for (uint32_t i = 0; i < msg->count; ++i)
        if (msg->items[i].id == id) return msg->items[i].result;
    return false;
}

bool ConfigExtGetReply::getData(uint8_t id, uint8_t* out, uint16_t limit) {
    if (!msg || msg->items == nullptr) return false;
    for (uint32_t i = 0; i < msg->count; ++i) {
        const zorv_config_ext_get_item_str& item = msg->items[i];
        // An element that is too long is passed over, not cut: with limit 4, lengths 8 and 3 under
        // the same id give the 3-byte one.
        if (item.id != id || item.length > limit) continue;
        // A zero-length element succeeds without touching out, so out may be null for it.
        if (item.length > 0) {
            if (out == nullptr) return false;
            std::memcpy(out, item.data, item.length);
        }
        return true;
    }
    return false;
}

// ---- PairStatusRecv ----

bool PairStatusRecv::getReplyStatus() { return msg ? msg->status : DefaultReplyMessage::getReplyStatus(); }
// As with the status, the structure wins: values given to setReplyStatus show through only while
// msg is null.
uint16_t PairStatusRecv::getReplyCause() { return msg ? msg->cause : DefaultReplyMessage::getReplyCause(); }
uint8_t PairStatusRecv::getPriority() { return msg ? msg->priority : 40; }

// ---- SetSwitchState / GetSwitchesReply ----

zorv_switch_type_enum SetSwitchState::getSwitchType() {
    // 65534 cast to the enum, the same fallback GetSwitchesReply uses.
    return msg ? msg->switch_type : zorv_switch_type_enum(0xFFFE);
}
uint8_t SetSwitchState::getSwitchId() { return msg ? msg->switch_id : 0; }
bool SetSwitchState::getSwitchStatus() { return msg && msg->switch_status; }

// Reports count even when the switches array is null, so the indexed getters test the array
// themselves.
uint8_t GetSwitchesReply::getSwitchesSize() { return msg ? msg->count : 0; }

zorv_switch_type_enum GetSwitchesReply::getSwitchType(uint8_t index) {
    // With msg null the size is 0 and the first test holds for any index, so || stops before
    // msg->switches is read.
    if (index >= getSwitchesSize() || msg->switches == nullptr) return zorv_switch_type_enum(0xFFFE);
    return msg->switches[index].switch_type;
}

uint8_t GetSwitchesReply::getSwitchId(uint8_t index) {
    if (index >= getSwitchesSize() || msg->switches == nullptr) return 0;
    return msg->switches[index].switch_id;
}

bool GetSwitchesReply::getSwitchStatus(uint8_t index) {
    if (index >= getSwitchesSize() || msg->switches == nullptr) return false;
    return msg->switches[index].switch_status;
}

// ---- ChannelDescriptionExt ----

uint8_t ChannelDescriptionExt::getChannelsNo() {
    // A null array counts as no channels, so one index check against this covers a null msg, a
    // null array and an index past the end.
    return msg && msg->channels != nullptr ? msg->channels_no : 0;
}
// Read straight from the structure, so it can be non-zero while getChannelsNo is 0.
uint8_t ChannelDescriptionExt::getTotalChannelsNo() { return msg ? msg->total_channels : 0; }
uint32_t ChannelDescriptionExt::getElementId() { return msg ? msg->element_id : ZORV_ID_DEFAULT_CONTROLLER; }

uint8_t* ChannelDescriptionExt::getName(uint8_t index, uint8_t* length) {
    if (index >= getChannelsNo()) {
        // length is optional, but when given it is zeroed, so a caller that looks at the length
        // alone reads nothing.
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    const zorv_channel_description_str& c = msg->channels[index];
    if (length != nullptr) *length = c.name_length;
    // Points into the adopted structure, so it must not be freed by the caller or used after the
    // record is gone.
    return c.name;
}

uint8_t* ChannelDescriptionExt::getShortName(uint8_t index, uint8_t* length) {
    if (index >= getChannelsNo()) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    const zorv_channel_description_str& c = msg->channels[index];
    if (length != nullptr) *length = c.short_name_length;
    return c.short_name;
}

bool ChannelDescriptionExt::getCExtStatus(uint8_t index) {
    // The index check has to come first, since passing it also proves msg and channels non-null.
    return index < getChannelsNo() && msg->channels[index].cext_status != 0;
}

uint8_t ChannelDescriptionExt::getVirtualId(uint8_t index) {
    return index < getChannelsNo() ? msg->channels[index].vid : ZORV_VID_NONE;
}

// ---- ConnectionInfoExt ----

uint8_t ConnectionInfoExt::getChannelsNo() { return msg && msg->channels != nullptr ? msg->count : 0; }
uint32_t ConnectionInfoExt::getElementId() { return msg ? msg->element_id : ZORV_ID_DEFAULT_CONTROLLER; }
bool ConnectionInfoExt::getPairStatus(uint8_t channel) {
    // Any non-zero paired value counts as true; a channel outside the list reads as not paired.
    return channel < getChannelsNo() && msg->channels[channel].paired != 0;
}

// ---- GenericReply ----

bool GenericReply::getReplyStatus() { return msg ? msg->status : DefaultReplyMessage::getReplyStatus(); }
uint16_t GenericReply::getReplyCause() { return msg ? msg->cause : DefaultReplyMessage::getReplyCause(); }

// ---- ParametersConfigReply ----

uint8_t ParametersConfigReply::getConfigSize() { return msg && msg->configs != nullptr ? msg->config_no : 0; }

bool ParametersConfigReply::getConfig(uint8_t index, uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) {
    // getConfigSize is 0 for a null msg or array, so getting past this check makes configs usable.
    if (index >= getConfigSize()) return false;
    const zorv_parameter_config_str& e = msg->configs[index];
    a = e.a;
    b = e.b;
    c = e.c;
    d = e.d;
    return true;
}

uint8_t ParametersConfigReply::getConfigHighSize() {
    // Counted apart from configs: one list can be missing while the other is still served.
    return msg && msg->configs_high != nullptr ? msg->config_high_no : 0;
}

bool ParametersConfigReply::getConfigHigh(uint8_t index, uint8_t& a, uint16_t& b, uint16_t& c, uint8_t& d) {
    if (index >= getConfigHighSize()) return false;
    const zorv_parameter_config_high_str& e = msg->configs_high[index];
    a = e.a;
    b = e.b;
    c = e.c;
    d = e.d;
    return true;
}

// ---- ParametersStateReply ----

ParametersStateReply::ParametersStateReply(zorv_parameters_state_reply_t* adopted) : msg(adopted) {
    if (!msg || msg->setups == nullptr) return;
    // Builds a list per setup from its 8-bit parameters, then lays the 16-bit ones over it by id.
    // With 5=10 and 7=20 followed by high 5=300 and 9=400, the list ends as 5=300, 7=20, 9=400,
    // with 5 and 9 marked high.
    for (uint32_t s = 0; s < msg->setups_no; ++s) {
        const zorv_parameters_setup_str& setup = msg->setups[s];
        const auto key = static_cast<uint8_t>(s);
        // params_no holds for all setups, but the array may be null in one of them; a setup that
        // adds nothing gets no key in generic.
        for (uint32_t p = 0; p < msg->params_no && setup.params != nullptr; ++p)
            generic[key].push_back({setup.params[p].id, setup.params[p].value, ZORV_VID_NONE, false});
        // Has to run after the 8-bit loop, because it looks for the entries that loop made.
        for (uint32_t p = 0; p < msg->params_high_no && setup.params_high != nullptr; ++p) {
            const zorv_parameter_high_str& h = setup.params_high[p];
            bool merged = false;
            // find is used because operator[] would create an empty list for the key.
            auto it = generic.find(key);
            if (it != generic.end()) {
                for (ZorvGenericParam& g : it->second) {
                    // There is no break after a match, so if an id occurs twice both entries take
                    // the 16-bit value.
                    if (g.id != h.id) continue;
                    g.value = h.value;
                    g.high = true;
                    merged = true;
                }
            }
            if (!merged) generic[key].push_back({h.id, h.value, ZORV_VID_NONE, true});
        }
    }
}

uint8_t ParametersStateReply::getActiveSetup() { return msg ? msg->active_setup : 0; }

uint8_t ParametersStateReply::getSetupsSize() { return msg && msg->setups != nullptr ? msg->setups_no : 0; }

// A size above 0 proves msg non-null, which makes the read of params_no valid.
uint8_t ParametersStateReply::getParametersSize() { return getSetupsSize() > 0 ? msg->params_no : 0; }

bool ParametersStateReply::getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) {
    // setup is tested first: with msg null its bound is 0, so msg->params_no is not reached.
    if (setup >= getSetupsSize() || index >= msg->params_no) return false;
    const zorv_parameters_setup_str& s = msg->setups[setup];
    if (s.params == nullptr) return false;
    id = s.params[index].id;
    value = s.params[index].value;
    return true;
}

uint8_t ParametersStateReply::getParametersHighSize() { return getSetupsSize() > 0 ? msg->params_high_no : 0; }

bool ParametersStateReply::getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) {
    // Serves the 16-bit list as it arrived, not the merged one; index is a position, not an id.
    if (setup >= getSetupsSize() || index >= msg->params_high_no) return false;
    const zorv_parameters_setup_str& s = msg->setups[setup];
    if (s.params_high == nullptr) return false;
    id = s.params_high[index].id;
    value = s.params_high[index].value;
    return true;
}

uint8_t ParametersStateReply::getFlags() { return msg ? msg->flags : 0; }

uint16_t ParametersStateReply::getGenericParametersSize() {
    // Size of the list with the lowest setup position; other setups may differ after merging.
    return generic.empty() ? 0 : static_cast<uint16_t>(generic.begin()->second.size());
}

bool ParametersStateReply::getGenericParameter(uint8_t setup, uint8_t index, ZorvGenericParam& out) {
    auto it = generic.find(setup);
    // A setup without a list ends here silently, while an index past the end of a list is logged
    // below.
    if (it == generic.end()) return false;
    try {
        // at throws out_of_range for a bad index before out is assigned, so out keeps its old
        // content.
        out = it->second.at(index);
        return true;
    } catch (const std::out_of_range& e) {
        // The casts to unsigned make the stream print numbers, as a uint8_t would come out as a
        // character.
        QIV_LOG_ERROR("There is no parameter on setupId: " << static_cast<unsigned>(setup)
                                                          << ", index: " << static_cast<unsigned>(index)
                                                          << ", ex: " << e.what());
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception while getting setupId: " << static_cast<unsigned>(setup)
                                                         << ", index: " << static_cast<unsigned>(index)
                                                         << ", ex: " << e.what());
    }
    return false;
}

}  // namespace Qiv
