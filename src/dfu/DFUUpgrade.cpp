// DFUAgent::DFUUpgrade: one element in its bootloader, from its EEPROM
// identity to the started application.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connectors/Boost/SharedStorage.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "core/LoggerQiv.h"
#include "core/QivConfigManager.h"
#include "dfu/BufferHolder.h"
#include "dfu/DFUAgent.h"
#include "dfu/DFUConfigurator.h"
#include "dfu/DFUConsole.h"
#include "dfu/EepromIdentityRow.h"
#include "helpers/ResultContext.h"

namespace Qiv {

namespace {

constexpr uint32_t kNoId = DFUAgent::ANY_ELEMENT;
// Asked for by the caller, never found in a unit: EepromIdentityRow::parse reads a stored 0xFFFF
// as 0, so this value cannot be mistaken for a real version.
constexpr uint16_t kAnyHWVersion = 0xFFFF;
constexpr uint32_t kMainProgressSize = 5;

// An ending of the upgrade: its console text (may be empty) and whether the
// element may be tried again in this run.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& text, bool retryAllowed = false)
        : std::runtime_error(text), retry(retryAllowed) {}
    // When false, the catch in DFUUpgrade puts the id into the shared storage, and a later attempt
    // at the same element is ignored.
    bool retry;
};

// The configurator could not be (re)started: recorded for its id, nothing
// else is done.
bool notStarted(const DFUConfigurator& configurator) {
    // This is the id the configurator was set up with, since the EEPROM identity may not have been
    // read yet.
    const uint32_t id = configurator.getElementId();
    dfuconsole::line("ERROR: can't start SW Upgrade for element: " + std::to_string(id));
    ResultContext::GetInstance()->setResult(id, false, "Upgrade can't be started.");
    return false;
}

void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Through the tunnel the start of the application is only queued: the unit
// counts as started once the runtime sees it running again.
bool seenRunning(IConnectionManager* manager, uint32_t id) {
    // A steady clock, so a change of the system time neither shortens nor prolongs the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DFUAgent::timing().comeBackMs);
    for (;;) {
        if (const std::shared_ptr<ConnectionEntry> element = manager->getElement(id)) {
            const ZorvVersion version = element->getVersion();
            // Being listed is not enough. The element must report a status other than 0 and a
            // version other than 0xFFFF.0xFFFF; a unit with status 1 and version 0xFFFF.0xFFFF is
            // polled again.
            if (element->getSWStatus() != 0 && !(version.major == 0xFFFF && version.minor == 0xFFFF)) return true;
        }
        // Tested after the look, so the element is looked for at least once even with a waiting
        // time of 0.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause(DFUAgent::timing().comeBackPollMs);
    }
}

}  // namespace

// Asks the catalogue for the default file of this hardware and checks that the given file is that
// one. The catalogue's name is handed back in named, also when the answer is false, because the
// caller puts it into its message; empty means that there is none.
bool DFUAgent::fileFitsHWVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const std::string& file,
                                 std::string& named) {
    std::string conditional;
    std::vector<std::string> lines;
    // A failed lookup may not leave a name behind, or the caller would report it as the expected
    // file.
    if (!QivConfigManager::getDefaultSWFile(vendor, hwType, hwVersion, named, conditional, lines)) named.clear();
    if (named.empty() || file.empty()) return false;
    // The files themselves: a name relative to another folder, or through a
    // link, is still the catalogue's file. One that can't be looked at is not.
    std::error_code error;
    // The overload with an error code does not throw; a missing file sets the code and leads to
    // false.
    const bool same = std::filesystem::equivalent(named, file, error);
    return same && !error;
}

