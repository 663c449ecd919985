#pragma once

// Shared set-up of the connection-manager tests: one install root per test
// process whose configuration files each test rewrites, reading of what the
// runtime's logs gained during a test, a connector factory that hands out
// simulated units, and waiting helpers. The main log of the process is
// started once, under a service's name; a test about the log's own naming or
// of a client runtime (whose last terminate closes the log for good) runs in
// a fresh process of its own (support/FreshProcess.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../../tools/simunit/SimConnector.h"
#include "IQiv/IUpdateListener.h"
#include "connectors/Boost/IConnectorFactory.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/file/ConfigReader.h"
#include "support/LogFiles.h"
#include "support/SimUnitConfig.h"
#include "support/TempInstallRoot.h"
#include "support/Wait.h"

namespace managertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QivTest::unitConfig;
using QivTest::waitUntil;

// A configuration file's element tree.
struct ConfigNode {
    std::string value;
    std::map<std::string, ConfigNode> children;

    void put(const std::string& key, const std::string& text) {
        const auto slash = key.find('/');
        if (slash == std::string::npos) {
            children[key].value = text;
        } else {
            children[key.substr(0, slash)].put(key.substr(slash + 1), text);
        }
    }
    void print(std::ostringstream& out, const std::string& indent) const {
        for (const auto& [name, node] : children) {
            out << indent << "<" << name << ">";
            if (node.children.empty()) {
                out << node.value;
            } else {
                out << "\n";
                node.print(out, indent + "\t");
                out << indent;
            }
            out << "</" << name << ">\n";
        }
    }
};

// Main configuration: trace logs, short cycles, no USB, no discovery.
inline std::string configWith(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> keys = {
        {"logs/level", "5"},
        {"network/refresh-connection", "200"},
        {"network/udp-discovery-status", "0"},
        {"network/udp-discovery-refresh", "300"},
        {"network/udp-discovery-timeout", "300"},
        {"network/timeout/connection", "500"},
        {"core/protocols/usb", "0"},
    };
    for (const auto& [key, value] : extra) keys[key] = value;
    ConfigNode root;
    for (const auto& [key, value] : keys) root.put(key, value);
    std::ostringstream out;
    out << "<qiv-config>\n";
    root.print(out, "\t");
    out << "</qiv-config>\n";
    return out.str();
}

// The install root of this test process; made before any singleton is used.
inline QivTest::TempInstallRoot& processRoot() {
    static QivTest::TempInstallRoot root(configWith());
    return root;
}

// The main log of this process, named as the service names it, with its first
// lines written before any thread starts (lazy set-up of the log core).
inline void startSharedLog() {
    static const bool started = [] {
        Qiv::LoggerQiv::GetInstance()->initialize("qiv_runtime_service");
        QIV_LOG_INFO("manager tests start");
        QIV_LOG_TO(Qiv::DefaultLogger::DISCOVERY_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "manager tests start");
        return true;
    }();
    (void)started;
}

// The configuration of one test, in the process's install root, and what the
// logs gained since. sharedLog false: nothing starts the main log (a fresh
// process, where the runtime names it).
class Root {
public:
    explicit Root(const std::map<std::string, std::string>& extra = {}, bool sharedLog = true)
        : root(processRoot()) {
        // What an earlier test left (firmware files, say) goes; the logs stay.
        for (const auto& entry : fs::directory_iterator(root.root)) {
            if (entry.path().filename() != "logs" && entry.path().filename() != "config") fs::remove_all(entry.path());
        }
        root.write("config/qivconfig.xml", configWith(extra));
        root.write("config/qivconfig_user.xml", "<qiv-config>\n</qiv-config>\n");
        // Setting a value makes the reader load the whole file again: the
        // cached values of an earlier test go.
        for (auto vault : {Qiv::ConfigReader::MAIN_VAULT, Qiv::ConfigReader::USER_VAULT}) {
            EXPECT_TRUE(Qiv::ConfigReader::GetInstance()->setStringValue("logs/level", "5", vault));
        }
        if (sharedLog) startSharedLog();
        for (const auto& file : QivTest::logFiles(root.path("logs"))) {
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            if (!ec) start[file] = size;
        }
    }

    // A runtime change of a setting (the user file wins over the main file).
    static void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(Qiv::ConfigReader::GetInstance()->setStringValue(key, value, Qiv::ConfigReader::USER_VAULT));
    }

    // What the logs named with the prefix gained during this test.
    std::string log(const std::string& prefix = "qiv_runtime") const {
        std::string all;
        for (const auto& file : QivTest::logFiles(root.path("logs"), prefix)) {
            const auto found = start.find(file);
            all += QivTest::readFrom(file, found == start.end() ? 0 : found->second);
        }
        return all;
    }

    std::size_t count(const std::string& needle, const std::string& prefix = "qiv_runtime") const {
        return QivTest::occurrences(log(prefix), needle);
    }

    bool contains(const std::string& needle) const { return count(needle) > 0; }

    // True when the lines appear in this order.
    bool inOrder(const std::vector<std::string>& lines) const {
        const std::string all = log();
        std::size_t at = 0;
        for (const auto& line : lines) {
            at = all.find(line, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << "missing or out of order: " << line;
                return false;
            }
            at += line.size();
        }
        return true;
    }

    QivTest::TempInstallRoot& root;

