/*
 * Finds units waiting in their bootloader, on USB or among the runtime's connections, and upgrades
 * them one after another. The public upgrade variants for boot units are settings of one routine,
 * upgrade, which polls, gathers USB devices and pool ids separately, and binds a fresh
 * DFUConfigurator to each for DFUUpgrade. USB devices go first, so that the pool pass can skip ids
 * stored by then. DFUGetId reads through the shared BufferHolder and empties it first, so it must
 * not run while another capture is still needed.
 */
#include "dfu/DFUAgent.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "connectors/Boost/SharedStorage.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "connectors/libusb/InterfaceLibUSB.h"
#include "core/LoggerQiv.h"
#include "core/QivConfigManager.h"
#include "core/ScopeLogger.h"
#include "dfu/BufferHolder.h"
#include "dfu/DFUConfigurator.h"
#include "dfu/DFUConsole.h"
#include "dfu/EepromIdentityRow.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "qiv/QivMinorUpgrade.h"
#include "swmanager/QivSWConfigContext.h"

namespace Qiv {

namespace {

constexpr uint16_t kOwnVendor = 1;
// Search polls before upgrade gives up. Its pause comes before the limit check, so at the default
// pollMs the waits add up to 61 * 500 ms = 30.5 s here and 16 * 500 ms = 8 s with the other limit.
constexpr unsigned kPollLimitPoolOnly = 60;
constexpr unsigned kPollLimit = 15;
// Types of the maker's own units that are reached only through the runtime,
// one bit per type 0..20.
constexpr uint32_t kPoolOnlyTypes = 0x1B9802;
constexpr const char* kOldBootloader = "_orvel_bootloader_atxmega256a3u";

void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool poolOnly(uint16_t vendor, uint16_t hwType) {
    // The bound keeps the shift below the width of the mask. Type 11 gives 0x1B9802 >> 11 = 0x373,
    // whose lowest bit is set, so it is pool only; type 2 gives 0x6E600 and is not.
    return vendor == kOwnVendor && hwType <= 20 && ((kPoolOnlyTypes >> hwType) & 1) != 0;
}

// A listed element runs its bootloader when it reports no firmware version,
// or a software status of 0.
bool inBootloader(const ConnectionEntry& entry) {
    const ZorvVersion version = entry.getVersion();
    // Both halves must be 0xFFFF to mean "no version"; one alone leaves the decision to the
    // software status.
    return (version.major == 0xFFFF && version.minor == 0xFFFF) || entry.getSWStatus() == 0;
}

// The listed elements of the type that run their bootloader.
void bootPool(IConnectionManager* manager, uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
              std::set<uint32_t>& pool) {
    uint16_t count = 0;
    // Points to an array of count entries. The shared pointer has to stay alive while the loop
    // holds references into it; a null result adds nothing to pool.
    const std::shared_ptr<ConnectionEntry> elements = manager->getElements(vendor, hwType, hwVersion, &count);
    QIV_LOG_INFO("Checking Zorv connection pool...DONE");
    for (uint16_t i = 0; elements && i < count; ++i) {
        const ConnectionEntry& entry = elements.get()[i];
        if (!inBootloader(entry)) continue;
        pool.insert(entry.getId());
        QIV_LOG_INFO("Found element in bootloader connected through Zorv compatible frame, ID: " << entry.getId());
    }
}

void noneInBoot(uint16_t vendor, uint16_t hwType) {
    dfuconsole::line("There are no elements of type " + QivConfigManager::getHWDescription(vendor, hwType) +
                     " connected in BOOT state.");
}

// Takes over the device: the pointer is dangling afterwards, so the caller must drop it from
// whatever list still holds it.
void close(InterfaceLibUSB* device) {
    device->destroy();
    delete device;
}

// Boot devices a search opened: closed and freed on every way out.
struct OpenedDevices {
    ~OpenedDevices() { closeAll(); }
    void closeAll() {
        for (InterfaceLibUSB* device : list) close(device);
        list.clear();
    }
    // Owns its devices. One that moves to another list must leave this one, or both destructors
    // would free it.
    std::vector<InterfaceLibUSB*> list;
};

}  // namespace

DFUAgent::Timing& DFUAgent::timing() {
    // One mutable set of values shared by all agents: a change through the returned reference
    // applies to the waits that follow.
    static Timing values;
    return values;
}

DFUAgent::DFUAgent() { initialize(); }

DFUAgent::~DFUAgent() { destroy(); }

bool DFUAgent::upgradeAllBoot(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                              std::string file, uint16_t hwType, uint16_t hwVersion, std::vector<uint32_t>& ids,
                              bool forced, bool usbOnly) {
    // The two false arguments switch off the warning about several units and repeated polling, so
    // a single pass decides.
    return upgrade(vendor, manager, prefixes, file, hwType, hwVersion, ids, forced, false, false, ANY_ELEMENT,
                   usbOnly);
}

std::vector<uint32_t> DFUAgent::findAllBoot(uint16_t vendor, IConnectionManager* manager,
                                           std::vector<std::string> prefixes, uint16_t hwType, uint16_t hwVersion,
                                           bool usbOnly) {
    const bool onlyPool = poolOnly(vendor, hwType);
    std::vector<uint32_t> ids;
    pause(timing().pollMs);
    if (!onlyPool) {
        // The block ends the life of the opened devices, so they are closed before the connection
        // pool is asked.
        OpenedDevices devices;
        devices.list = createDefaultBoot(prefixes);
        for (InterfaceLibUSB* device : devices.list) ids.push_back(DFUGetId(device));
    }
    // For pool-only types usbOnly has no effect, since the USB search above was skipped.
    if ((onlyPool || !usbOnly) && manager != nullptr) {
        std::set<uint32_t> pool;
        bootPool(manager, vendor, hwType, hwVersion, pool);
        for (const uint32_t id : pool) {
            // A unit seen on both routes is listed once, USB results first: ids {7} and pool {5,
            // 7} give {7, 5}.
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    if (ids.empty()) noneInBoot(vendor, hwType);
    return ids;
}

bool DFUAgent::upgradeElement(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                              std::string file, uint32_t elementId, uint16_t hwType, uint16_t hwVersion,
                              bool forced, bool usbOnly) {
    std::vector<uint32_t> ids;
    // Polls until the requested element shows up or the limit is reached. The list of upgraded ids
    // is local and dropped, so the caller learns only the overall result.
    return upgrade(vendor, manager, prefixes, file, hwType, hwVersion, ids, forced, true, true, elementId, usbOnly);
}

bool DFUAgent::upgradeAllElements(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                                  std::string file, uint16_t hwType, uint16_t hwVersion, bool forced,
                                  bool usbOnly) {
    std::vector<uint32_t> ids;
    return upgrade(vendor, manager, prefixes, file, hwType, hwVersion, ids, forced, true, true, ANY_ELEMENT,
                   usbOnly);
}

bool DFUAgent::upgradeDependency(IConnectionManager* manager, std::string file, uint32_t elementId,
                                 uint16_t vendor, uint16_t, bool forced) {
    QIV_LOG_INFO("Starting conditional upgrade with file: " << file);
    QivMinorUpgrade minor(manager);
    return minor.QivUpgrade(file, vendor, elementId, false, forced);
}

bool DFUAgent::upgrade(uint16_t vendor, IConnectionManager* manager, std::vector<std::string> prefixes,
                       std::string file, uint16_t hwType, uint16_t hwVersion, std::vector<uint32_t>& ids,
                       bool forced, bool warnMany, bool keepPolling, uint32_t elementId, bool usbOnly) {
    ScopeLogger scope(__FILE__, __LINE__, "upgrade", ILoggerLevel::INFO_LEVEL);
    std::error_code error;
    // The error_code overload reports a problem without throwing. The check stands before the
    // search, so a wrong path costs no polling and opens no device.
    const auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::exists(status)) {
        QIV_LOG_ERROR("FILE: " << file << " doesn't EXIST!");
        dfuconsole::text("FIRMWARE FILE: " + file + " doesn't EXIST! ");
        return false;
    }

    const bool onlyPool = poolOnly(vendor, hwType);
    const unsigned limit = onlyPool ? kPollLimitPoolOnly : kPollLimit;
    const bool checkUsb = !onlyPool;
    const bool checkPool = onlyPool || !usbOnly;

    dfuconsole::text("Connecting...");
    OpenedDevices candidates;  // USB devices to upgrade
    // Declared outside the loop, yet it must be empty whenever a new poll starts: the assignment
    // from createDefaultBoot overwrites raw pointers, and any left there would be lost without
    // being closed.
    OpenedDevices polled;      // what the factory opened in the current poll
    std::set<uint32_t> pool;
    for (unsigned poll = 0;; ++poll) {
        dfuconsole::text(".");
        pause(timing().pollMs);
        if (poll == limit) {
            if (elementId != ANY_ELEMENT) {
                dfuconsole::line("Requested ID: " + std::to_string(elementId) +
                                 " not connected, upgrade won't be performed.");
            }
            break;
        }
        if (checkUsb) {
            QIV_LOG_INFO("Checking USB factory...");
            if (prefixes.empty()) {
                QIV_LOG_ERROR("-----------------------------------------------------");
                QIV_LOG_ERROR("Trying to get USB handle, but no product it is given!");
                QIV_LOG_ERROR("-----------------------------------------------------");
            }
            polled.list = createDefaultBoot(prefixes);
            QIV_LOG_INFO("Checking USB factory...DONE");
            if (elementId != ANY_ELEMENT) {
                bool found = false;
                std::vector<InterfaceLibUSB*> devices;
                // Ownership leaves polled here. Each device is then either closed or handed to
                // candidates, so no destructor meets it a second time.
                devices.swap(polled.list);
                for (InterfaceLibUSB* device : devices) {
                    // After a match the remaining devices are closed without reading their EEPROM.
                    if (found) {
                        QIV_LOG_INFO("Deleting interface...");
                        close(device);
                    } else if (DFUGetId(device) == elementId) {
                        dfuconsole::line("Requested element found. Connected through USB.");
                        candidates.list.push_back(device);
                        found = true;
                    } else {
                        QIV_LOG_INFO("ID not found...clearing...");
                        close(device);
                    }
                }
                // A match on USB ends the search before the pool is asked, so the same unit is not
                // collected on both routes.
                if (found) break;
            }
        }
        if (checkPool && manager != nullptr) {
            QIV_LOG_INFO("Checking Zorv connection pool...");
            if (elementId == ANY_ELEMENT) {
                bootPool(manager, vendor, hwType, hwVersion, pool);
            } else if (const std::shared_ptr<IConnectionProxy> connection = manager->getConnection(elementId)) {
                if (const std::shared_ptr<ConnectionEntry> entry = connection->getElement(elementId)) {
                    if (entry->getSWStatus() == 0) {
                        pool.insert(elementId);
                    } else {
                        QIV_LOG_INFO("Unit available, but not in bootloader state - ID: "
                                     << elementId << ", Boot state: " << static_cast<unsigned>(entry->getSWStatus()));
                    }
                }
            }
        }
        // Without keepPolling the first pass ends the search, whatever it found. The devices are
        // copied to candidates and then cleared from polled, because both lists close what they
        // hold.
        if (!pool.empty() || !keepPolling) {
            candidates.list.insert(candidates.list.end(), polled.list.begin(), polled.list.end());
            polled.list.clear();
            break;
        }
        QIV_LOG_INFO("Clearing results from USB factory....");
        polled.closeAll();
    }
    dfuconsole::text("");
    QIV_LOG_INFO("");

    if (warnMany && (candidates.list.size() > 1 || pool.size() > 1)) {
        dfuconsole::line("There are more then 1 element in bootloader state for productId");
        dfuconsole::line("All elements will be upgraded...Nevertheless this is exception case which shouldn't happen. ");
    }
    // Finding nothing is not a failure: the result is true and ids stays as it was, also when a
    // requested element did not appear before the limit.
    if (candidates.list.empty() && pool.empty()) {
        noneInBoot(vendor, hwType);
        return true;
    }

    bool result = true;
    if (!candidates.list.empty()) dfuconsole::line("Starting upgrade for USB devices.");
    // The configurator takes just the handle of the device; candidates keeps the device itself
    // open until upgrade returns. A failed element turns the result false but does not stop the
    // ones after it.
    for (InterfaceLibUSB* device : candidates.list) {
        uint32_t upgraded = ANY_ELEMENT;
        const bool oldBootloader = device->getProductName().find(kOldBootloader) != std::string::npos;
        if (oldBootloader) QIV_LOG_WARNING("This is old bootloader, erase won't be performed.");
        DFUConfigurator configurator;
        configurator.setInterface(device);
        // The last argument asks for the erase, which is left out for the old bootloader.
        if (DFUUpgrade(configurator, file, vendor, hwType, hwVersion, upgraded, forced, !oldBootloader)) {
            ids.push_back(upgraded);
        } else {
            result = false;
        }
        pause(timing().afterElementMs);
    }

    std::vector<uint32_t> work;
    for (uint32_t id : pool) {
        // The whole pool is filtered before the first pool upgrade starts, so whatever those
        // upgrades store cannot remove a later id from the work list.
        if (SharedStorage<unsigned int>::exists(id)) {
            QIV_LOG_INFO("Ignoring element " << id << ". already upgraded via USB.");
            continue;
        }
        QIV_LOG_INFO("Pushing element: " << id << " for upgrade.");
        work.push_back(id);
    }
    for (uint32_t id : work) {
        // manager cannot be null here: pool receives ids only in the branch that has checked it.
        std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
        uint32_t upgraded = ANY_ELEMENT;
        DFUConfigurator configurator;
        configurator.setInterface(manager, executor, id);
        if (DFUUpgrade(configurator, file, vendor, hwType, hwVersion, upgraded, forced, true)) {
            ids.push_back(upgraded);
        } else {
            result = false;
        }
        pause(timing().afterElementMs);
    }
    return result;
}

// Switches the shared capture on, reads the EEPROM of the device and parses the id out of the
// identity row. Failures inside the try block are logged and end in the return value, not in an
// exception to the caller.
uint32_t DFUAgent::DFUGetId(InterfaceLibUSB* device) {
    BufferHolder* capture = BufferHolder::GetInstance();
    capture->activate();
    DFUConfigurator configurator;
    configurator.setInterface(device);
    if (!configurator.start()) {
        dfuconsole::line("ERROR: can't start SW Upgrade for element: " + std::to_string(configurator.getElementId()));
        return 0;
    }
    uint32_t result = ANY_ELEMENT;
    try {
        // With retries at 0 the read is skipped and ANY_ELEMENT, 65530, comes back.
        if (retries != 0) {
            QIV_LOG_INFO("Checking ID - Starting iteration: " << 0);
            QIV_LOG_INFO("Read EEPROM");
            // The row is looked up only after a successful read. It points into the capture, so it
            // has to be parsed before deactivate frees the rows.
            const uint8_t* row = configurator.startReadEEPROM(QivDev::ATXMEGA256A3U)
                                     ? capture->getBuffer(EepromIdentityRow::ROW)
                                     : nullptr;
            if (row == nullptr) throw std::runtime_error("Error during EEPROM read while getting ID.");
            QIV_LOG_INFO("EEPROM read from DEVICE");
            result = EepromIdentityRow::parse(row).elementId;
            capture->printToLog();
            // result already holds ID_NOT_SET when this throws, so the caller can tell an unset id
            // from a failed read, which leaves ANY_ELEMENT.
            if (result == EepromIdentityRow::ID_NOT_SET) {
                throw std::runtime_error("ERROR: Element ID is not SET! Use --init before --upgrade! Terminating...");
            }
            capture->printToLog();
            QIV_LOG_INFO("Element " << result << " getID SUCCESS");
        }
    } catch (const std::exception& e) {
        if (*e.what() != '\0') QIV_LOG_INFO(e.what());
        QIV_LOG_INFO("Element " << result << " getID FAILED");
    }
    // Also reached after a failed read, since the handler above does not rethrow. For a USB device
    // stop returns at once.
    configurator.stop();
    capture->deactivate();
    return result;
}

QivDev::TYPE DFUAgent::getDevType(uint16_t vendor, uint16_t hwType) {
    // A type set in the configuration context wins over the lookup by vendor and hardware type;
    // NONE there means that nothing is forced.
    if (const QivDev::TYPE forced = QivSWConfigContext::GetInstance()->getDeviceType(); forced != QivDev::NONE) {
        QIV_LOG_INFO("DEVICE type is overwritten: " << forced);
        return forced;
    }
    QIV_LOG_INFO("Device not known, or it is not configured.");
    const auto type = static_cast<QivDev::TYPE>(QivConfigManager::getDevType(vendor, hwType));
    QIV_LOG_INFO("Retrieved device type: " << type);
    return type;
}

std::string DFUAgent::getProductsPrintable(std::vector<std::string> products) {
    std::string out;
    // Each name is followed by a blank, the last one too: "a" and "b" give "a b ".
    for (const std::string& name : products) out += name + " ";
    return out;
}

}  // namespace Qiv