// Makes up to retries attempts, each going from the EEPROM identity over erase and write to the
// launch. A step that may be repeated ends its attempt with continue; a final ending is thrown as
// Failure and turned into console text and a recorded result by the catch. elementId receives the
// unit's id once it is known to be set and not yet dealt with, and stays kNoId before that.
bool DFUAgent::DFUUpgrade(DFUConfigurator& configurator, std::string file, uint16_t vendor, uint16_t hwType,
                          uint16_t hwVersion, uint32_t& elementId, bool forced, bool erase) {
    elementId = kNoId;
    std::string reason;
    BufferHolder* capture = BufferHolder::GetInstance();
    uint32_t id = kNoId;  // from the identity read last
    bool result = false;
    bool started = false;
    try {
        const QivDev::TYPE devType = getDevType(vendor, hwType);
        if (devType == QivDev::NONE) throw Failure("UNKNOWN DEV TYPE! Terminating init of this element.");
        // A file that cannot be programmed is refused before the element is
        // even put into its upgrade mode.
        std::string why;
        if (!DFUConfigurator::checkFLASHImage(devType, file, why)) {
            throw Failure("Firmware file refused: " + why + " Terminating upgrade of this element.");
        }
        if (!configurator.start()) return notStarted(configurator);
        // Remembered for the end of the method, where stop() must be called only on a configurator
        // that has started.
        started = true;
        if (configurator.getElementId() != kNoId) {
            dfuconsole::mainLabel("UPGRADE ID: " + std::to_string(configurator.getElementId()));
        }

        bool upgraded = retries == 0;
        for (uint32_t attempt = 0; attempt < retries && !upgraded; ++attempt) {
            // In the last attempt the repeatable steps throw instead of continuing. With retries
            // at 3, attempts 0 and 1 may end with continue and attempt 2 has to succeed or throw,
            // so the loop is not left without a verdict.
            const bool last = attempt + 1 == retries;
            dfuconsole::mainSize(kMainProgressSize);
            dfuconsole::partialLabel("EEPROM read");
            if (attempt > 0) {
                // A further attempt begins from a fresh connection and a new start, because the
                // failed step may have left the old session unusable.
                if (!configurator.refreshZorvConnection()) {
                    dfuconsole::line("ZorvCOnnectionCan't be established.");
                    throw Failure("ZorvCOnnectionCan't be established, ID: " +
                                  std::to_string(configurator.getElementId()));
                }
                if (!configurator.start()) return notStarted(configurator);
            }

            capture->activate();
            QIV_LOG_TRACE("Read EEPROM");
            const uint8_t* row =
                configurator.startReadEEPROM(devType) ? capture->getBuffer(EepromIdentityRow::ROW) : nullptr;
            if (row == nullptr) {
                if (last) throw Failure("Error during EEPROM read, terminating upgrade of this element.");
                dfuconsole::line("Problem during EEPROM read. Re-try...");
                pause(timing().retryMs);
                continue;
            }
            QIV_LOG_TRACE("EEPROM read from DEVICE");
            const EepromIdentityRow identity = EepromIdentityRow::parse(row);
            // Taken over before the checks, so that a refusal below is reported and recorded under
            // the id read from the unit.
            id = identity.elementId;
            capture->printToLog();

            // The storage holds the elements that were upgraded and also those given up for good,
            // as both the success path and the catch add to it. Either kind is left alone here.
            if (SharedStorage<unsigned int>::exists(id)) {
                QIV_LOG_INFO("Ignoring element " << id << ". already upgraded.");
                throw Failure("");
            }
            if (id == EepromIdentityRow::ID_NOT_SET) {
                throw Failure("ERROR: Element ID is not SET! Use --init before --upgrade! Terminating...");
            }
            elementId = id;
            if (identity.hwType == 0) {
                throw Failure("ERROR: HW_TYPE is not SET! Use --init before --upgrade! Terminating...");
            }
            // Retry stays allowed: the id is not stored, so a later call for the matching hardware
            // type can still take this element. With forced the difference is accepted.
            if (identity.hwType != hwType && !forced) {
                reason = "HW type doesn't match: " + std::to_string(identity.hwType) +
                         " upgrade requested for: " + std::to_string(hwType);
                QIV_LOG_INFO("Ignoring element " << id << reason);
                throw Failure("", true);
            }
            if (identity.hwVersion == 0) {
                throw Failure("ERROR: HW_VERSION is not SET! Use --init before --upgrade! Terminating...");
            }
            if (hwVersion == kAnyHWVersion) {
                // Any hardware version: the file must be the one for this unit's.
                std::string named;
                // Forced skips the catalogue altogether; named is then not needed, as it only
                // serves the message.
                if (!forced && !fileFitsHWVersion(vendor, hwType, identity.hwVersion, file, named)) {
                    throw Failure("Firmware file " + file + " is not the one for HW version " +
                                  std::to_string(identity.hwVersion) + " (" + (named.empty() ? "none" : named) +
                                  "), upgrade requested for any HW version.");
                }
            } else if (identity.hwVersion != hwVersion) {
                QIV_LOG_INFO("Ignoring element " << id << ". HW ver doesn't match: " << identity.hwVersion
                                                 << " upgrade requested for: " << hwVersion);
                throw Failure("");
            }
            const std::string mcu = "MCU Type detected: " + std::to_string(identity.mcuType) +
                                    ", memory mapping: " + std::to_string(identity.memoryMapping);
            // 0xFF means that no type is stored, which is worth a log entry but not a console
            // line.
            if (identity.mcuType == 0xFF) {
                QIV_LOG_INFO(mcu);
            } else {
                dfuconsole::line(mcu);
            }
            dfuconsole::line("STARTING upgrade procedure for element ID: " + std::to_string(id) + "...");

            dfuconsole::mainStep();
            dfuconsole::partialLabel("FLASH erase");
            // Without erase the call is skipped and the step counts as done.
            if (erase && !configurator.startEraseFLASH(devType)) {
                if (last) throw Failure("Error during FLASH erase, terminating upgrade of this element.");
                dfuconsole::line("Error during FLASH erase, re-trying.");
                pause(timing().retryMs);
                // Goes back to the connection and the EEPROM read, not just to the erase, so the
                // identity is checked again before the flash is touched.
                continue;
            }

            dfuconsole::mainStep();
            dfuconsole::partialLabel("FLASH upgrade");
            if (!configurator.startWriteFLASH(devType, file)) {
                if (last) throw Failure("Error during FLASH update, terminating upgrade of this element.");
                dfuconsole::line("FLASH upgrade FAILED. Re-try in case of validation problems...");
                pause(timing().retryMs);
                continue;
            }

            dfuconsole::mainStep();
            dfuconsole::partialLabel("Starting program");
            // An element whose application did not start has not been upgraded.
            if (!configurator.startLaunchProcedure(devType)) {
                throw Failure("Error during Program Launch, terminating upgrade of this element.");
            }
            QIV_LOG_INFO("Element : " << id << ", app started...");
            // Gives the unit time to leave its bootloader before it is looked for.
            pause(timing().afterLaunchMs);
            // Applies to transport 1 with a manager, where the launch call alone proves nothing.
            // The element is looked for under the configurator's id, the one it is reached by.
            if (configurator.transport == 1 && configurator.manager != nullptr &&
                !seenRunning(configurator.manager, configurator.getElementId())) {
                // Rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 2000 ms gives
                // 2999 / 1000 = 2.
                const unsigned seconds = (timing().comeBackMs + 999) / 1000;
                throw Failure("Element " + std::to_string(id) + " was not seen running its application within " +
                              std::to_string(seconds) + " s after its start, terminating upgrade of this element.");
            }
            dfuconsole::mainStep();
            capture->deactivate();

            // From now on a further call for this id ends at the storage check above.
            SharedStorage<unsigned int>::addToStorage(id);
            dfuconsole::line("Element " + std::to_string(id) + " upgrade SUCCESS");
            upgraded = true;
        }
        if (!upgraded) throw Failure("");  // every attempt ended without a verdict; not reached
        ResultContext::GetInstance()->setResult(id, true, "");
        result = true;
    } catch (const std::exception& e) {
        // An exception that is not a Failure, such as one thrown by a library, has no retry flag
        // and is treated as final.
        const auto* failure = dynamic_cast<const Failure*>(&e);
        const std::string text = e.what();
        std::string record;
        if (!text.empty()) {
            dfuconsole::line(text);
            record = text + " ";
        }
        if (failure == nullptr || !failure->retry) {
            SharedStorage<unsigned int>::addToStorage(id);
            // Replaces an earlier reason. A Failure with the text X is recorded as X followed by
            // this sentence, a silent one as this sentence alone.
            reason = "No retry will be performed.";
            record += reason;
        }
        dfuconsole::line("Element " + std::to_string(id) + " upgrade - Not performed. " + reason);
        ResultContext::GetInstance()->setResult(id, false, record);
        result = false;
    } catch (...) {
        QIV_LOG_ERROR("Some unexpexted ERROR has happened!");
        if (IProgressMonitor* m = dfuconsole::monitor()) m->addTextLine("Some unexpexted ERROR has happened!");
        ResultContext::GetInstance()->setResult(id, false, "");
        result = false;
    }

    // Failures before the start, such as a refused firmware file, arrive here with nothing to
    // stop.
    if (started) configurator.stop();
    capture->deactivate();
    return result;
}

}  // namespace Qiv
