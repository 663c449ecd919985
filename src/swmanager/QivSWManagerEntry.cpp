/*
 * Carries out operations on units through the connection manager, which the constructor starts and
 * the destructor terminates. An operation on one unit first polls until that unit is connected,
 * then takes its executor or proxy and sends the request. Where the unit restarts, the operation
 * polls again and succeeds only if the unit is found. Progress and failures go to the monitor
 * through a shared helper. Without a connection manager the operations return false or an empty
 * list.
 */
#include "swmanager/QivSWManagerEntry.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "connectors/IConnectionManagerExt.h"
#include "core/LoggerQiv.h"
#include "dfu/DFUAgent.h"
#include "helpers/QivSWMonitorHelper.h"
#include "helpers/ResultContext.h"
#include "helpers/UpgradeContext.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/ZorvContext.h"
#include "proxy/messages/ReplyInterfaces.h"
#include "proxy/messages/SendMessages.h"
#include "swmanager/ConfigExtSetRequest.h"
#include "swmanager/HWConfig.h"

namespace Qiv {

namespace {

using Clock = std::chrono::steady_clock;
void report(const std::string& text) { QivSWMonitorHelper::report(text); }

constexpr auto kUpgradeSettle = std::chrono::milliseconds(1250);
constexpr auto kPoll = std::chrono::seconds(1);
// The largest number that fits the uint8_t count handed to HWConfig and ParamChangeMsg; 256 would
// turn into 0.
constexpr std::size_t kMaxRecords = 255;
// 0xFFFA is 65530, the same number the argument parser uses for "no id"; both ends of the range
// are refused.
constexpr uint32_t kFirstReservedId = 0xFFFA;
constexpr uint32_t kLastReservedId = 0xFFFD;

// Works for both record types because the value is converted to whatever type the record's own
// value field has. The index is narrowed to one byte. The map yields the records by rising index,
// without duplicates.
template <typename Record>
std::vector<Record> recordsOf(const std::map<uint32_t, uint32_t>& parameters) {
    std::vector<Record> records;
    records.reserve(parameters.size());
    for (const auto& [index, value] : parameters) {
        records.push_back(Record{static_cast<uint8_t>(index), static_cast<decltype(Record::value)>(value)});
    }
    return records;
}

}  // namespace

// The monitor goes in first so that reports made during start can reach it. It is kept as a plain
// pointer in shared state, so it has to outlive this object.
QivSWManagerEntry::QivSWManagerEntry(IProgressMonitor* monitor, bool upgrade) {
    QivSWMonitorHelper::_monitor.exchange(monitor);
    dfuAgent = std::make_unique<DFUAgent>();
    start(upgrade);
}

QivSWManagerEntry::~QivSWManagerEntry() {
    stop();
    // The agent's hold on the USB context goes after the runtime's.
    dfuAgent.reset();
    QivSWMonitorHelper::_monitor.exchange(nullptr);
    // The list of upgraded ids is shared state, so printResults has to be called before this
    // object goes, or it finds no ids.
    UpgradeContext::clearElements();
    manager = nullptr;
}

// Errors are logged and not passed on, so the constructor finishes even when the connection could
// not be set up. The caller learns of it later, when an operation fails to find its unit.
void QivSWManagerEntry::start(bool upgrade) {
    try {
        manager = ZorvContextExt::getConnectionManagerExt();
        if (manager == nullptr) {
            QIV_LOG_ERROR("Exception: the runtime has no connection manager.");
            return;
        }
        manager->initialize(false, false, upgrade ? "upgrade" : nullptr, nullptr);
        manager->waitForConnectionInit();
        // An extra pause for upgrades only, after the wait for the connections' initialization.
        if (upgrade) std::this_thread::sleep_for(kUpgradeSettle);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

// The destructor calls this, and an exception leaving a destructor would end the program, hence
// the catch.
void QivSWManagerEntry::stop() {
    try {
        if (manager != nullptr) manager->terminate();
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

// Looks first and checks the time afterwards, so a connected unit is found at once, even with a
// timeout of 0. With 3000 ms it looks about four times, at 0, 1, 2 and 3 seconds, before giving
// up. The steady clock keeps changes of the system time from altering the wait.
bool QivSWManagerEntry::waitForElement(uint32_t id, uint32_t timeoutMs) {
    if (manager == nullptr) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (uint32_t counter = 0;; ++counter) {
        if (manager->getConnectionExecutor(id) != nullptr) return true;
        report("Waiting for element: " + std::to_string(id) + ", to connect...Counter: " + std::to_string(counter));
        if (Clock::now() > deadline) {
            report("Time out, can't connect to element: " + std::to_string(id) + " - operation will terminate.");
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

bool QivSWManagerEntry::changeId(uint32_t id, uint32_t newId) {
    // 65530 (what an unreadable unit-id file gives) up to 65533 are no unit's
    // id; init refuses them too.
    if (newId >= kFirstReservedId && newId <= kLastReservedId) {
        report("Element ID reserved, choose another one. New ID: " + std::to_string(newId));
        return false;
    }
    if (!waitForElement(id, kChangeIdWaitMs)) return false;
    ConfigExtSetRequest request(ZORV_ID_SERVICE, id, 1);
    // The id goes out lowest byte first, whatever the host's byte order: 70000 is 0x00011170 and
    // becomes 70 11 01 00.
    const char data[4] = {static_cast<char>(newId & 0xFF), static_cast<char>((newId >> 8) & 0xFF),
                          static_cast<char>((newId >> 16) & 0xFF), static_cast<char>((newId >> 24) & 0xFF)};
    request.addConfig(0, sizeof data, data);
    report("Sending...");
    // waitForElement reports only that an executor was there. It is fetched again here and tested,
    // since the link may have dropped in between.
    std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
    if (!executor) {
        report("Can't get executor for element ID: " + std::to_string(id));
        return false;
    }
    std::shared_ptr<ISetConfigExtReply> reply = executor->setConfigExt(request, 1000);
    if (!reply) {
        report("No reply received");
        return false;
    }
    // The unit is restarted only after it has confirmed the change; a missing or negative reply
    // ends the operation before that.
    if (!reply->getResult(0)) {
        report("Can't change ID");
        return false;
    }
    report("ID changed with success.");
    report("ID changed, now we need to reboot.");
    executor->restartUnit();
    // The search uses the new id, so success means a unit is connected under that number, not
    // merely that the request was accepted.
    if (waitForElement(newId, kComeBackAfterIdChangeMs)) {
        report("ID properly changed, reboot successful.");
        return true;
    }
    report("Unit did not connect properly after reboot. Something is not right.");
    return false;
}

// The unit has to be found before the command is sent; one that can't be found within kFindUnitMs
// gets no restart request.
bool QivSWManagerEntry::restart(uint32_t id) {
    if (manager == nullptr || !waitForElement(id, kFindUnitMs)) return false;
    std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
    if (!executor) {
        report("Can't get executor for element ID: " + std::to_string(id));
        return false;
    }
    executor->restartUnit();
    report("Unit reboot done, now we need to check if unit is available.");
    if (waitForElement(id, kComeBackMs)) {
        report("Reboot successful, element: " + std::to_string(id));
        return true;
    }
    report("Unit did not connect properly after reboot. Something is not right. Element: " + std::to_string(id));
    return false;
}

bool QivSWManagerEntry::fitsOneMessage(std::size_t count) {
    if (count <= kMaxRecords) return true;
    report("Too many parameters: " + std::to_string(count) + ", one message carries at most " +
           std::to_string(kMaxRecords) + ".");
    return false;
}

// The common start of setHWConfig and setParam. The count is checked first, so too many parameters
// are refused without waiting for the unit. A null result means that one of the steps failed and
// nothing has been sent.
std::shared_ptr<IConnectionProxy> QivSWManagerEntry::parameterTarget(uint32_t id, std::size_t count) {
    if (!fitsOneMessage(count)) return nullptr;
    if (manager == nullptr || !waitForElement(id, kFindUnitMs)) return nullptr;
    std::shared_ptr<IConnectionExecutor> executor = manager->getConnectionExecutor(id);
    std::shared_ptr<IConnectionProxy> proxy = executor ? executor->getConnectionProxy() : nullptr;
    if (!proxy) report("Can't get executor or proxy for element ID: " + std::to_string(id));
    return proxy;
}

bool QivSWManagerEntry::setHWConfig(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters,
                                    bool highRes) {
    const std::shared_ptr<IConnectionProxy> proxy = parameterTarget(id, parameters.size());
    if (!proxy) return false;
    // The cast loses nothing, because parameterTarget has already refused more than 255
    // parameters.
    const auto count = static_cast<uint8_t>(parameters.size());
    bool queued = false;
    if (highRes) {
        // The message is built from a plain pointer into this vector, so the vector has to live
        // until the message has been pushed; keep both in the same block.
        std::vector<zorv_parameter_high_str> records = recordsOf<zorv_parameter_high_str>(parameters);
        HWConfig message(ZORV_ID_SERVICE, id, vid, records.data(), count);
        queued = proxy->pushMessage(message);
    } else {
        std::vector<zorv_parameter_str> records = recordsOf<zorv_parameter_str>(parameters);
        HWConfig message(ZORV_ID_SERVICE, id, vid, records.data(), count);
        queued = proxy->pushMessage(message);
    }
    if (!queued) {
        report("Can't send the configuration to element ID: " + std::to_string(id));
        return false;
    }
    report("Unit reboot done, now we need to check if unit is available.");
    // The unit reboots to take the configuration, maybe without a word, and
    // nothing ends a silent link by itself. End ours (what is queued goes out
    // first), so that finding the unit means it answered a fresh connection.
    manager->resetConnections();
    if (waitForElement(id, kComeBackMs)) {
        report("Reboot successful, element: " + std::to_string(id));
        return true;
    }
    report("Unit did not connect properly after reboot. Something is not right. Element: " + std::to_string(id));
    return false;
}

// Differs from setHWConfig in its ending: there is no reboot and no wait. True means that the
// proxy took the message, not that the unit applied the values.
bool QivSWManagerEntry::setParam(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters,
                                 bool highRes) {
    const std::shared_ptr<IConnectionProxy> proxy = parameterTarget(id, parameters.size());
    if (!proxy) return false;
    const auto count = static_cast<uint8_t>(parameters.size());
    bool queued = false;
    if (highRes) {
        std::vector<zorv_parameter_high_str> records = recordsOf<zorv_parameter_high_str>(parameters);
        ParamChangeMsg message(ZORV_ID_SERVICE, id, vid, records.data(), count);
        // The message type has to match the record type used above: the HIGH type goes with
        // zorv_parameter_high_str, the plain one with zorv_parameter_str.
        message.updateMsgType(ZORV_MSG_SET_PARAMETERS_HIGH);
        queued = proxy->pushMessage(message);
    } else {
        std::vector<zorv_parameter_str> records = recordsOf<zorv_parameter_str>(parameters);
        ParamChangeMsg message(ZORV_ID_SERVICE, id, vid, records.data(), count);
        message.updateMsgType(ZORV_MSG_SET_PARAMETERS);
        queued = proxy->pushMessage(message);
    }
    if (!queued) report("Can't send the parameters to element ID: " + std::to_string(id));
    return queued;
}

// Returns copies, so the list stays usable after the manager's own entries are released. It is
// empty both when no unit is found and when there is no manager.
std::vector<ConnectionPoint> QivSWManagerEntry::getQivDevices() {
    std::vector<ConnectionPoint> devices;
    if (manager == nullptr) return devices;
    uint16_t count = 0;
    std::shared_ptr<ConnectionEntry> elements = manager->getElements(0xFFFE, 255, 65535, &count);
    if (!elements) return devices;
    for (uint16_t i = 0; i < count; ++i) {
        // The shared pointer holds an array whose length comes back in count, hence the indexing
        // through get().
        const ConnectionEntry& element = elements.get()[i];
        ConnectionPoint copy(element.getVendorId(), element.getId(), element.getHWType(), element.getHWVersion(),
                             static_cast<uint8_t>(element.getIFVersion() & 0xFF), element.getSlotNumber(),
                             IConnectionPoint::POINT_NONE);
        const ZorvVersion version = element.getVersion();
        copy.setSWInfo(version.major, version.minor, version.build, element.getSWStatus());
        devices.push_back(copy);
    }
    return devices;
}

// Reads only the shared upgrade and result contexts, not the connection manager. With ids 5 and 9
// it reports a total of 2, then "5..." and "9...", and last the full result text; with no ids the
// list is left out.
void QivSWManagerEntry::printResults() {
    const std::list<unsigned int> ids = UpgradeContext::getElements();
    QivSWMonitorHelper::reportString("Upgraded " + std::to_string(ids.size()) + " number of elements total. ");
    if (!ids.empty()) {
        QivSWMonitorHelper::reportString("Upgraded IDs : ");
        for (const unsigned int id : ids) QivSWMonitorHelper::reportString(std::to_string(id) + "...");
    }
    report("");
    report("-------------SUMMARY-------------");
    QivSWMonitorHelper::reportString(ResultContext::GetInstance()->getFullResult());
}

}  // namespace Qiv
