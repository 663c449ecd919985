#pragma once

#include <cstdint>
#include <map>

#include "proxy/IParametersState.h"

namespace Qiv {

// A parameter state that clients build themselves. Not locked: one owner at a time.
class ParametersState : public IParametersState {
public:
    using ParameterMap = std::map<uint8_t, std::map<uint8_t, uint8_t>>;       // setup -> id -> value
    using ParameterHighMap = std::map<uint8_t, std::map<uint8_t, uint16_t>>;  // setup -> id -> value

    ParametersState() = default;

    void setParameter(uint8_t setup, uint8_t id, uint8_t value);
    void setParameterHigh(uint8_t setup, uint8_t id, uint16_t value);
    void setActiveSetup(uint8_t setup);
    // Replaces the whole state.
    void initialize(uint8_t activeSetup, const ParameterMap& parameters, const ParameterHighMap& parametersHigh);

    uint8_t getActiveSetup() override;
    // Setups that hold only high parameters are not counted.
    uint8_t getSetupsSize() override;
    // Counts of the lowest-numbered setup.
    uint8_t getParametersSize() override;
    // Entries in ascending id order.
    bool getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) override;
    uint8_t getParametersHighSize() override;
    bool getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) override;
    // This state has no flags.
    uint8_t getFlags() override;
    uint16_t getGenericParametersSize() override;
    // Setups are counted, not looked up by number, as in a unit's reply.
    bool getGenericParameter(uint8_t setup, uint8_t index, ZorvGenericParam& out) override;

private:
    uint8_t activeSetup = 0;
    ParameterMap parameters;
    ParameterHighMap parametersHigh;
};

}  // namespace Qiv
