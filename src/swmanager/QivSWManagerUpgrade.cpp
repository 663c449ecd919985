// QivSWManagerEntry: which units are upgraded, with which firmware file, in
// which order and through which road.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManagerExt.h"
#include "core/LoggerQiv.h"
#include "core/QivConfigManager.h"
#include "core/VennarosNamingManager.h"
#include "dfu/DFUAgent.h"
#include "dfu/DFUConfigurator.h"
#include "helpers/QivSWMonitorHelper.h"
#include "helpers/ResultContext.h"
#include "helpers/UpgradeContext.h"
#include "proxy/IConnectionProxy.h"
#include "qiv/QivMinorUpgrade.h"
#include "qiv/QivUpgradeMarker.h"
#include "swmanager/QivSWManagerEntry.h"
#include "swmanager/SWAgent.h"

namespace Qiv {

namespace {

// In a version field this value agrees with anything, see fieldMatches. It is also what the repeat
// check in startUpgradeAll(bool) hands to getVersionMismatch.
constexpr uint16_t kWildcard = 0xFFFE;
// Stands for a call that covers every hardware version of a type. It makes startUpgradeAllInternal
// check for each running unit that the file fits its own hardware version, unless forced.
constexpr uint16_t kAnyHWVersion = 0xFFFF;
constexpr uint16_t kOwnVendor = 1;
// With kReconnectPoll this bounds the wait after a pass at about 20 seconds, plus the time the
// lookups take.
constexpr unsigned kReconnectPolls = 20;
constexpr auto kReconnectPoll = std::chrono::seconds(1);
const char* const kNoFirmware = "No firmware file found for this unit.";

void line(const std::string& text) { QivSWMonitorHelper::report(text); }
void text(const std::string& text) { QivSWMonitorHelper::reportString(text); }

// Works both ways round: the wildcard may stand in the unit's version or in the file's.
bool fieldMatches(uint16_t a, uint16_t b) { return a == b || a == kWildcard || b == kWildcard; }

// All three fields have to agree. A file of version 2.5.65534 matches a unit running 2.5.17,
// because 65534 is the wildcard; a unit running 2.6.17 does not match, since 5 and 6 differ.
bool sameVersion(const ZorvVersion& a, const ZorvVersion& b) {
    return fieldMatches(a.major, b.major) && fieldMatches(a.minor, b.minor) && fieldMatches(a.build, b.build);
}

bool isFile(const std::string& path) {
    // The overload with an error code doesn't throw, so an unreadable path or a missing directory
    // simply counts as no file.
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error) && !error;
}

// The unit needed an upgrade and did not get it: said on the console and
// kept in the summary.
void failed(uint32_t id, const std::string& reason) {
    line("Element " + std::to_string(id) + " upgrade - Not performed. " + reason);
    ResultContext::GetInstance()->setResult(id, false, reason);
}

// The unit's own processor may have been recorded as a success already.
void dependentFailed(uint32_t id, const std::string& reason) {
    line("Element " + std::to_string(id) + " dependent processor upgrade FAILED.");
    ResultContext::GetInstance()->setResult(id, false, "Dependent processor upgrade failed: " + reason);
}

// The record of a connected unit; null, with the reason told, when there is none.
std::shared_ptr<ConnectionEntry> connectedElement(IConnectionManagerExt* manager, uint32_t id) {
    // A missing manager, a missing connection and a connection without the record all end in the
    // same null element, so the caller has one case to handle.
    const std::shared_ptr<IConnectionProxy> connection = manager != nullptr ? manager->getConnection(id) : nullptr;
    std::shared_ptr<ConnectionEntry> element = connection ? connection->getElement(id) : nullptr;
    if (!element) {
        QIV_LOG_ERROR("No element connected, id: " << id);
        line("No element connected, id: " + std::to_string(id));
        // Loaded once into a local, so that the null check and the call use the same pointer even
        // if the monitor is changed in between.
        if (IProgressMonitor* monitor = QivSWMonitorHelper::_monitor.load()) {
            monitor->addErrorString("No element connected with that ID.");
        }
    }
    return element;
}

}  // namespace

