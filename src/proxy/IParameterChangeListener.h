#pragma once

#include <cstdint>

namespace Qiv {

struct ZorvGenericParam;

// Parameter traffic addressed to one client, delivered on the connection's
// receiver thread. kind: 0 plain parameter messages, 1 bulk messages,
// 2 extended virtual-id bulk.
class IParameterChangeListener {
public:
    virtual ~IParameterChangeListener() = default;
    virtual void parameterChanged(uint8_t paramId, uint16_t value, uint8_t vid, uint8_t kind) = 0;
    virtual void parametersChanged(ZorvGenericParam* params, uint8_t count, uint8_t vid, uint8_t kind) = 0;
    virtual void parameterEvent(uint8_t& paramId, uint16_t& event, uint8_t vid) = 0;
    virtual void setupChanged(uint8_t setupId, uint8_t vid) = 0;
    virtual void unitModeChanged(uint8_t mode, uint8_t subMode) = 0;
    virtual void pairStatusChanged(uint32_t receiver, bool status, uint16_t cause) = 0;
    virtual void copyRequested(uint8_t first, uint8_t second, uint8_t vid) = 0;
};

}  // namespace Qiv
