#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/IConnectionManagerExt.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IParameterChangeListener.h"
#include "proxy/IParametersState.h"
#include "proxy/QivInitializer.h"
#include "proxy/ZorvContext.h"
#include "support/FreshProcess.h"
#include "support/FreshRoot.h"
#include "support/LogFiles.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using QivTest::eventually;

constexpr uint32_t kUnits[] = {4096, 4097};
constexpr uint8_t kWholeUnit = 250;

// A TCP port on loopback that nobody listens on right now.
uint16_t freeServicePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::size_t entries(const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Threads and open descriptors of this process.
std::pair<std::size_t, std::size_t> threadsAndDescriptors() {
    return {entries("/proc/self/task"), entries("/proc/self/fd")};
}

// The counts once they hold still: the same at three looks half a second
// apart. Nothing observable marks the end of the teardown of the connections
// to a service that went, so the counts themselves are watched.
std::pair<std::size_t, std::size_t> settledThreadsAndDescriptors() {
    auto seen = threadsAndDescriptors();
    int same = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (same < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(500ms);
        const auto now = threadsAndDescriptors();
        same = now == seen ? same + 1 : 0;
        seen = now;
    }
    return seen;
}

class ParamRecorder : public Qiv::IParameterChangeListener {
public:
    void parameterChanged(uint8_t id, uint16_t value, uint8_t vid, uint8_t) override { add(id, value, vid); }
    void parametersChanged(Qiv::ZorvGenericParam* params, uint8_t count, uint8_t vid, uint8_t) override {
        for (uint8_t i = 0; i < count; ++i) add(params[i].id, params[i].value, vid);
    }
    void parameterEvent(uint8_t&, uint16_t&, uint8_t) override {}
    void setupChanged(uint8_t, uint8_t) override {}
    void unitModeChanged(uint8_t, uint8_t) override {}
    void pairStatusChanged(uint32_t, bool, uint16_t) override {}
    void copyRequested(uint8_t, uint8_t, uint8_t) override {}

    bool has(uint8_t id, uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(got.begin(), got.end(), std::make_pair(id, value)) != got.end();
    }

private:
    void add(uint8_t id, uint16_t value, uint8_t) {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(id, value);
    }
    std::mutex mutex;
    std::vector<std::pair<uint8_t, uint16_t>> got;
};

// Two simulated units, the service process on an install root of its own
// that names them, and this process's runtime in client mode on another
// install root that names no unit: whatever it reaches, it reaches through
// the service.
class ServiceAndClient {
public:
    explicit ServiceAndClient(const std::string& extraEndpoint = "") {
        units = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, unitPort, error);
        if (!units) return;
        const uint16_t servicePort = freeServicePort();
        const std::string link = "\t\t<service-port>" + std::to_string(servicePort) + "</service-port>\n";
        // Discovery on with short waits: the service's first pass then finds
        // the units within a fraction of a second, which the restarts need.
        serviceRoot = std::make_unique<QivTest::TempInstallRoot>(
            "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n\t\t<endpoint>127.0.0.2,127.0.0.3" +
            extraEndpoint + "</endpoint>\n\t\t<port>" + std::to_string(unitPort) + "</port>\n" + link +
            "\t\t<refresh-connection>300</refresh-connection>\n\t\t<udp-discovery-status>1</udp-discovery-status>\n"
            "\t\t<udp-discovery-timeout>100</udp-discovery-timeout>\n"
            "\t\t<udp-discovery-refresh>100</udp-discovery-refresh>\n\t</network>\n</qiv-config>\n");
        std::filesystem::create_directories(serviceRoot->path("queues"));
        clientRoot = std::make_unique<QivTest::FreshRoot>(QivTest::staticEndpointConfig(
            "", 9, link + "\t\t<refresh-connection>200</refresh-connection>\n\t\t<client-service>1</client-service>\n"
                          "\t\t<client-direct>0</client-direct>\n"));
    }

    ~ServiceAndClient() {
        if (runtime) Qiv::QivInitializer::destroy();
    }

    bool startService() {
        if (!service.launch(serviceRoot->root.string())) return false;
        return eventually([&] { return std::filesystem::exists(serviceRoot->path("queues/zorv_service_file.dat")); },
                          20s);
    }

    bool stopService() {
        ::kill(service.pid, SIGTERM);
        return service.waitExit(10s) == 0;
    }

    // The runtime of this process, in client mode.
    Qiv::IConnectionManagerExt* startClient(const char* name) {
        Qiv::QivInitializer::init();
        runtime = true;
        Qiv::IConnectionManagerExt* manager = Qiv::ZorvContextExt::getConnectionManagerExt();
        if (manager == nullptr || !manager->initialize(false, false, name, nullptr) ||
            !manager->waitForConnectionInit()) {
            return nullptr;
        }
        return manager;
    }

    // True once a request to each unit is answered: the client reaches both
    // through the service that runs now.
    static bool reachesBoth(Qiv::IConnectionManagerExt& manager, std::chrono::milliseconds wait) {
        return eventually(
            [&] {
                for (uint32_t id : kUnits) {
                    std::shared_ptr<Qiv::IConnectionExecutor> executor = manager.getConnectionExecutor(id);
                    if (!executor || !executor->getParametersState(kWholeUnit)) return false;
                }
                return true;
            },
            wait);
    }

    std::string serviceLog() const { return QivTest::readLogs(serviceRoot->path("logs"), "qiv_runtime_service"); }
    std::string clientLog(const std::string& name) const {
        return QivTest::readLogs(clientRoot->path("logs"), "qiv_runtime_" + name);
    }
    // The last lines of each log, for a failure message.
    std::string logs(const std::string& name) const {
        return "--- service\n" + tail(serviceLog()) + "--- client\n" + tail(clientLog(name)) + "--- units\n" +
               tail(units->log());
    }
    static std::string tail(const std::string& text, std::size_t lines = 300) {
        std::size_t at = text.size();
        for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at + 1);
    }

    std::string error;
    uint16_t unitPort = 0;
    std::unique_ptr<QivTest::SimUnits> units;
    std::unique_ptr<QivTest::TempInstallRoot> serviceRoot;
    std::unique_ptr<QivTest::FreshRoot> clientRoot;
    QivTest::ServiceProcessRun service;
    bool runtime = false;
};