// Runs from the plain checks to the costly ones and stops at the first problem, so why names one
// reason. It is written only when the answer is false. No unit is contacted here, which lets the
// callers ask before the first switch request goes out.
bool QivSWManagerEntry::firmwareUsable(uint16_t vendor, uint16_t hwType, const std::string& file,
                                       const std::string& conditionalFile, std::string& why) {
    if (!isFile(file)) {
        why = "FIRMWARE FILE: " + file + " doesn't EXIST!";
        return false;
    }
    // An empty name means that the type has no file for a dependent processor, which is fine; a
    // name that is given must lead to a file.
    if (!conditionalFile.empty() && !isFile(conditionalFile)) {
        why = "CONDITIONAL FIRMWARE FILE: " + conditionalFile + " doesn't EXIST!";
        return false;
    }
    // The image check depends on the processor type. Without one the file can't be judged, and it
    // is refused rather than sent unchecked.
    const QivDev::TYPE devType = dfuAgent->getDevType(vendor, hwType);
    if (devType == QivDev::NONE) {
        why = "UNKNOWN DEV TYPE for HW type: " + std::to_string(hwType) + ", firmware can't be checked.";
        return false;
    }
    std::string problem;
    if (!DFUConfigurator::checkFLASHImage(devType, file, problem)) {
        why = "Firmware file refused: " + file + ": " + problem;
        return false;
    }
    // The dependent processor's file is sent only after the unit has been
    // programmed: it has to be good before the unit is touched.
    if (!conditionalFile.empty() && !QivMinorUpgrade::checkImage(conditionalFile, problem)) {
        why = "CONDITIONAL FIRMWARE FILE refused: " + conditionalFile + ": " + problem;
        return false;
    }
    return true;
}

