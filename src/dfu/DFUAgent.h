#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "swmanager/QivDev.h"

namespace Qiv {

class IConnectionManager;
class DFUConfigurator;

// The firmware tool's engine for units in their bootloader: finds them on
// USB and in the runtime's connections, checks their EEPROM identity,
// programs them, and initialises the identity of fresh units. Main thread
// only; holds a reference on the shared USB context while it lives.
class DFUAgent : public InterfaceLibUSBFactory {
public:
    static constexpr uint32_t ANY_ELEMENT = 0xFFFA;

    // Fixed waits, in milliseconds.
    struct Timing {
        unsigned pollMs = 500;          // before every search poll
        unsigned afterElementMs = 1500;  // after each element's upgrade
        unsigned retryMs = 1000;         // before a further attempt
        unsigned afterLaunchMs = 100;    // after the application was started
        unsigned initPollMs = 100;       // after an init search that found nothing
        unsigned comeBackMs = 25000;     // for a tunnelled unit to run its application again
        unsigned comeBackPollMs = 100;
    };
    static Timing& timing();

    DFUAgent();
    ~DFUAgent() override;

    // Finds the elements of the type in their bootloader (one poll, or until
    // the pool shows one with keepPolling) and upgrades each; false when the
    // file is missing or an upgrade failed. The ids upgraded go to ids.
    bool upgrade(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes, std::string file,
                 uint16_t hwType, uint16_t hwVersion, std::vector<uint32_t>& ids, bool forced, bool warnMany,
                 bool keepPolling, uint32_t elementId, bool usbOnly);
    bool upgradeAllBoot(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                        std::string file, uint16_t hwType, uint16_t hwVersion, std::vector<uint32_t>& ids,
                        bool forced, bool usbOnly);
    // The ids of the elements of the type that wait in their bootloader, as
    // one poll of upgradeAllBoot finds them; nothing is programmed. Says so
    // itself when there are none, as upgradeAllBoot does.
    std::vector<uint32_t> findAllBoot(uint16_t vendor, IConnectionManager* manager,
                                      std::vector<std::string> prefixes, uint16_t hwType, uint16_t hwVersion,
                                      bool usbOnly);
    bool upgradeElement(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                        std::string file, uint32_t elementId, uint16_t hwType, uint16_t hwVersion, bool forced,
                        bool usbOnly);
    bool upgradeAllElements(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                            std::string file, uint16_t hwType, uint16_t hwVersion, bool forced, bool usbOnly);

    // Sends a conditional firmware file to the dependent processor of a
    // running unit; forced also reads the image back before activation.
    bool upgradeDependency(IConnectionManager* manager, std::string file, uint32_t elementId,
                           uint16_t vendor, uint16_t unused, bool forced);

    // The element id in a USB boot device's EEPROM; 0, 65530 or 0xFFFFFFFF
    // when it cannot be told.
    uint32_t DFUGetId(InterfaceLibUSB* device);
    // The processor type of a unit (NONE: unknown).
    QivDev::TYPE getDevType(uint16_t vendor, uint16_t hwType);

    // Whether file is the file that the firmware lookup names for this
    // hardware version, however either is spelled (named: what it names,
    // empty for none). A request for any
    // hardware version lets a unit through only then, as it does where the
    // catalogue's entry is itself one for any version.
    static bool fileFitsHWVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const std::string& file,
                                  std::string& named);

    // Programs one element bound to the configurator; records its outcome.
    // elementId: the id found in its EEPROM, 65530 until known.
    bool DFUUpgrade(DFUConfigurator& configurator, std::string file, uint16_t vendor, uint16_t hwType,
                    uint16_t hwVersion, uint32_t& elementId, bool forced, bool erase);

    // Writes the identity of the one unit in its bootloader.
    bool initElementUSBDFU(IConnectionManager* manager, uint16_t vendor, std::vector<std::string> products,
                           uint32_t id, uint16_t hwType, uint16_t hwVersion, bool forced);
    bool initElementZORVDFU(IConnectionManager* manager, uint16_t vendor, uint32_t id, uint16_t hwType,
                            uint16_t hwVersion, bool forced);
    bool DFUInit(DFUConfigurator& configurator, uint16_t vendor, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                 bool forced);
    static std::string getProductsPrintable(std::vector<std::string> products);

    uint32_t retries = 3;
};

}  // namespace Qiv
