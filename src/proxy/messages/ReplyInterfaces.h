/*
 * Declares abstract views on reply records, so that a caller can read a body without knowing the
 * record class that holds it. The records in ReplyMessages.h inherit them next to
 * DefaultReplyMessage. None of them derives from IReplyMessage, so going from an IReplyMessage
 * pointer to one of these takes a dynamic_cast across the hierarchy.
 */
#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

class QIV_EXPORT IHWConfigReply {
public:
    virtual ~IHWConfigReply() = default;
    // count is written, not read; HWConfigReply returns null with 0 for an empty list, else a
    // pointer into its own vector.
    virtual ZorvGenericParam* getConfigParams(uint8_t& count) = 0;
    virtual ZorvGenericParamSigned* getConfigParamsSigned(uint8_t& count) = 0;
    virtual bool parametersHigh() = 0;
    virtual uint8_t parametersCount() = 0;
};

class QIV_EXPORT IUpgradeReply {
public:
    virtual ~IUpgradeReply() = default;
    virtual bool getStatus() = 0;
    virtual uint8_t* getBuffer() = 0;
    virtual uint16_t getBufferSize() = 0;
    virtual uint8_t getPartId() = 0;
    virtual uint8_t getPartsNo() = 0;
};

class QIV_EXPORT ISetConfigExtReply {
public:
    virtual ~ISetConfigExtReply() = default;
    virtual bool getResult(uint8_t id) = 0;
};

class QIV_EXPORT IGetConfigExtReply {
public:
    virtual ~IGetConfigExtReply() = default;
    // limit is the room in out; a longer element does not count as a match.
    virtual bool getData(uint8_t id, uint8_t* out, uint16_t limit) = 0;
};

class QIV_EXPORT ISetSwitchRequest {
public:
    virtual ~ISetSwitchRequest() = default;
    virtual zorv_switch_type_enum getSwitchType() = 0;
    virtual uint8_t getSwitchId() = 0;
    virtual bool getSwitchStatus() = 0;
};

class QIV_EXPORT IGetSwitchesReply {
public:
    virtual ~IGetSwitchesReply() = default;
    virtual uint8_t getSwitchesSize() = 0;
    virtual zorv_switch_type_enum getSwitchType(uint8_t index) = 0;
    virtual uint8_t getSwitchId(uint8_t index) = 0;
    virtual bool getSwitchStatus(uint8_t index) = 0;
};

class QIV_EXPORT IParametersConfig {
public:
    virtual ~IParametersConfig() = default;
    virtual uint8_t getConfigSize() = 0;
    // A false result leaves a to d unwritten.
    virtual bool getConfig(uint8_t index, uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) = 0;
    virtual uint8_t getConfigHighSize() = 0;
    virtual bool getConfigHigh(uint8_t index, uint8_t& a, uint16_t& b, uint16_t& c, uint8_t& d) = 0;
};

}  // namespace Qiv