// Works in two phases: first the units already waiting in their bootloader, then, unless bootOnly
// is set, the running ones. The result is true only while no step has reported a failure, but a
// failed unit doesn't keep the next ones from their turn. An empty filter means every unit; it
// applies to the running units only, since the bootloader phase is not given it.
bool QivSWManagerEntry::startUpgradeAllInternal(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                                const std::string& file, const std::string& conditionalFile,
                                                bool forced, const std::vector<uint32_t>& filter, bool bootOnly,
                                                bool onlyUsb) {
    // Whatever is thrown outside the inner handlers becomes a false result here, so the public
    // methods still get to print their summary.
    try {
        const std::string description = QivConfigManager::getHWDescription(vendor, hwType);
        const std::vector<std::string> prefixes = VennarosNamingManager::getBootloaderId(hwType, hwVersion);
        ZorvVersion fileVersion{0, 0, 0};
        QivConfigManager::getVersionFromFile(file, fileVersion);

        // Nothing is switched or erased with a file that can't be programmed.
        std::string why;
        if (!firmwareUsable(vendor, hwType, file, conditionalFile, why)) {
            line(why);
            line("No element will be switched or upgraded with this file. This HW upgrade will terminate.");
            return false;
        }

        line("");
        line("Searching for elements IN BOOT state for type: " + std::to_string(hwType) + " (" + description + ").");
        std::vector<uint32_t> programmed;
        // The agent fills programmed with the units that the dependent processor step below has to
        // visit.
        const bool bootPhase = dfuAgent->upgradeAllBoot(vendor, manager, prefixes, file, hwType, hwVersion,
                                                        programmed, forced, onlyUsb);
        // The agent says itself when no unit waits there; false is a unit that failed.
        if (!bootPhase) line("Upgrade of elements in bootloader state FAILED.");

        // Every unit's dependent processor counts, not only the last one's.
        bool result = bootPhase;
        if (!conditionalFile.empty()) {
            for (const uint32_t id : programmed) {
                try {
                    // The dependent processor is reached through the unit, which has to be
                    // connected again after being programmed. This throws when the unit stays
                    // away; the handler sits inside the loop, so the remaining units are still
                    // served.
                    SWAgent::waitForConnection(manager, id);
                    // The call stands left of the && on purpose: the other way round, one earlier
                    // failure would skip the upgrade of every later unit.
                    result = startDependencyUpgradeInternal(vendor, id, conditionalFile, true) && result;
                } catch (const std::exception& e) {
                    dependentFailed(id, e.what());
                    result = false;
                }
            }
        }
        if (bootOnly) {
            line("ONLY elements in bootloader are considered for upgrade.");
            return result;
        }

        line("");
        QIV_LOG_INFO("CHECKING ELEMENTS WITH Qiv interface active.");
        uint16_t count = 0;
        std::shared_ptr<ConnectionEntry> elements =
            manager != nullptr ? manager->getElements(vendor, hwType, hwVersion, &count) : nullptr;
        // Keeps the count and the list in step, so the loop below can't index a null list.
        if (!elements) count = 0;
        if (count == 0) {
            line("There are no elements of type " + std::to_string(hwType) +
                 " connected with Active Qiv Protocol. This HW upgrade will terminate.");
            if (!bootPhase) line("Please plug-in all devices and run this installer again...");
            // Having no running unit is no failure in itself: the outcome of the bootloader phase
            // stands.
            return result;
        }
        line("QivSWManager: Found " + std::to_string(count) + " element(s) total of type " + std::to_string(hwType) +
             " (" + description + "). Connected through Zorv.");
        for (uint16_t i = 0; i < count; ++i) {
            const ConnectionEntry& element = elements.get()[i];
            const uint32_t id = element.getId();
            // On the repeat pass only the units listed for a retry are taken; the others are
            // passed over without a message or a result.
            if (!filter.empty() && std::find(filter.begin(), filter.end(), id) == filter.end()) continue;
            // Looked at between units only, so a unit whose upgrade has begun is carried through
            // before the loop ends.
            if (stopFlag.load()) break;
            try {
                // Settled from the record already at hand, without contacting the unit. It is
                // stored as a success, so a unit that needed nothing doesn't count against the
                // run.
                if (!forced && sameVersion(element.getVersion(), fileVersion)) {
                    line("Available FIRMWARE version is already installed. Use \"Forced\" flag to overwrite.");
                    ResultContext::GetInstance()->setResult(id, true, "Firmware up to date");
                    continue;
                }
                std::string named;
                // When a definite hardware version was asked for, getElements was already given it
                // and this check is not needed. With 0xFFFF the list may mix versions: if the
                // catalogue names another file for version 3, a unit of version 3 is left running
                // and recorded as failed, while the others go on.
                if (hwVersion == kAnyHWVersion && !forced &&
                    !DFUAgent::fileFitsHWVersion(vendor, hwType, element.getHWVersion(), file, named)) {
                    // Not switched: the file is not the one for this unit's hardware version.
                    const std::string why = "Firmware file " + file + " is not the one for HW version " +
                                            std::to_string(element.getHWVersion()) + " (" +
                                            (named.empty() ? "none" : named) + ").";
                    line("Element " + std::to_string(id) + " won't be upgraded: " + why);
                    ResultContext::GetInstance()->setResult(id, false, why);
                    result = false;
                    continue;
                }
                // Called before the && for the same reason as above: each unit gets its attempt
                // whatever happened to the ones before it. The false argument lets a unit that has
                // meanwhile entered its bootloader be programmed instead of refused.
                result = startUpgradeInternal(vendor, id, hwType, hwVersion, file, conditionalFile, forced, false,
                                              onlyUsb) &&
                         result;
            } catch (const std::exception& e) {
                line(e.what());
            }
        }
        if (stopFlag.load()) {
            line("UPGRADE HAS BEEN TERMINATED BY USER.");
            // Lowered again once it has been honoured, otherwise the next call would stop before
            // its first unit.
            stopFlag.exchange(false);
        }
        return result;
    } catch (const std::exception& e) {
        line(e.what());
        return false;
    }
}

