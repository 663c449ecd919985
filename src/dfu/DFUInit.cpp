// The DFU agent's initialisation of a unit: its identity written into the
// EEPROM row that the upgrade reads, proven by reading it back.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "connectors/libusb/InterfaceLibUSB.h"
#include "core/LoggerQiv.h"
#include "dfu/BufferHolder.h"
#include "dfu/DFUAgent.h"
#include "dfu/DFUConfigurator.h"
#include "dfu/DFUConsole.h"
#include "dfu/EepromIdentityRow.h"
#include "proxy/IConnectionExecutor.h"

namespace Qiv {

namespace {

// Rounds of looking for a unit before giving up. A round that finds nothing, the last one
// included, ends with a pause of timing().initPollMs.
constexpr int kInitPolls = 3;
// Both ends belong to the range: DFUInit refuses 0xFFFA, 0xFFFB, 0xFFFC and 0xFFFD, while 0xFFF9
// and 0xFFFE pass its check.
constexpr uint32_t kFirstReservedId = 0xFFFA;
constexpr uint32_t kLastReservedId = 0xFFFD;

void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Both sinks: a console line, which the log keeps too.
void both(const std::string& text) { dfuconsole::line(text); }

void tooMany(const std::string& first) {
    both(first);
    both("Init operation is possible only for one connnected element at the time.");
    both("Please disconnect all other devices and try again...");
}

void noneFound(const std::string& first) {
    both(first);
    both("Init operation is possible only for one connnected element at the time.");
    both("Please connect device and start BOOTLOADER manually if needed...");
}

// The patched EEPROM image on its way to the device: a file of the system's
// temporary folder that this init creates for itself (mode 0600, a name no
// one else holds) and removes.
class DumpFile {
public:
    DumpFile() = default;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile() { remove(); }

    // mkstemp picks the name and creates the file in one step, replacing the six X of the pattern
    // in place. The descriptor is closed at once because the dump is written later through the
    // path. On false nothing is left to remove.
    bool create() {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        if (error) return false;
        std::string pattern = (folder / "qiv_eeprom_XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return false;
        ::close(fd);
        // Set only once the file exists, so an object whose create() failed has an empty path and
        // remove() leaves the disk alone.
        path = pattern;
        return true;
    }

    void remove() {
        if (path.empty()) return;
        // A file that is already gone is the wanted end state, so ENOENT is not reported.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            QIV_LOG_ERROR("Error during file delete! " << std::strerror(errno));
        }
        // Cleared even after a failed unlink. DFUInit calls remove() itself and the destructor
        // calls it again; the empty path turns that second call into nothing.
        path.clear();
    }

