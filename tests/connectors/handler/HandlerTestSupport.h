#pragma once

// Shared set-up of the connection-handler tests: one install root per test
// process with the configuration they rely on, log reading, simulated units
// behind in-process connectors, and recording listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tools/simunit/SimConnector.h"
#include "connectors/ConnectionHandler.h"
#include "core/IAlarmExecutor.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/QivAlarmManager.h"
#include "support/FakeConnection.h"
#include "support/LogFiles.h"
#include "support/MainLogCapture.h"
#include "support/SimUnitConfig.h"
#include "support/TempInstallRoot.h"
#include "support/Wait.h"

namespace handlertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QivTest::RecordingListener;
using QivTest::unitConfig;
using QivTest::waitUntil;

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