// Takes one unit through the whole road: SWAgent asks it to enter the bootloader, the DFU agent
// programs it, and the dependent processor follows when a file is named for it. The order matters,
// since each step needs the state the one before leaves behind. True also covers a unit that
// needed nothing. The file is not checked here; callers do that with firmwareUsable first.
bool QivSWManagerEntry::startUpgradeInternal(uint16_t vendor, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                                             const std::string& file, const std::string& conditionalFile,
                                             bool forced, bool refuseInBootloader, bool onlyUsb) {
    try {
        // Keeps a unit from being programmed twice in one run, for instance when it is met again
        // in a later loop. The repeat pass has to remove the id from this storage first.
        if (SharedStorage<unsigned int>::exists(id)) {
            QIV_LOG_INFO("Ignoring element " << id << ". already upgraded.");
            return true;
        }
        const std::vector<std::string> prefixes = VennarosNamingManager::getBootloaderId(hwType, hwVersion);
        // False means that there is nothing to program, for good or bad reasons, which the stored
        // result tells apart. If the unit can't be reached at all this throws, and the handler at
        // the end records the failure.
        if (!SWAgent::upgrade(manager, id, forced, refuseInBootloader, onlyUsb)) {
            // Up to date, or left out by the only-USB flag: fine. A refusal
            // the agent has recorded fails the unit.
            ResultContext* results = ResultContext::GetInstance();
            return !results->hasResult(id) || results->getResult(id);
        }
        if (!dfuAgent->upgradeElement(vendor, manager, prefixes, file, id, hwType, hwVersion, forced, onlyUsb)) {
            return false;
        }
        // The agent is content when the unit never showed up in its bootloader.
        if (!SharedStorage<unsigned int>::exists(id)) {
            failed(id, "Not found in bootloader state after the switch.");
            return false;
        }
        if (conditionalFile.empty()) return true;
        // Has its own handler because the unit itself is already programmed at this point: the
        // failure is to be reported for the dependent processor and not as an upgrade that was not
        // performed.
        try {
            SWAgent::waitForConnection(manager, id);
        } catch (const std::exception& e) {
            dependentFailed(id, e.what());
            return false;
        }
        // Always forced, whatever the caller chose for the unit itself.
        return startDependencyUpgradeInternal(vendor, id, conditionalFile, true);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        failed(id, e.what());
        return false;
    }
}

// Fetches the names of both files from the catalogue. An empty conditionalFile afterwards means
// that no dependent processor has to be served.
bool QivSWManagerEntry::getDefaultSWFile(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& file,
                                         std::string& conditionalFile) {
    std::vector<std::string> lines;
    const bool found = QivConfigManager::getDefaultSWFile(vendor, hwType, hwVersion, file, conditionalFile, lines);
    // Printed whether or not a file was found, so the operator also sees the catalogue's messages
    // when the answer is false.
    for (const std::string& l : lines) line(l);
    return found;
}

bool QivSWManagerEntry::startUpgradeAll(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                        const std::string& file, bool minor, bool forced, bool bootOnly,
                                        bool onlyUsb) {
    // Held in a local variable so that the marker lasts until the function returns, after the
    // summary, on every path including an exception.
    QivUpgradeMarker marker;
    bool result = false;
    if (minor) {
        line("Operation not supported at the moment...This upgrade will terminate.");
    } else {
        // The empty strings and braces mean no dependent processor file and no filter: every unit
        // of the type is considered.
        result = startUpgradeAllInternal(vendor, hwType, hwVersion, file, "", forced, {}, bootOnly, onlyUsb);
    }
    printResults();
    return result;
}