    std::string path;
};

// Boot devices the init search opened: closed and freed on every way out.
struct OpenedDevices {
    // The list owns its devices. They must stay open until DFUInit has returned, because the
    // configurator works through a plain pointer to one of them.
    ~OpenedDevices() {
        for (InterfaceLibUSB* device : list) {
            device->destroy();
            delete device;
        }
    }
    std::vector<InterfaceLibUSB*> list;
};

const uint8_t* identityRow() { return BufferHolder::GetInstance()->getBuffer(EepromIdentityRow::ROW); }

}  // namespace

bool DFUAgent::initElementUSBDFU(IConnectionManager* manager, uint16_t vendor, std::vector<std::string> products,
                                 uint32_t id, uint16_t hwType, uint16_t hwVersion, bool forced) {
    QIV_LOG_INFO("Trying to find elements for HW_TYPE: " << hwType << ", ID: " << id);
    // Declared ahead of the configurator on purpose: locals are destroyed in reverse order, so the
    // configurator goes first and the device it was given is freed after it.
    OpenedDevices devices;
    // A set, so an element that is listed twice counts once and does not trip the check for more
    // than one unit.
    std::set<uint32_t> ids;
    for (int poll = 0; poll < kInitPolls; ++poll) {
        if (hwType == 1) {
            // A chassis in its bootloader is reached through the runtime only.
            uint16_t count = 0;
            const std::shared_ptr<ConnectionEntry> elements =
                manager != nullptr ? manager->getElements(1, 1, hwVersion, &count) : nullptr;
            for (uint16_t i = 0; elements && i < count; ++i) ids.insert(elements.get()[i].getId());
            if (!ids.empty()) break;
        } else {
            std::vector<InterfaceLibUSB*> opened = createDefaultBoot(products);
            devices.list.insert(devices.list.end(), opened.begin(), opened.end());
            if (!devices.list.empty()) break;
        }
        pause(timing().initPollMs);
    }

    const std::string printable = getProductsPrintable(products);
    // One of the two collections is always empty, since hwType decides which of them the loop
    // fills. Two boot devices give 2 + 0 = 2 and are refused: the identity must not be written to
    // a unit picked by chance.
    if (devices.list.size() + ids.size() > 1) {
        tooMany("There are more then 1 element in bootloader state for productId: " + printable + ".");
        return false;
    }
    if (devices.list.empty() && ids.empty()) {
        noneFound("There are NO elements in bootloader state for productId: " + printable + ".");
        return false;
    }
    DFUConfigurator configurator;
    if (!devices.list.empty()) {
        configurator.setInterface(devices.list.front());
        return DFUInit(configurator, vendor, id, hwType, hwVersion, forced);
    }
    // The manager is not null from here on: ids can only have been filled through it.
    const uint32_t found = *ids.begin();
    std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(found);
    if (!executor) {
        QIV_LOG_ERROR("executor IS NULL! Can't set interface for DFU Tunel for ID: " << found);
        return false;
    }
    configurator.setInterface(manager, executor, found);
    return DFUInit(configurator, vendor, id, hwType, hwVersion, forced);
}

bool DFUAgent::initElementZORVDFU(IConnectionManager* manager, uint16_t vendor, uint32_t id, uint16_t hwType,
                                  uint16_t hwVersion, bool forced) {
    QIV_LOG_INFO("Trying to find elements for HW_TYPE: " << hwType << ", ID: " << id);
    std::set<uint32_t> ids;
    // Without a manager the loop does not run, ids stays empty and the method leaves through
    // noneFound, before the manager is used below.
    for (int poll = 0; poll < kInitPolls && manager != nullptr; ++poll) {
        uint16_t count = 0;
        const std::shared_ptr<ConnectionEntry> elements = manager->getElements(0xFFFE, 0xFF, 0xFFFF, &count);
        for (uint16_t i = 0; elements && i < count; ++i) {
            // Status 0 is taken as the bootloader state; elements that report another status are
            // passed over and do not count towards the limit of one.
            if (elements.get()[i].getSWStatus() == 0) ids.insert(elements.get()[i].getId());
        }
        if (!ids.empty()) break;
        pause(timing().initPollMs);
    }
    if (ids.size() > 1) {
        tooMany("There are more then 1 element in bootloader state.");
        return false;
    }
    if (ids.empty()) {
        noneFound("There are NO elements in bootloader state.");
        return false;
    }
    const uint32_t found = *ids.begin();
    std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(found);
    if (!executor) {
        QIV_LOG_ERROR("executor IS NULL! Can't set interface for DFU Tunel for ID: " << found);
        both("Element " + std::to_string(found) + " in bootloader state can't be reached, init is not possible.");
        return false;
    }
    DFUConfigurator configurator;
    configurator.setInterface(manager, executor, found);
    return DFUInit(configurator, vendor, id, hwType, hwVersion, forced);
}

// Reads the EEPROM into the capture, patches the identity row there, writes the whole image back
// through a temporary file, then reads again and compares. Once the configurator has started,
// failures are thrown, so that they all meet in one catch and share the clean-up at the end.
bool DFUAgent::DFUInit(DFUConfigurator& configurator, uint16_t vendor, uint32_t id, uint16_t hwType,
                       uint16_t hwVersion, bool forced) {
    const QivDev::TYPE devType = getDevType(vendor, hwType);
    BufferHolder* capture = BufferHolder::GetInstance();
    capture->activate();
    if (!configurator.start()) {
        both("ERROR: can't start SW INIT for element: " + std::to_string(configurator.getElementId()) +
             ". Sending SW INIT start failed.");
        return false;
    }

    DumpFile dump;
    bool result = false;
    try {
        if (devType == QivDev::NONE) throw std::runtime_error("UNKNOWN DEV TYPE! Terminating init of this element.");
        if (id >= kFirstReservedId && id <= kLastReservedId) {
            throw std::runtime_error("Element ID reserved, choose another one.");
        }
        both("EEPROM read - START.");
        uint8_t* row = configurator.startReadEEPROM(devType)
                           ? BufferHolder::GetInstance()->getBuffer(EepromIdentityRow::ROW)
                           : nullptr;
        // Null stands for two cases: the read itself failed, or it succeeded without delivering
        // the identity row.
        if (row == nullptr) throw std::runtime_error("Error during EEPROM read, terminating init of this element.");
        const EepromIdentityRow stored = EepromIdentityRow::parse(row);
        capture->printToLog();
        // An erased id reads as 0xFFFFFFFF and may be written freely. Another value means the unit
        // already has an identity, which is replaced only when forced.
        if (stored.elementId != EepromIdentityRow::ID_NOT_SET && !forced) {
            throw std::runtime_error(
                "ERROR: Element ID is already written in EEPROM - Element is initialized. If you DO WANT to "
                "initialize it again, use --forced flag.");
        }
        // The row points into the captured image, so patching it changes what dumpToFile writes
        // next. It has to come after the check of the stored id and before the dump; the rest of
        // the image goes back as it was read.
        EepromIdentityRow::patch(row, vendor, id, hwType, hwVersion);
        if (!dump.create() || !capture->dumpToFile(dump.path)) {
            throw std::runtime_error("Couldn't create EEPROM file dump, TERMINATING this upgrade!");
        }
        both("EEPROM read - DONE.");
        both("EEPROM write - START.");
        if (!configurator.startWriteEEPROM(devType, dump.path)) {
            throw std::runtime_error("Error during EEPROM write, terminating init of this element.");
        }
        both("EEPROM write - DONE.");

        both("EEPROM read/validate - START.");
        // The capture is restarted so that the second read is judged on its own bytes and not on
        // the row patched above. The old row pointer must not be used after this.
        capture->deactivate();
        capture->activate();
        const uint8_t* written = configurator.startReadEEPROM(devType) ? identityRow() : nullptr;
        if (written == nullptr) {
            throw std::runtime_error("Error during EEPROM read, terminating init of this element.");
        }
        const EepromIdentityRow now = EepromIdentityRow::parse(written);
        // Prints the difference itself and then throws with an empty text, which ends the init
        // through the common catch without repeating the message.
        const auto differs = [](const char* what, uint32_t wanted, uint32_t found) {
            both(std::string("ERROR: Validation failed given ") + what + std::to_string(wanted) +
                 " != " + std::to_string(found));
            throw std::runtime_error("");
        };
        if (now.elementId != id) differs("ID ", id, now.elementId);
        // parse() turns 0xFFFF into 0. An init asked for with hwType 65535 therefore ends here,
        // reported as 65535 != 0; the same holds for hwVersion below.
        if (now.hwType != hwType) differs("hwType ", hwType, now.hwType);
        if (now.hwVersion != hwVersion) differs("hwVersion ", hwVersion, now.hwVersion);
        capture->printToLog();

        const bool restart = devType == QivDev::ATSAM3X8C;
        if (restart) both("Triggering restart...");
        // The launch is needed for this processor on whichever interface, and for whichever
        // processor behind the ZORV interface. In the remaining cases the init ends without
        // starting the program.
        if ((restart || configurator.getInterfaceType() == QivSWInterface::ZORV) &&
            !configurator.startLaunchProcedure(devType)) {
            throw std::runtime_error("Error during Program Launch, terminating upgrade of this element.");
        }
        both("EEPROM read/validate - DONE.");
        result = true;
    } catch (const std::exception& e) {
        both(e.what());
        result = false;
    }

    // Reached after success and after a caught failure alike, so the started configurator is
    // stopped and the temporary image removed in both cases.
    configurator.stop();
    dump.remove();
    capture->deactivate();
    return result;
}

}  // namespace Qiv
