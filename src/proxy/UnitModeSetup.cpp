/*
 * Keeps the mode and submode of each setup in two parallel lists and reads them by setup index.
 * Both getters share one checked lookup.
 */
#include "proxy/UnitModeSetup.h"

#include <stdexcept>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {
// With two setups, ids 0 and 1 return their entries; id 2 makes at() throw, which logs the whole
// list and gives 255.
uint8_t lookUp(const std::vector<uint8_t>& list, uint8_t setupId, const char* title, const char* line) {
    try {
        return list.at(setupId);
    } catch (const std::out_of_range& e) {
        QIV_LOG_ERROR("WRONG SETUP ID: " << e.what() << ", requested setupId: " << static_cast<unsigned>(setupId));
        QIV_LOG_WARNING(title);
        for (size_t i = 0; i < list.size(); ++i)
            QIV_LOG_WARNING(line << i << ": " << static_cast<unsigned>(list[i]));
        return 255;
    }
}
}  // namespace

// Both lists grow together, which keeps one index valid for both.
void UnitModeSetup::addSetup(uint8_t mode, uint8_t subMode) {
    modes.push_back(mode);
    subModes.push_back(subMode);
}

uint8_t UnitModeSetup::getSetupsNo() { return static_cast<uint8_t>(modes.size()); }

uint8_t UnitModeSetup::getUnitMode(uint8_t setupId) {
    return lookUp(modes, setupId, "Modes on list: ", "Mode for setupId: ");
}

uint8_t UnitModeSetup::getUnitSubMode(uint8_t setupId) {
    return lookUp(subModes, setupId, "Submodes on list: ", "SubMode for setupId: ");
}

}  // namespace Qiv
