/*
 * Holds parameter values per setup in two maps, one with 8-bit and one with 16-bit values, and
 * reads them back by index. The setters and initialize fill the maps; the plain getters read one
 * map each, while the generic getters join both into a single list on demand. A setter creates the
 * setup on its first value and overwrites a value already held under the same id.
 */
#include "proxy/ParametersState.h"

#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

// Speaks for the lowest setup only: with 3 entries in setup 0 and 5 in setup 1 the result is 3.
template <typename Map>
uint8_t lowestSetupSize(const Map& map) {
    return map.empty() ? 0 : static_cast<uint8_t>(map.begin()->second.size());
}

// Finds the setup by its number, then steps to the entry at the index. With ids 4 and 9 in setup
// 2, index 1 gives id 9. On failure id and value stay untouched.
template <typename Map, typename Value>
bool entryAt(const Map& map, uint8_t setup, uint8_t index, uint8_t& id, Value& value) {
    const auto found = map.find(setup);
    if (found == map.end() || index >= found->second.size()) {
        return false;
    }
    const auto entry = std::next(found->second.begin(), index);
    id = entry->first;
    value = entry->second;
    return true;
}

// The setup at position `position` in ascending order, or null.
template <typename Map>
const typename Map::mapped_type* setupAtPosition(const Map& map, uint8_t position) {
    // Stepping past the end of a map is undefined, so the position is checked first. With setups 1
    // and 4, position 1 is setup 4 and position 2 gives null.
    if (position >= map.size()) {
        return nullptr;
    }
    return &std::next(map.begin(), position)->second;
}

}  // namespace

void ParametersState::setParameter(uint8_t setup, uint8_t id, uint8_t value) { parameters[setup][id] = value; }

void ParametersState::setParameterHigh(uint8_t setup, uint8_t id, uint16_t value) {
    parametersHigh[setup][id] = value;
}

void ParametersState::setActiveSetup(uint8_t setup) { activeSetup = setup; }

void ParametersState::initialize(uint8_t active, const ParameterMap& ordinary, const ParameterHighMap& high) {
    activeSetup = active;
    parameters = ordinary;
    parametersHigh = high;
}

uint8_t ParametersState::getActiveSetup() { return activeSetup; }

uint8_t ParametersState::getSetupsSize() { return static_cast<uint8_t>(parameters.size()); }

uint8_t ParametersState::getParametersSize() { return lowestSetupSize(parameters); }

bool ParametersState::getParameter(uint8_t setup, uint8_t index, uint8_t& id, uint8_t& value) {
    return entryAt(parameters, setup, index, id, value);
}

uint8_t ParametersState::getParametersHighSize() { return lowestSetupSize(parametersHigh); }

bool ParametersState::getParameterHigh(uint8_t setup, uint8_t index, uint8_t& id, uint16_t& value) {
    return entryAt(parametersHigh, setup, index, id, value);
}

uint8_t ParametersState::getFlags() { return 0; }

uint16_t ParametersState::getGenericParametersSize() {
    if (parameters.empty()) {
        return 0;
    }
    // The set makes an id held in both maps count once: ordinary ids 1, 2 and high ids 2, 3 give
    // 3.
    std::set<uint8_t> ids;
    for (const auto& [id, value] : parameters.begin()->second) {
        ids.insert(id);
    }
    if (!parametersHigh.empty()) {
        for (const auto& [id, value] : parametersHigh.begin()->second) {
            ids.insert(id);
        }
    }
    return static_cast<uint16_t>(ids.size());
}

bool ParametersState::getGenericParameter(uint8_t setup, uint8_t index, ZorvGenericParam& out) {
    // The two maps are paired by position, so they must hold equally many setups.
    if (parameters.size() != parametersHigh.size()) {
        return false;
    }
    std::vector<ZorvGenericParam> list;
    if (const auto* ordinary = setupAtPosition(parameters, setup)) {
        for (const auto& [id, value] : *ordinary) {
            list.push_back(ZorvGenericParam{id, value, ZORV_VID_NONE, false});
        }
    }
    if (const auto* high = setupAtPosition(parametersHigh, setup)) {
        for (const auto& [id, value] : *high) {
            bool merged = false;
            for (auto& entry : list) {
                // The high value replaces the ordinary one in its place, and ids held only as high
                // go to the end: ordinary 1, 2 with high 0, 2 list as 1, 2, 0.
                if (entry.id == id) {
                    entry.value = value;
                    entry.high = true;
                    merged = true;
                    break;
                }
            }
            if (!merged) {
                list.push_back(ZorvGenericParam{id, value, ZORV_VID_NONE, true});
            }
        }
    }
    // A setup position that does not exist leaves the list empty, so it ends here as well; out is
    // then unchanged.
    try {
        out = list.at(index);
        return true;
    } catch (const std::out_of_range& e) {
        QIV_LOG_ERROR("There is no parameter on the index: " << static_cast<unsigned>(index) << ", ex: " << e.what());
        return false;
    }
}

}  // namespace Qiv