private:
    std::map<fs::path, std::uintmax_t> start;  // log sizes when the test began
};

// Hands out queued connectors kind by kind and records what it is asked.
class FakeFactory : public Qiv::IConnectorFactory {
public:
    using Kind = Qiv::IConnector::CONTYPE;

    std::vector<std::shared_ptr<Qiv::IConnector>> create(Kind kind) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++creates;
        asked.push_back(kind);
        changed.notify_all();
        changed.wait(lock, [this] { return !holdCreate; });
        if (throwOnCreate) throw std::runtime_error("factory broke");
        std::vector<std::shared_ptr<Qiv::IConnector>> out;
        out.swap(pending[kind]);
        return out;
    }
    void setState(Kind kind, bool on) override {
        std::lock_guard<std::mutex> lock(mutex);
        states[kind] = on;
        stateLog.emplace_back(kind, on);
    }
    void terminate() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++terminates;
        if (throwOnTerminate) throw std::runtime_error("factory would not stop");
    }
    void refreshNetworkData(std::string h, uint32_t p) override {
        std::lock_guard<std::mutex> lock(mutex);
        hosts = std::move(h);
        port = p;
        ++refreshes;
    }
    void initialize(bool noClient, std::string h, uint16_t p) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++initializes;
        if (throwOnInitialize) throw std::runtime_error("factory would not start");
        noInterProcessClient = noClient;
        hosts = std::move(h);
        port = p;
    }
    bool isInterProcessActive() override { return linkActive; }
    uint32_t interProcessLinkCount() override { return linkCount; }

    // ---- test controls ----
    void offer(Kind kind, std::shared_ptr<Qiv::IConnector> connector) {
        std::lock_guard<std::mutex> lock(mutex);
        pending[kind].push_back(std::move(connector));
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        holdCreate = on;
        changed.notify_all();
    }
    void breakTerminate(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        throwOnTerminate = on;
    }
    void breakInitialize(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        throwOnInitialize = on;
    }
    void breakCreate(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        throwOnCreate = on;
    }
    int createCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return creates;
    }
    std::vector<Kind> askedKinds() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
    void clearAsked() {
        std::lock_guard<std::mutex> lock(mutex);
        asked.clear();
        stateLog.clear();
    }
    std::vector<std::pair<Kind, bool>> states_() {
        std::lock_guard<std::mutex> lock(mutex);
        return stateLog;
    }
    // Every monitor cycle begins with a refresh of the network data.
    int refreshCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return refreshes;
    }
    int initializeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return initializes;
    }
    int terminateCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return terminates;
    }
    bool pendingEmpty() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [kind, list] : pending) {
            if (!list.empty()) return false;
        }
        return true;
    }

    std::atomic<bool> linkActive{false};
    std::atomic<uint32_t> linkCount{0};
    std::atomic<bool> noInterProcessClient{false};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Kind, std::vector<std::shared_ptr<Qiv::IConnector>>> pending;
    std::map<Kind, bool> states;
    std::vector<std::pair<Kind, bool>> stateLog;
    std::vector<Kind> asked;
    std::string hosts;
    uint32_t port = 0;
    int creates = 0;
    int refreshes = 0;
    int initializes = 0;
    int terminates = 0;
    bool holdCreate = false;
    bool throwOnCreate = false;
    bool throwOnInitialize = false;
    bool throwOnTerminate = false;
};

// A simulated unit and the in-process connector that reaches it.
struct SimLink {
    explicit SimLink(QivSim::UnitConfig config, const std::string& id)
        : unit(std::make_shared<QivSim::SimUnit>(std::move(config))),
          connector(std::make_shared<QivSim::SimConnector>(unit, QivSim::ConnectorLimits{}, id)) {}
    SimLink(std::shared_ptr<QivSim::SimUnit> shared, const std::string& id)
        : unit(std::move(shared)), connector(std::make_shared<QivSim::SimConnector>(unit, QivSim::ConnectorLimits{}, id)) {}
    std::shared_ptr<QivSim::SimUnit> unit;
    std::shared_ptr<QivSim::SimConnector> connector;
};

class CountingListener : public Qiv::IUpdateListener {
public:
    void notifyUpdate() override { ++updates; }
    std::atomic<int> updates{0};
};

}  // namespace managertest