void clientWorksThroughTheService() {
    ServiceAndClient rig(",127.0.0.4");
    ASSERT_NE(rig.units, nullptr) << rig.error;
    ASSERT_TRUE(rig.startService()) << rig.serviceLog();
    Qiv::IConnectionManagerExt* manager = rig.startClient("viaservice");
    ASSERT_NE(manager, nullptr);
    const auto logs = [&] { return rig.logs("viaservice"); };

    // Both units, found through the service.
    ASSERT_TRUE(ServiceAndClient::reachesBoth(*manager, 15s)) << logs();
    uint16_t count = 0;
    manager->getElements(0xFFFE, 255, 0xFFFF, &count);
    EXPECT_EQ(count, 2u);

    // Paired with the first, its changes reach the unit and the unit's reach it.
    std::shared_ptr<Qiv::IConnectionExecutor> executor = manager->getConnectionExecutor(4096);
    ASSERT_NE(executor, nullptr);
    const uint32_t client = Qiv::ZorvContext::createElementId();
    executor->initialize(client);
    ParamRecorder recorder;
    executor->registerParamListener(&recorder);
    ASSERT_EQ(executor->pair(zorv_priority_code_e(60), false, false, kWholeUnit, 0), 0) << logs();
    EXPECT_TRUE(eventually([&] { return rig.units->units[0]->pairings().count(client) == 1; }, 3s)) << logs();
    for (uint8_t value : {11, 12, 13}) ASSERT_TRUE(executor->pushParameter(3, value, kWholeUnit, 1));
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<uint16_t> values;
            for (const QivSim::ParamChange& c : rig.units->units[0]->parameterChanges()) {
                if (c.client == client && c.id == 3) values.push_back(c.value);
            }
            return values == std::vector<uint16_t>{11, 12, 13};
        },
        3s))
        << logs();
    ASSERT_TRUE(rig.units->server.sendFromUnit(0, QivSim::paramBulk(QivSim::PARAMETER_CHANGE, client, 4096, 0, {{5, 99}})));
    EXPECT_TRUE(eventually([&] { return recorder.has(5, 99); }, 3s)) << logs();

    // A unit that claims the first unit's id raises an alarm in the service,
    // which the client hears.
    QivSim::UnitConfig clash;
    clash.name = "clash";
    clash.root.id = 4096;
    clash.root.hwType = 21;
    QivSim::SimUdpServer clashing(rig.unitPort);
    clashing.addUnit(std::make_shared<QivSim::SimUnit>(clash), "127.0.0.4", {0x02, 0, 0, 0, 0, 9});
    ASSERT_TRUE(clashing.start(rig.error)) << rig.error;
    EXPECT_TRUE(eventually([&] { return rig.clientLog("viaservice").find("Alarm received: 1, state: 1") !=
                                        std::string::npos; },
                           10s))
        << logs();
    clashing.stop();
    executor->unregisterParamListener(&recorder);

    // The service goes and comes back: the client reaches the units again and
    // pairs anew.
    ASSERT_TRUE(rig.stopService()) << logs();
    EXPECT_TRUE(eventually([&] { return !executor->isValid(); }, 10s)) << logs();
    ASSERT_TRUE(rig.startService()) << logs();
    ASSERT_TRUE(ServiceAndClient::reachesBoth(*manager, 20s)) << logs();
    executor = manager->getConnectionExecutor(4096);
    ASSERT_NE(executor, nullptr);
    executor->initialize(client);
    ASSERT_EQ(executor->pair(zorv_priority_code_e(60), false, false, kWholeUnit, 0), 0) << logs();
    ASSERT_TRUE(executor->pushParameter(3, 14, kWholeUnit, 1));
    EXPECT_TRUE(eventually(
        [&] {
            for (const QivSim::ParamChange& c : rig.units->units[0]->parameterChanges()) {
                if (c.client == client && c.id == 3 && c.value == 14) return true;
            }
            return false;
        },
        3s))
        << logs();
    executor->unpair();
    executor.reset();
    Qiv::ZorvContext::destroyElementId(client);
    EXPECT_TRUE(rig.stopService()) << logs();
}