bool QivSWManagerEntry::startUpgradeAll(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, bool forced,
                                        bool bootOnly, bool onlyUsb) {
    QivUpgradeMarker marker;
    std::string file;
    std::string conditionalFile;
    bool result = false;
    if (getDefaultSWFile(vendor, hwType, hwVersion, file, conditionalFile)) {
        result = startUpgradeAllInternal(vendor, hwType, hwVersion, file, conditionalFile, forced, {}, bootOnly,
                                         onlyUsb);
    } else {
        // Whatever units of the type there are can't be upgraded by this
        // release: those waiting in their bootloader (the only ones
        // upgrade_boot asks about) and, for upgrade, the running ones. Each
        // fails the run; with none of them there is nothing to upgrade.
        line("No firmware file found for type: " + std::to_string(hwType) + ". This HW upgrade will terminate.");
        // Asks only which units are waiting in their bootloader; this branch has no file to
        // program them with.
        std::vector<uint32_t> ids =
            dfuAgent->findAllBoot(vendor, manager, VennarosNamingManager::getBootloaderId(hwType, hwVersion), hwType,
                                  hwVersion, onlyUsb);
        if (!bootOnly) {
            uint16_t count = 0;
            const std::shared_ptr<ConnectionEntry> elements =
                manager != nullptr ? manager->getElements(vendor, hwType, hwVersion, &count) : nullptr;
            for (uint16_t i = 0; elements && i < count; ++i) {
                const uint32_t id = elements.get()[i].getId();
                // A unit may turn up both in the bootloader search and in the runtime's list; it
                // is entered once.
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
        }
        for (const uint32_t id : ids) ResultContext::GetInstance()->setResult(id, false, kNoFirmware);
        result = ids.empty();
    }
    printResults();
    return result;
}

// Goes through the types one by one and then compares the connected units with the catalogue.
// Units that still don't match are collected in retry, and a second and last pass takes them as
// its filter. In the first pass retry is empty, which means no filter at all.
bool QivSWManagerEntry::startUpgradeAll(bool forced) {
    QivUpgradeMarker marker;
    bool result = true;
    std::vector<uint32_t> retry;
    const std::map<uint16_t, std::vector<uint16_t>> types = QivConfigManager::getUpgradableHwTypes();
    const auto own = types.find(kOwnVendor);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            line("During previous iteration of upgrade something went wrong, operation will be repeated - this is " +
                 std::to_string(pass) + " iteration.");
        }
        if (own != types.end()) {
            for (const uint16_t hwType : own->second) {
                std::string file;
                std::string conditionalFile;
                // A type without a file is skipped and leaves the result as it was, unlike the
                // call for a single type, which records its units as failed.
                if (!getDefaultSWFile(kOwnVendor, hwType, kAnyHWVersion, file, conditionalFile)) continue;
                // The failure of one type doesn't hold back the others, as the call comes before
                // the &&.
                result = startUpgradeAllInternal(kOwnVendor, hwType, kAnyHWVersion, file, conditionalFile, forced,
                                                 retry, false, false) &&
                         result;
            }
        }

        text("Waiting for modules to re-connect...");
        // Units restart after programming and need time to come back; asking for mismatches too
        // early would miss those still absent. The wait ends at the first poll that finds all of
        // them running, so with no upgraded unit it takes one second. When the polls run out the
        // work goes on regardless.
        for (unsigned poll = 0; poll < kReconnectPolls; ++poll) {
            std::this_thread::sleep_for(kReconnectPoll);
            bool allBack = true;
            for (const unsigned int id : UpgradeContext::getElements()) {
                const std::shared_ptr<ConnectionEntry> element = manager != nullptr ? manager->getElement(id) : nullptr;
                if (!element) {
                    QIV_LOG_INFO("Element: " << id << " not connected, let's wait...");
                    allBack = false;
                    break;
                }
                // Being connected is not enough: status 0 is a unit still in its bootloader, the
                // same test SWAgent uses.
                if (element->getSWStatus() == 0) {
                    QIV_LOG_INFO("Element: " << id << " still in bootloader state, let's wait...");
                    allBack = false;
                    break;
                }
            }
            if (allBack) break;
            text(".");
        }
        line(".");

        // Emptied before it is filled again, so that it holds just the units found after this
        // pass.
        retry.clear();
        uint16_t count = 0;
        std::shared_ptr<ConnectionEntry> mismatched =
            manager != nullptr ? manager->getVersionMismatch(&count, kWildcard) : nullptr;
        if (!mismatched || count == 0) {
            QIV_LOG_INFO("1st iteration of Upgrade done correctly.");
            break;
        }
        for (uint16_t i = 0; i < count; ++i) {
            const uint32_t id = mismatched.get()[i].getId();
            line("Module: " + std::to_string(id) + " have incompatible version - upgrade will be performed again.");
            // Both entries have to go before the repeat. With the id still in the storage,
            // startUpgradeInternal would return true at once without touching the unit, and with
            // the old result still stored, its earlier outcome would be taken for the new one.
            SharedStorage<unsigned int>::removeFromStorage(id);
            ResultContext::GetInstance()->removeResult(id);
            retry.push_back(id);
        }
    }

    printResults();
    // The result is only ever combined with &&, so a failure in the first pass stays even when the
    // second pass repaired it. The stored results hold the latest outcome of each unit and are
    // therefore asked again.
    if (!result) {
        QIV_LOG_INFO("Some of the operations were failed, but let's check if re-trying didn't fix it");
        const std::list<unsigned int> ids = UpgradeContext::getElements();
        if (std::all_of(ids.begin(), ids.end(),
                        [](unsigned int id) { return ResultContext::GetInstance()->getResult(id); })) {
            QIV_LOG_INFO("All upgrades were successful, let's update result to TRUE.");
            result = true;
        }
    }
    return result;
}

