/*
 * Brings a unit to the point where its firmware can be programmed: it waits for the connection,
 * decides whether an upgrade is needed and asks the unit to enter its bootloader. The programming
 * itself is left to the caller, who goes on when upgrade returns true. Outcomes that end the
 * matter early are stored in ResultContext, because a plain false doesn't say whether the unit was
 * fine or refused. A unit that can't be reached is reported by an exception.
 */
#include "swmanager/SWAgent.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "core/LoggerQiv.h"
#include "core/QivConfigManager.h"
#include "helpers/QivSWMonitorHelper.h"
#include "helpers/ResultContext.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"

namespace Qiv {

namespace {

// Twenty attempts with 19 pauses of 500 ms between them: about 9.5 seconds before giving up, plus
// the time of the lookups.
constexpr unsigned kConnectAttempts = 20;
constexpr unsigned kConnectPauseMs = 500;
constexpr unsigned kSwitchRequests = 3;
constexpr unsigned kAfterSwitchesMs = 1000;  // after three unanswered or refused requests
// Printed for a request that got no answer at all: no unit sends it.
constexpr uint16_t kNoAnswerCause = 0xFFFF;

void line(const std::string& text) { QivSWMonitorHelper::report(text); }
void text(const std::string& text) { QivSWMonitorHelper::reportString(text); }
void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A unit that needed the upgrade and won't get it: the run fails for it.
void refused(uint32_t id, const std::string& reason) { ResultContext::GetInstance()->setResult(id, false, reason); }

// Either sign is enough: a version whose major and minor are both 0xFFFF, or software status 0.
bool inBootloader(const ConnectionEntry& entry) {
    const ZorvVersion version = entry.getVersion();
    return (version.major == 0xFFFF && version.minor == 0xFFFF) || entry.getSWStatus() == 0;
}

}  // namespace

// Never returns null: callers either get a connection or the exception, and may use the result
// unchecked.
std::shared_ptr<IConnectionProxy> SWAgent::waitForConnection(IConnectionManager* manager, uint32_t id) {
    const std::string idText = std::to_string(id);
    text("Connecting to " + idText + "...");
    for (unsigned attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // The first attempt comes at once, so a unit that is already connected costs no pause.
        if (attempt > 0) pause(kConnectPauseMs);
        text(".");
        if (manager != nullptr) {
            if (std::shared_ptr<IConnectionProxy> connection = manager->getConnection(id)) {
                text("Connected.\n");
                return connection;
            }
        }
    }
    text("Could not connect to element: " + idText + "\n");
    throw std::runtime_error("Could not connect to element: " + idText + "!");
}

// True means that the caller should look for the unit in its bootloader, false that it should
// leave it alone. The checks go from the least intrusive onwards, and the unit is sent a request
// only when none of them has settled the matter.
bool SWAgent::upgrade(IConnectionManager* manager, uint32_t id, bool forced, bool refuseInBootloader,
                      bool onlyUsb) {
    const std::string idText = std::to_string(id);
    line("STARTING upgrade ID: " + idText + "...");
    const std::shared_ptr<IConnectionProxy> connection = waitForConnection(manager, id);
    const std::shared_ptr<ConnectionEntry> entry = connection->getElement(id);
    if (!entry) throw std::runtime_error("Could not get description of element: " + idText + "!");

    // A unit that is its own controller passes; one reached through another controller is left
    // out. No result is stored, so startUpgradeInternal takes it as fine.
    if (onlyUsb && entry->getId() != entry->getControllerId()) {
        line("ELEMENT: " + idText + " won't be upgraded - ONLY USB FLAG detected.");
        return false;
    }
    if (inBootloader(*entry)) {
        if (refuseInBootloader) {
            line("Element is already in bootlaoder state(ID" + idText + ") did upgrade fail previously?!");
            line("Ignoring....");
            refused(id, "Already in bootloader state, ignored.");
            return false;
        }
        line("Element is already in bootlaoder state(ID" + idText + ")");
        // No request is needed, the unit is already where it has to be. Its version is not
        // compared either.
        return true;
    }
    const ZorvVersion version = entry->getVersion();
    if (forced) {
        QIV_LOG_INFO("Forced flag active. Overwrite following configuration:");
        QIV_LOG_INFO("Version: " << version.toString()
                                 << " sw_active: " << static_cast<unsigned>(entry->getSWStatus()));
    } else {
        QIV_LOG_INFO("Checking version for element ID : " << id);
        QIV_LOG_INFO("Element (" << id << ") current version: " << version.toString() << "...");
        // The build number plays no part: 0.0.42 is a debug version as well and gets replaced
        // without asking the catalogue.
        if (version.major == 0 && version.minor == 0) {
            QIV_LOG_INFO("Debug version is active on element. Perform update...");
        } else if (QivConfigManager::isVersionValid(*entry, false)) {
            line("FIRMWARE version is up to date. Use \"Forced\" flag to overwrite.");
            ResultContext::GetInstance()->setResult(id, true, "Firmware up to date");
            return false;
        }
    }

    // The manager can't be null here, since waitForConnection would have thrown.
    const std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
    if (!executor) {
        QIV_LOG_ERROR("Executor is not valid!");
        line("Element " + idText + " can't be switched: Executor is not valid!");
        refused(id, "Executor is not valid!");
        return false;
    }
    for (unsigned request = 0; request < kSwitchRequests; ++request) {
        // Set afresh for each request, so that a cause from the previous one isn't printed for a
        // request that got no answer.
        uint16_t cause = kNoAnswerCause;
        if (executor->startSWUpgrade(cause)) {
            line("Upgrade for id: " + idText + " started, connecting with upgrade interface...");
            return true;
        }
        // Final for this unit, as asking again would not change its hardware type. Other causes
        // use up the remaining requests.
        if (cause == kCauseVersionNotSupported) {
            const std::string why =
                "This software version isn't supported for this Hardware type: " + std::to_string(entry->getHWType());
            line("Upgrade for id: " + idText + " CANCELED. " + why);
            refused(id, "Upgrade CANCELED. " + why);
            return false;
        }
        line("Upgrade for id: " + idText + " CANCELED. CAUSE: " + std::to_string(cause));
        QIV_LOG_ERROR("SW upgrade start. FAILED. Please check qiv_upgrade.log and qiv_runtime.log - CAUSE: " << cause);
    }
    pause(kAfterSwitchesMs);
    // True although no request was accepted: the unit may have switched without its answer
    // arriving. The caller finds out by searching the bootloader, and startUpgradeInternal records
    // a failure when the unit wasn't programmed.
    return true;
}

// Makes one lookup and one request, without the waiting and repeating of upgrade. It checks
// neither version nor current state and stores no result.
bool SWAgent::startBoot(IConnectionManager* manager, uint32_t id) {
    const std::string idText = std::to_string(id);
    if (manager == nullptr || !manager->getConnection(id)) {
        throw std::runtime_error("Could not connect to element: " + idText + "!");
    }
    const std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
    if (!executor) {
        QIV_LOG_ERROR("Executor is not valid!");
        line("Bootloader didn't start for id: " + idText + ", Executor is not valid!");
        return false;
    }
    uint16_t cause = kNoAnswerCause;
    if (executor->startSWUpgrade(cause)) {
        line("Bootloader for id: " + idText + " started.");
        return true;
    }
    // A request without any answer is printed with cause 65535, the value set before the call.
    line("Bootloader didn't start for id: " + idText + ", cause: " + std::to_string(cause));
    return false;
}

}  // namespace Qiv
