#pragma once

#include <cstdint>
#include <memory>

namespace Qiv {

class IConnectionManager;
class IConnectionProxy;

// Moves a running unit, connected through the device protocol, into its
// bootloader so that the DFU agent can program it. No state; every call
// blocks the caller's thread.
class SWAgent {
public:
    SWAgent() = delete;

    // The unit's connection; throws std::runtime_error when it does not show up.
    static std::shared_ptr<IConnectionProxy> waitForConnection(IConnectionManager* manager, uint32_t id);
    // True when the unit is in (or on its way into) its bootloader; false
    // when it is not to be programmed (up to date, refused, not reachable).
    // An up-to-date unit is recorded as a success in the upgrade summary, a
    // refusal as a failure; a unit left out by the only-USB flag is not recorded.
    static bool upgrade(IConnectionManager* manager, uint32_t id, bool forced, bool refuseInBootloader,
                        bool onlyUsb);
    // One switch request without checks; true when the unit accepted it.
    static bool startBoot(IConnectionManager* manager, uint32_t id);

    // What a unit answers when this software version is not for its hardware type.
    static constexpr uint16_t kCauseVersionNotSupported = 10;
};

}  // namespace Qiv