// Takes type and hardware version from the unit's own record, so the catalogue is asked for
// exactly this unit and the wildcard version plays no part.
bool QivSWManagerEntry::startUpgrade(uint32_t id, bool forced) {
    QivUpgradeMarker marker;
    // Wrapped in a lambda so that each early return still passes through printResults below.
    const bool result = [&] {
        const std::shared_ptr<ConnectionEntry> element = connectedElement(manager, id);
        if (!element) return false;
        const uint16_t vendor = element->getVendorId();
        const uint16_t hwType = element->getHWType();
        const uint16_t hwVersion = element->getHWVersion();
        std::string file;
        std::string conditionalFile;
        if (!getDefaultSWFile(vendor, hwType, hwVersion, file, conditionalFile)) {
            QIV_LOG_ERROR("No firmware file found for id: " << id);
            ResultContext::GetInstance()->setResult(id, false, kNoFirmware);
            return false;
        }
        std::string why;
        if (!firmwareUsable(vendor, hwType, file, conditionalFile, why)) {
            line(why);
            line("Element " + std::to_string(id) + " won't be switched or upgraded with this file.");
            ResultContext::GetInstance()->setResult(id, false, why);
            return false;
        }
        return startUpgradeInternal(vendor, id, hwType, hwVersion, file, conditionalFile, forced, false, false);
    }();
    printResults();
    return result;
}

// The two force flags belong to different roads: dependencyForced counts only with minor, forced
// only without it.
bool QivSWManagerEntry::startUpgrade(uint32_t id, const std::string& file, bool forced, bool minor,
                                     bool dependencyForced) {
    QivUpgradeMarker marker;
    const bool result = [&] {
        const std::shared_ptr<ConnectionEntry> element = connectedElement(manager, id);
        if (!element) return false;
        const uint16_t vendor = element->getVendorId();
        // This road leaves the unit's own firmware alone, so only the dependent processor's image
        // is checked and the unit is not asked to enter its bootloader.
        if (minor) {
            std::string problem;
            if (!QivMinorUpgrade::checkImage(file, problem)) {
                const std::string why = "Dependent processor file refused: " + file + ": " + problem;
                line(why);
                ResultContext::GetInstance()->setResult(id, false, why);
                return false;
            }
            return startDependencyUpgradeInternal(vendor, id, file, dependencyForced);
        }
        const uint16_t hwType = element->getHWType();
        const uint16_t hwVersion = element->getHWVersion();
        std::string why;
        if (!firmwareUsable(vendor, hwType, file, "", why)) {
            line(why);
            line("Element " + std::to_string(id) + " won't be switched or upgraded with this file.");
            ResultContext::GetInstance()->setResult(id, false, why);
            return false;
        }
        return startUpgradeInternal(vendor, id, hwType, hwVersion, file, "", forced, false, false);
    }();
    printResults();
    return result;
}

// A false answer and an exception from the agent end the same way: the failure is recorded with
// the file name as its reason. On success nothing is stored here, so the unit's own result stays
// as it is.
bool QivSWManagerEntry::startDependencyUpgradeInternal(uint16_t vendor, uint32_t id, const std::string& file,
                                                       bool forced) {
    bool done = false;
    try {
        done = dfuAgent->upgradeDependency(manager, file, id, vendor, 0, forced);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    if (!done) dependentFailed(id, file);
    return done;
}

// The transport decides the road: ZORV goes through the runtime's protocol, DFU over USB, where
// the unit is searched by its bootloader prefixes. Unlike the upgrades it keeps no marker and
// prints no summary.
bool QivSWManagerEntry::startInit(QivSWInterface::TYPE transport, uint16_t vendor, uint32_t id, uint16_t hwType,
                                  uint16_t hwVersion, bool forced) {
    try {
        switch (transport) {
            case QivSWInterface::ZORV:
                return dfuAgent->initElementZORVDFU(manager, vendor, id, hwType, hwVersion, forced);
            case QivSWInterface::DFU:
                return dfuAgent->initElementUSBDFU(manager, vendor,
                                                   VennarosNamingManager::getBootloaderId(hwType, hwVersion), id,
                                                   hwType, hwVersion, forced);
            default:
                line("WRONG connection type, or connection type not set!");
                return false;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

// Turns the exception SWAgent throws for an unreachable unit into a printed message and false.
bool QivSWManagerEntry::startBoot(uint32_t id) {
    try {
        return SWAgent::startBoot(manager, id);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        line(e.what());
        return false;
    }
}

// Only raises the flag; the loop in startUpgradeAllInternal reads it and lowers it again. A second
// call before that returns true.
bool QivSWManagerEntry::stopUpgrade() { return stopFlag.exchange(true); }

}  // namespace Qiv
