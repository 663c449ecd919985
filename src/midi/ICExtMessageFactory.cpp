/*
 * Holds what the protocol factories share: a dispatcher that picks the virtual creator for an LED
 * type, leaving the bytes to the derived class, and helpers that convert values.
 */
#include "midi/ICExtMessageFactory.h"

#include <cmath>

namespace Qiv {

void ICExtMessageFactory::createStateBasedOnType(IHUI::HUI_MSG_TYPE type, uint8_t strip, uint8_t state,
                                                 MidiMessageList& out) {
    switch (type) {
        case IHUI::SOLO_LED: createSoloState(strip, state, out); break;
        case IHUI::MUTE_LED: createMuteState(strip, state, out); break;
        case IHUI::SELECT_LED: createSelectState(strip, state, out); break;
        default: break;
    }
}

uint8_t ICExtMessageFactory::ringValue(uint8_t value) {
    if (value == 0) return 0x20;
    // Scales 1 to 255 onto positions 1 to 11 and sets 0x20: 128 gives 6.02, cut to 6, so 0x26.
    return static_cast<uint8_t>(static_cast<int>(value / 255.0 * 10.0 + 1.0) | 0x20);
}

unsigned char ICExtMessageFactory::displayChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Zero passes unchanged; other bytes outside printable ASCII become '?'.
    if (byte == 0 || (byte >= 0x20 && byte < 0x7F)) return byte;
    return '?';
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
int ICExtMessageFactory::roundHalfAway(double x) {
    if (x > 0) x = std::floor(x + 0.5);
    else if (x < 0) x = std::ceil(x - 0.5);
    return static_cast<int>(x);
}

}  // namespace Qiv