// Each service restart costs the client a new link and new bridges, and on
// every other restart new unit connections too; none of them may leave a
// thread or a descriptor behind.
void restartsLeaveNothingBehind() {
    constexpr int kRestarts = 50;
    ServiceAndClient rig;
    ASSERT_NE(rig.units, nullptr) << rig.error;
    ASSERT_TRUE(rig.startService()) << rig.serviceLog();
    Qiv::IConnectionManagerExt* manager = rig.startClient("restarts");
    ASSERT_NE(manager, nullptr);
    const auto logs = [&] { return rig.logs("restarts"); };
    ASSERT_TRUE(ServiceAndClient::reachesBoth(*manager, 15s)) << logs();

    std::pair<std::size_t, std::size_t> first;
    for (int restart = 1; restart <= kRestarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_TRUE(rig.stopService()) << logs();
        if (restart % 2 == 1) {
            // The client's unit connections end (their bridges are gone)
            // before the service comes back, so that they are made anew; on
            // the other restarts the service is back before the client sees
            // it go.
            ASSERT_TRUE(eventually([&] { return !manager->getElement(4096) && !manager->getElement(4097); }, 10s))
                << logs();
        }
        ASSERT_TRUE(rig.startService()) << logs();
        ASSERT_TRUE(ServiceAndClient::reachesBoth(*manager, 20s)) << logs();
        if (restart == 1) {
            // Settled: the connections of the service that went are gone.
            first = settledThreadsAndDescriptors();
        }
    }
    // At no more than after the first: the teardown counted then may have
    // gone on past the looks that found the counts settled.
    std::pair<std::size_t, std::size_t> last;
    EXPECT_TRUE(eventually(
        [&] {
            last = threadsAndDescriptors();
            return last.first <= first.first && last.second <= first.second;
        },
        60s))
        << "threads " << first.first << " then " << last.first << ", descriptors " << first.second << " then "
        << last.second;
    EXPECT_TRUE(rig.stopService()) << logs();
}

TEST(ClientThroughService, FindsPairsAndTalksToUnitsHearsAlarmsAndComesBack) {
    QivTest::inFreshProcess(clientWorksThroughTheService);
}

TEST(ClientThroughService, FiftyServiceRestartsLeaveThreadsAndDescriptorsAsAfterTheFirst) {
    QivTest::inFreshProcess(restartsLeaveNothingBehind);
}

}  // namespace
