#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"
#include "proxy/messages/IReplyMessage.h"

namespace Qiv {

// Parameter values of a unit per setup, and a merged view of both widths.
class QIV_EXPORT IParametersState {
public:
    virtual ~IParametersState() = default;
    virtual uint8_t getActiveSetup() = 0;
    virtual uint8_t getSetupsSize() = 0;
    virtual uint8_t getParametersSize() = 0;
    virtual bool getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) = 0;
    virtual uint8_t getParametersHighSize() = 0;
    virtual bool getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) = 0;
    virtual uint8_t getFlags() = 0;
    virtual uint16_t getGenericParametersSize() = 0;
    virtual bool getGenericParameter(uint8_t setup, uint8_t index, ZorvGenericParam& out) = 0;
};

}  // namespace Qiv
