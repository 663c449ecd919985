/*
 * Scales fader, meter and ring values between the unit's range and the surface's, and formats
 * fader values as text. The scaling functions limit the input to its full scale, stretch it and
 * round half up. The fader functions get the mode as an argument, while ZorvValueToHumanValue uses
 * the one stored by setFaderSpecialMode.
 */
#include "midi/converters/HUIParamConverterBase.h"

#include <algorithm>
#include <cmath>

#include "core/LoggerFactoryQiv.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

// Rounds a scaled value half up (no scaled value here is negative) and drops
// a negative zero.
int scaled(double x) {
    x += 0.0;
    if (x > 0) x = std::floor(x + 0.5);
    return static_cast<int>(x);
}

double roundToThousandths(double x) {
    if (x > 0) return std::floor(x * 1000 + 0.5) / 1000;
    if (x < 0) return std::ceil(x * 1000 - 0.5) / 1000 + 0.0;
    return 0.0;
}

}  // namespace

uint16_t HUIParamConverterBase::faderToSurface(uint16_t value, bool special) {
    const double full = special ? UNIT_FADER_FULL_SPECIAL : UNIT_FADER_FULL;
    return static_cast<uint16_t>(scaled(std::min<double>(value, full) / full * SURFACE_FADER_FULL));
}

uint16_t HUIParamConverterBase::faderToUnit(uint16_t huiValue, bool special) {
    const double full = special ? UNIT_FADER_FULL_SPECIAL : UNIT_FADER_FULL;
    return static_cast<uint16_t>(scaled(std::min<double>(huiValue, SURFACE_FADER_FULL) / SURFACE_FADER_FULL * full));
}

// Maps 0 to 80 onto 26 to 46: 40 becomes 40 / 80 * 20 + 26 = 36, and anything above 80 stays at
// 46.
uint16_t HUIParamConverterBase::meterToSurface(uint16_t value) {
    return static_cast<uint16_t>(scaled(std::min<double>(value, 80) / 80 * 20 + 26) & 0xFF);
}

// 50 becomes 127.5 and rounds up to 128, which ringToUnit turns back into 50.
uint16_t HUIParamConverterBase::ringToSurface(uint16_t value) {
    return static_cast<uint16_t>(scaled(std::min<double>(value, 100) / 100 * 255));
}

uint16_t HUIParamConverterBase::ringToUnit(uint16_t huiValue) {
    return static_cast<uint16_t>(scaled(std::min<double>(huiValue, 255) / 255 * 100));
}

bool HUIParamConverterBase::ZorvEventToHUI(uint8_t, uint16_t, uint16_t&, IHUI::HUI_MSG_TYPE&) { return false; }

std::string HUIParamConverterBase::ZorvValueToHumanValue(uint8_t, uint16_t value) {
    if (specialMode) {
        // The range is -10 to 5: a value of 300 gives -2.5.
        const double x = roundToThousandths(std::min<double>(value, 600) / 600 * 15 - 10);
        return StringHelper::toString<double>(x, x == -10 ? 2 : 3);
    }
    // The range is -50 to 15: 2000 gives 0. Only the value 0 reaches exactly -50 and reads MUTE,
    // as 1 already gives -49.975.
    const double x = roundToThousandths(std::min<double>(value, 2600) / 2600 * 65 - 50);
    if (x == -50) return "MUTE";
    return StringHelper::toString<double>(x, 3);
}

void HUIParamConverterBase::setFaderSpecialMode(bool mode) {
    QIV_LOG_TO(DefaultLogger::MIDI_LOGGER, ILoggerLevel::INFO_LEVEL,
               "Setting special mode for converter, mode: " << (mode ? 1 : 0));
    specialMode = mode;
}

bool HUIParamConverterBase::getSoloValue(uint16_t value) { return value != 0; }

}  // namespace Qiv
