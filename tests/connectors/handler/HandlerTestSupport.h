#pragma once

// Shared set-up of the connection-handler tests: one install root per test
// process with the configuration they rely on, log reading, simulated units
// behind in-process connectors, and recording listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tools/simunit/SimConnector.h"
#include "connectors/ConnectionHandler.h"
#include "core/IAlarmExecutor.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/QivAlarmManager.h"
#include "proxy/IReplyListener.h"
#include "support/LogFiles.h"
#include "support/MainLogCapture.h"
#include "support/TempInstallRoot.h"

namespace handlertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Silence checks on for network connectors; a throttle that only a burst of
// more than 2000 bytes in a second reaches, with a pause long enough to see.
inline const char* kConfig =
    "<qiv-config>\n"
    "\t<logs>\n\t\t<level>5</level>\n\t</logs>\n"
    "\t<network>\n"
    "\t\t<heartbeats>1</heartbeats>\n"
    "\t\t<multibuffer>\n"
    "\t\t\t<bytes>2000</bytes>\n\t\t\t<window-ms>1000</window-ms>\n\t\t\t<sleep-ms>300</sleep-ms>\n"
    "\t\t</multibuffer>\n"
    "\t</network>\n"
    "</qiv-config>\n";

// Once per process, before any singleton is used.
inline QivTest::TempInstallRoot& installRoot() {
    // Built before the loggers, so that it is removed only after they are gone.
    static QivTest::TempInstallRoot root(kConfig);
    static const QivTest::MainLogCapture mainLog(root.root, "handler_test");
    static const bool started = [] {
        // First lines before any thread starts (lazy set-up of the log core).
        QIV_LOG_INFO("handler tests start");
        QIV_LOG_TO(Qiv::DefaultLogger::DIAGNOSTICS_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "handler tests start");
        QIV_LOG_TO(Qiv::DefaultLogger::DISCOVERY_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "handler tests start");
        return true;
    }();
    (void)started;
    return root;
}

// What the logs gained since construction.
class LogWatch : public QivTest::LogWatch {
public:
    LogWatch() : QivTest::LogWatch(installRoot().path("logs")) {}
};

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class AlarmRecorder : public Qiv::IAlarmExecutor {
public:
    AlarmRecorder() {
        Qiv::QivAlarmManager::GetInstance()->cancelAalrm(Qiv::IAlarmDefs::ID_MISMATCH);
        Qiv::QivAlarmManager::GetInstance()->registerAlarmExecutor(this);
    }
    ~AlarmRecorder() override {
        Qiv::QivAlarmManager::GetInstance()->registerAlarmExecutor(nullptr);
        Qiv::QivAlarmManager::GetInstance()->cancelAalrm(Qiv::IAlarmDefs::ID_MISMATCH);
    }
    void updateAlarmState(Qiv::IAlarmDefs::ALARM_TYPE type, bool raised) override {
        if (type == Qiv::IAlarmDefs::ID_MISMATCH && raised) ++raises;
    }
    std::atomic<int> raises{0};
};

class RecordingListener : public Qiv::IReplyListener {
public:
    void reply(std::shared_ptr<Qiv::IReplyMessage> record) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(std::move(record));
    }
    std::vector<std::shared_ptr<Qiv::IReplyMessage>> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<Qiv::IReplyMessage>> records;
};

// A unit of interface version 2: root of hardware type 21 (a host
// interface) and the given children.
inline QivSim::UnitConfig unitConfig(uint32_t rootId, std::vector<std::pair<uint32_t, uint16_t>> children = {},
                                     uint8_t ifVersion = 2) {
    QivSim::UnitConfig c;
    c.name = "unit" + std::to_string(rootId);
    c.ifVersion = ifVersion;
    c.root.id = rootId;
    c.root.hwType = 21;
    uint8_t slot = 1;
    for (const auto& [id, hwType] : children) {
        QivSim::Element child = c.root;
        child.id = id;
        child.hwType = hwType;
        child.slot = slot++;
        c.children.push_back(child);
    }
    return c;
}

// A handler on a simulated unit behind an in-process connector.
struct Rig {
    explicit Rig(QivSim::UnitConfig config, QivSim::SimConnector::Limits limits = {}, bool serviceMode = false,
                 const std::string& id = "sim:1") {
        installRoot();
        unit = std::make_shared<QivSim::SimUnit>(std::move(config));
        connector = std::make_shared<QivSim::SimConnector>(unit, limits, id);
        handler = std::make_shared<Qiv::ConnectionHandler>(serviceMode);
    }
    ~Rig() {
        if (handler) handler->terminate();
    }
    // initialize and start; the result of start.
    uint32_t connect(std::vector<Qiv::ConnectionPoint> connected = {}) {
        EXPECT_TRUE(handler->initialize(connector));
        return handler->start(std::move(connected));
    }
    unsigned framesOfType(uint8_t type) { return unit->count(type); }

    std::shared_ptr<QivSim::SimUnit> unit;
    std::shared_ptr<QivSim::SimConnector> connector;
    std::shared_ptr<Qiv::ConnectionHandler> handler;
};

}  // namespace handlertest
