#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <random>
#include <set>
#include <sstream>

#include "../../tools/ipc_client/IpcClient.h"
#include "support/ClosingPeer.h"
#include "support/LogFiles.h"
#include "support/OtherUser.h"
#include "support/RunAs.h"
#include "support/ServiceSupport.h"
#include "support/TaskHog.h"
#include "support/TempInstallRoot.h"

namespace {

using namespace std::chrono_literals;
using QivTest::eventually;
using Bytes = std::vector<uint8_t>;

// A TCP port on loopback that nobody listens on right now.
uint16_t freeServicePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = QivIpc::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string linkSettings(uint16_t servicePort) {
    return "\t\t<service-port>" + std::to_string(servicePort) +
           "</service-port>\n\t\t<refresh-connection>300</refresh-connection>\n";
}

// The service on an install root with a port folder; up once its main loop runs.
class LinkedService {
public:
    LinkedService(const std::string& endpoints, uint16_t unitPort)
        : port(freeServicePort()), root(QivTest::staticEndpointConfig(endpoints, unitPort, linkSettings(port))) {
        std::filesystem::create_directories(root.path("queues"));
    }

    bool start() {
        if (!process.launch()) return false;
        return eventually([&] { return log().find("Starts blocking mode") != std::string::npos; }, 20s);
    }

    std::unique_ptr<QivIpc::Client> connect() {
        auto client = std::make_unique<QivIpc::Client>();
        std::string error;
        EXPECT_TRUE(client->connect(port, error)) << error;
        return client;
    }

    std::string log() const { return root.read("logs/qiv_runtime_service_0.log"); }

    uint16_t port;
    QivTest::TempInstallRoot root;
    QivTest::ServiceProcessRun process;
};

Bytes deviceFrame(uint8_t type, uint32_t receiver, uint32_t sender, uint8_t seq, const Bytes& body) {
    return QivSim::frame(2, type, receiver, sender, seq, body);
}

std::size_t framesFrom(QivSim::SimUnit& unit, uint8_t type, uint32_t sender) {
    std::size_t n = 0;
    for (const auto& f : unit.receivedFrames()) {
        if (f.size() >= QivSim::kHeaderSize && f[1] == type && QivSim::get32(f.data() + 8) == sender) ++n;
    }
    return n;
}

// Two units at static endpoints; a third endpoint where a unit with a
// clashing id turns up later.
TEST(ServiceInterProcess, ClientsReachUnitsThroughTheirBridgesAndHearAlarms) {
    uint16_t unitPort = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, unitPort, error);
    ASSERT_NE(units, nullptr) << error;
    QivSim::SimUnit& unit0 = *units->units[0];
    QivSim::SimUnit& unit1 = *units->units[1];
    LinkedService service("127.0.0.2,127.0.0.3,127.0.0.4", unitPort);
    ASSERT_TRUE(service.start()) << service.log();
    EXPECT_EQ(service.root.read("queues/zorv_service_file.dat"), std::to_string(service.port));

    auto a = service.connect();
    std::optional<std::vector<uint32_t>> ports;
    ASSERT_TRUE(eventually([&] { return (ports = a->requestConnections(2s)) && ports->size() == 2; }, 10s))
        << service.log();

    // A pair request reaches the unit of the first bridge (id 4096) unchanged,
    // and its reply comes back.
    QivIpc::BridgeSocket bridgeA;
    ASSERT_TRUE(bridgeA.open(error)) << error;
    const Bytes pair = deviceFrame(QivSim::PAIR, 4096, 0x2001, 5, {60, 0, 0, 250, 0});
    ASSERT_TRUE(bridgeA.sendTo((*ports)[0], pair));
    auto reply = bridgeA.receiveType(QivSim::PAIR_REPLY, 3s);
    ASSERT_TRUE(reply.has_value()) << units->log();
    EXPECT_EQ(QivSim::headerOf(*reply).receiver, 0x2001u);
    const auto received = unit0.receivedFrames();
    EXPECT_EQ(std::count(received.begin(), received.end(), pair), 1) << units->log();
    EXPECT_EQ(framesFrom(unit1, QivSim::PAIR, 0x2001), 0u);

    // Another local program on the same bridge is ignored and hears nothing.
    QivIpc::BridgeSocket stranger;
    ASSERT_TRUE(stranger.open(error)) << error;
    ASSERT_TRUE(stranger.sendTo((*ports)[0], deviceFrame(QivSim::PAIR, 4096, 0x3001, 6, {60, 0, 0, 250, 0})));
    EXPECT_FALSE(stranger.receive(1500ms).has_value());
    EXPECT_EQ(framesFrom(unit0, QivSim::PAIR, 0x3001), 0u);
    EXPECT_NE(service.log().find("dropped, the bridge serves 127.0.0.1:" + std::to_string(bridgeA.localPort())),
              std::string::npos);

    EXPECT_TRUE(a->monitor(2s));
    auto b = service.connect();
    auto portsB = b->requestConnections(2s);
    ASSERT_TRUE(portsB.has_value());
    EXPECT_EQ(portsB->size(), 2u);

    // A unit that claims an id already in use raises the alarm at every client.
    QivSim::UnitConfig clash;
    clash.name = "clash";
    clash.root.id = 4096;
    clash.root.hwType = 21;
    QivSim::SimUdpServer clashing(unitPort);
    clashing.addUnit(std::make_shared<QivSim::SimUnit>(clash), "127.0.0.4", {0x02, 0, 0, 0, 0, 9});
    ASSERT_TRUE(clashing.start(error)) << error;
    for (auto* client : {a.get(), b.get()}) {
        EXPECT_EQ(client->nextAlarm(5s), std::make_optional(std::make_pair(1u, true))) << service.log();
    }

    // The first client leaves: its bridges go, and the unit it paired with
    // hears once that it is gone.
    a->close();
    ASSERT_TRUE(eventually([&] { return framesFrom(unit0, QivSim::CLIENT_DISCONNECT, 0x2001) > 0; }, 3s))
        << service.log();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(framesFrom(unit0, QivSim::CLIENT_DISCONNECT, 0x2001), 1u);
    EXPECT_EQ(framesFrom(unit1, QivSim::CLIENT_DISCONNECT, 0x2001), 0u);
    EXPECT_TRUE(b->monitor(2s));

    ::kill(service.process.pid, SIGTERM);
    EXPECT_EQ(service.process.waitExit(10s), 0) << service.log();
    clashing.stop();
}

// A client's bridge socket that waits for the unit's answer to each request.
class PairingClient {
public:
    PairingClient(uint32_t bridgePort, std::string& error) : port(bridgePort) { opened = socket.open(error); }

    // The unit's reply of `type` to `receiver`; other frames of the unit
    // (the service's own heartbeats are answered to every bridge) are passed over.
    bool answered(const Bytes& request, uint8_t type, uint32_t receiver) {
        if (!socket.sendTo(port, request)) return false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = socket.receiveType(type, 10s);
            if (reply && QivSim::headerOf(*reply).receiver == receiver) return true;
        }
        return false;
    }
    bool pair(uint32_t sender) {
        return answered(deviceFrame(QivSim::PAIR, 4096, sender, ++seq, {60, 0, 0, 250, 0}), QivSim::PAIR_REPLY, sender);
    }
    // Sends a frame the unit does not answer; the heartbeat behind it shows
    // that it has gone through the bridge.
    bool sendThrough(const Bytes& request) {
        return socket.sendTo(port, request) &&
               answered(deviceFrame(QivSim::HEARTBEAT, 4096, kProbe, ++seq, {}), QivSim::HEARTBEAT_REPLY, kProbe);
    }

    static constexpr uint32_t kProbe = 0x7001;
    uint32_t port;
    bool opened = false;
    QivIpc::BridgeSocket socket;
    uint8_t seq = 0;
};

// Plug-in instances come and go over a long session, each with a sender id
// of its own; when the client leaves, the unit hears once of each pair still
// live, and of no other.
TEST(ServiceInterProcess, WhenTheClientLeavesTheUnitHearsOfEachPairStillLive) {
    uint16_t unitPort = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.2"}, unitPort, error);
    ASSERT_NE(units, nullptr) << error;
    QivSim::SimUnit& unit = *units->units[0];
    LinkedService service("127.0.0.2", unitPort);
    ASSERT_TRUE(service.start()) << service.log();
    auto client = service.connect();
    std::optional<std::vector<uint32_t>> ports;
    ASSERT_TRUE(eventually([&] { return (ports = client->requestConnections(2s)) && ports->size() == 1; }, 10s))
        << service.log();
    PairingClient bridge((*ports)[0], error);
    ASSERT_TRUE(bridge.opened) << error;

    // 300 instances, each gone before the next: half unpair, half say the
    // sender is gone.
    std::set<uint32_t> ended;
    for (uint32_t sender = 0x5000; sender < 0x5000 + 300; ++sender) {
        ASSERT_TRUE(bridge.pair(sender)) << std::hex << sender << "\n" << units->log();
        const Bytes end = sender % 2 == 0 ? deviceFrame(QivSim::UNPAIR, 4096, sender, ++bridge.seq, {250})
                                          : deviceFrame(QivSim::CLIENT_DISCONNECT, 0xFFFB, sender, 0, {});
        ASSERT_TRUE(bridge.sendThrough(end)) << std::hex << sender;
        ended.insert(sender);
    }
    // As many live at once as a bridge keeps: one more is refused before it
    // reaches the unit, until one of the others has ended.
    const uint32_t limit = 256;
    std::set<uint32_t> live;
    for (uint32_t sender = 0x6000; sender < 0x6000 + limit; ++sender) {
        ASSERT_TRUE(bridge.pair(sender)) << std::hex << sender << "\n" << service.log();
        live.insert(sender);
    }
    const uint32_t oneTooMany = 0x6000 + limit;
    ASSERT_TRUE(bridge.sendThrough(deviceFrame(QivSim::PAIR, 4096, oneTooMany, ++bridge.seq, {60, 0, 0, 250, 0})));
    EXPECT_EQ(framesFrom(unit, QivSim::PAIR, oneTooMany), 0u);
    EXPECT_NE(service.log().find("Pair of sender " + std::to_string(oneTooMany) + " with 4096 refused"),
              std::string::npos)
        << service.log();
    ASSERT_TRUE(bridge.sendThrough(deviceFrame(QivSim::UNPAIR, 4096, 0x6000, ++bridge.seq, {250})));
    live.erase(0x6000);
    ended.insert(0x6000);
    ASSERT_TRUE(bridge.pair(oneTooMany)) << service.log();
    live.insert(oneTooMany);

    // The bridge tells the unit in ascending sender order.
    client->close();
    ASSERT_TRUE(eventually([&] { return framesFrom(unit, QivSim::CLIENT_DISCONNECT, *live.rbegin()) > 0; }, 10s))
        << service.log();
    for (uint32_t sender : live) {
        EXPECT_EQ(framesFrom(unit, QivSim::CLIENT_DISCONNECT, sender), 1u) << std::hex << sender;
    }
    for (uint32_t sender : ended) {
        // Only the client's own notice, for those that ended with one.
        const bool toldByClient = sender % 2 == 1 && sender < 0x6000;
        EXPECT_EQ(framesFrom(unit, QivSim::CLIENT_DISCONNECT, sender), toldByClient ? 1u : 0u) << std::hex << sender;
    }
    ::kill(service.process.pid, SIGTERM);
    EXPECT_EQ(service.process.waitExit(10s), 0) << service.log();
}

// A client leaves its bridge with the one-byte notice and closes its socket;
// another user's program binds the port it had. The unit's frames go nowhere
// until the client's next socket takes the bridge again.
TEST(ServiceInterProcess, AfterTheClientsNoticeNoUnitFrameGoesToItsOldPort) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    uint16_t unitPort = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.2"}, unitPort, error);
    ASSERT_NE(units, nullptr) << error;
    LinkedService service("127.0.0.2", unitPort);
    ASSERT_TRUE(service.start()) << service.log();
    auto client = service.connect();
    auto neighbour = service.connect();
    std::optional<std::vector<uint32_t>> ports;
    ASSERT_TRUE(eventually([&] { return (ports = client->requestConnections(2s)) && ports->size() == 1; }, 10s))
        << service.log();
    const uint32_t bridgePort = (*ports)[0];
    auto neighbourPorts = neighbour->requestConnections(5s);
    ASSERT_TRUE(neighbourPorts && neighbourPorts->size() == 1) << service.log();
    PairingClient other((*neighbourPorts)[0], error);
    ASSERT_TRUE(other.opened) << error;

    uint16_t oldPort = 0;
    {
        PairingClient first(bridgePort, error);
        ASSERT_TRUE(first.opened) << error;
        ASSERT_TRUE(first.answered(deviceFrame(QivSim::HEARTBEAT, 4096, 0x2001, 1, {}), QivSim::HEARTBEAT_REPLY,
                                   0x2001));
        oldPort = first.socket.localPort();
        ASSERT_TRUE(first.socket.sendTo(bridgePort, {0xFA}));
        ASSERT_TRUE(eventually(
            [&] {
                return service.log().find("Bridge " + std::to_string(bridgePort) + " released by its client at") !=
                       std::string::npos;
            },
            10s))
            << service.log();
    }

    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const QivTest::ClosedAtEnd ends[] = {{ready[0]}, {ready[1]}, {go[0]}};
    QivTest::OtherUserTasks taker;
    // Closed before `taker` waits for its work, also when an assertion ends the test.
    const QivTest::ClosedAtEnd goOut{go[1]};
    taker.spawn([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const QivTest::ClosedAtEnd socket{fd};
        const sockaddr_in at = QivIpc::loopback(oldPort);
        char bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 1 : 0;
        char byte = 0;
        if (::write(ready[1], &bound, 1) != 1 || ::read(go[0], &byte, 1) != 1) return false;
        pollfd heard{fd, POLLIN, 0};
        return bound == 1 && ::poll(&heard, 1, 0) == 0;
    });
    taker.start();
    pollfd readyPoll{ready[0], POLLIN, 0};
    char bound = 0;
    ASSERT_EQ(::poll(&readyPoll, 1, 20000), 1);
    ASSERT_EQ(::read(ready[0], &bound, 1), 1);
    ASSERT_EQ(bound, 1) << "port " << oldPort << " not taken";

    // The unit's answers to the neighbour reach every bridge of the unit; two
    // in a row, so that the first has been through them all.
    for (uint8_t seq : {1, 2}) {
        ASSERT_TRUE(other.answered(deviceFrame(QivSim::HEARTBEAT, 4096, 0x3001, seq, {}), QivSim::HEARTBEAT_REPLY,
                                   0x3001));
    }
    const char byte = 1;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_EQ(taker.waitAll(), 0) << "a unit frame reached port " << oldPort << " after the client's notice";

    // The client's next socket takes the bridge again.
    PairingClient next(bridgePort, error);
    ASSERT_TRUE(next.opened) << error;
    EXPECT_TRUE(next.answered(deviceFrame(QivSim::HEARTBEAT, 4096, 0x2001, 3, {}), QivSim::HEARTBEAT_REPLY, 0x2001))
        << service.log();
    ::kill(service.process.pid, SIGTERM);
    EXPECT_EQ(service.process.waitExit(10s), 0) << service.log();
}

TEST(ServiceInterProcess, BadInputClosesOneConnectionAndOnlyTheServiceUserMayEndIt) {
    LinkedService service("", 9);
    ASSERT_TRUE(service.start()) << service.log();

    auto steady = service.connect();
    const Bytes monitor = QivIpc::header(QivIpc::MONITOR);
    ASSERT_TRUE(steady->sendRaw(monitor.data(), 9));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(steady->sendRaw(monitor.data() + 9, monitor.size() - 9));
    auto echo = steady->read(2s);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->type, QivIpc::MONITOR);

    auto huge = service.connect();
    huge->sendRaw(QivIpc::header(QivIpc::MONITOR, 0xFFFFFFFFu));
    EXPECT_TRUE(huge->closedWithin(3s));
    auto noise = service.connect();
    std::mt19937 random(23);
    Bytes bytes(1 << 20);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    noise->sendRaw(bytes);
    EXPECT_TRUE(noise->closedWithin(3s));
    EXPECT_TRUE(steady->monitor(2s));

    if (QivTest::canRunAsOtherUser()) {
        const auto [status, output] = QivTest::runAs(
            65534, QIV_IPC_CLIENT_PATH " --port " + std::to_string(service.port) + " terminate monitor");
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("terminate: refused"), std::string::npos) << output;
        EXPECT_NE(output.find("monitor: echoed"), std::string::npos) << output;
        EXPECT_EQ(service.process.waitExit(1s), -1) << "ended on another user's request\n" << service.log();
        const std::string text = service.log();
        EXPECT_NE(text.find("peer user 65534 is not the service's user 0."), std::string::npos) << text;
        EXPECT_NE(text.find(" ignored."), std::string::npos) << text;
        EXPECT_EQ(text.find("App hook available"), std::string::npos) << text;
    }

    ASSERT_TRUE(steady->send(QivIpc::TERMINATE_SERVICE));
    ASSERT_EQ(service.process.waitExit(10s), 0) << service.log();
    std::string missing;
    EXPECT_TRUE(QivTest::inOrder(service.log(),
                                 {"Terminate has been requested by external process.",
                                  "App hook available, let's execute...",
                                  "Terminate requested, main loop will terminate...", " stop (",
                                  "ConnectionManager::terminate() (", "Terminating Service. DONE.",
                                  "Terminating Connection monitor thread. DONE.", "Terminating Handler Manager. DONE.",
                                  "Terminating Connection Factory. DONE.", "ConnectionManager Termination DONE.",
                                  "Terminating inter process comunication...",
                                  "Terminating inter process comunication...DONE.",
                                  "Service will kill logging system externally.", "MAIN LOOP, TIME: "},
                                 missing))
        << "missing or out of order: " << missing << "\n" << service.log();
    EXPECT_FALSE(std::filesystem::exists(service.root.path("queues/zorv_service_file.dat")));
}

// Another user's terminate, queued behind payloads and followed at once by
// its close, leaves the service running and serving its owner.
TEST(ServiceInterProcess, AnotherUsersTerminateStaysRefusedWhenItClosesAtOnce) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    LinkedService service("", 9);
    ASSERT_TRUE(service.start()) << service.log();
    ASSERT_TRUE(QivTest::sendAndCloseAsOtherUser(service.port, QivTest::requestsBehindPayloads(
                                                                   {QivIpc::TERMINATE_SERVICE,
                                                                    QivIpc::RESTART_MIDI_ENGINE})));
    // Both requests are handled, in order, on the connection's thread.
    ASSERT_TRUE(eventually(
        [&] { return service.log().find("MIDI reboot has been requested by external process.") != std::string::npos; },
        10s))
        << service.log();
    EXPECT_EQ(service.log().find("App hook available"), std::string::npos) << service.log();
    EXPECT_NE(service.log().find("Terminate request from connection: "), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] { return service.log().find("MIDI reboot request from connection: ") != std::string::npos; }, 5s))
        << service.log();

    const auto asked = std::chrono::steady_clock::now();
    auto owner = service.connect();
    EXPECT_TRUE(owner->monitor(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    ASSERT_TRUE(owner->send(QivIpc::TERMINATE_SERVICE));
    ASSERT_EQ(service.process.waitExit(10s), 0) << service.log();
}

// What the local client tool reports of a request is what became of it.
// Another user's requests are reported refused and change nothing; each of
// the owner's, one program run per request and so one short connection
// each, is reported taken and carried out.
TEST(ServiceInterProcess, TheClientToolReportsEachRequestTakenOnlyWhenItWas) {
    LinkedService service("", 9);
    ASSERT_TRUE(service.start()) << service.log();
    const std::string tool = QIV_IPC_CLIENT_PATH " --wait 30000 --port " + std::to_string(service.port) + " ";
    auto engineStarts = [&] { return QivTest::occurrences(service.log(), "HUI engine initialized."); };
    const std::size_t started = engineStarts();
    ASSERT_GE(started, 1u) << service.log();

    if (QivTest::canRunAsOtherUser()) {
        for (const std::string request : {"terminate", "restart-midi"}) {
            const auto [status, output] = QivTest::runAs(65534, tool + request);
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(output.rfind(request + ": refused", 0), 0u) << output;
        }
        EXPECT_EQ(service.log().find("App hook available"), std::string::npos) << service.log();
    } else {
        ADD_FAILURE() << "cannot run a client as another user here";
    }

    constexpr std::size_t kRuns = 30;
    for (std::size_t i = 0; i < kRuns; ++i) {
        const auto [status, output] = QivTest::run(tool + "restart-midi");
        EXPECT_EQ(status, 0) << "run " << i << ": " << output;
        EXPECT_EQ(output, "restart-midi: taken\n") << "run " << i;
    }
    EXPECT_TRUE(eventually([&] { return engineStarts() >= started + kRuns; }, 60s))
        << engineStarts() - started << " restarts\n" << service.log();
    EXPECT_EQ(engineStarts(), started + kRuns);

    const auto [status, output] = QivTest::run(tool + "terminate");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "terminate: taken\n");
    EXPECT_EQ(service.process.waitExit(30s), 0) << service.log();
}

// A restart request from the service's user runs stop, destroy,
// initHUIEngine and start on the running engine, which then goes on.
TEST(ServiceInterProcess, ARestartRequestRestartsTheRunningControlSurfaceEngine) {
    LinkedService service("", 9);
    ASSERT_TRUE(service.start()) << service.log();
    auto midiLog = [&] { return service.root.read("logs/qiv_midi_service_0.log"); };
    auto pings = [&] {
        const std::string text = midiLog();
        std::size_t count = 0;
        for (auto at = text.find("Main configuration thread PING."); at != std::string::npos;
             at = text.find("Main configuration thread PING.", at + 1)) {
            ++count;
        }
        return count;
    };

    auto client = service.connect();
    ASSERT_TRUE(client->send(QivIpc::RESTART_MIDI_ENGINE));
    ASSERT_TRUE(client->monitor(2s));
    auto restarted = [&] {
        const std::string text = service.log();
        const auto asked = text.find("MIDI reboot has been requested by external process.");
        return asked != std::string::npos && text.find("HUI engine initialized.", asked) != std::string::npos;
    };
    ASSERT_TRUE(eventually(restarted, 5s))
        << service.log();
    std::string missing;
    EXPECT_TRUE(QivTest::inOrder(midiLog(), {"initHUIEngine", "stop", "stop, TIME: ", "destroy", "destroy, TIME: ",
                                             "initHUIEngine", "initHUIEngine, TIME: "},
                                 missing))
        << missing << "\n" << midiLog();
    // The processing thread runs again.
    const std::size_t before = pings();
    EXPECT_TRUE(eventually([&] { return pings() > before; }, 3s)) << midiLog();

    ASSERT_TRUE(client->send(QivIpc::TERMINATE_SERVICE));
    ASSERT_EQ(service.process.waitExit(10s), 0) << service.log();
}

// The soft and hard values of a limit of a running process, as its limits
// file names the limit ("Max open files"); a process of another user too.
std::pair<std::string, std::string> limitsOf(pid_t pid, const std::string& name) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind(name, 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

std::pair<std::string, std::string> descriptorLimits(pid_t pid) { return limitsOf(pid, "Max open files"); }

// Sixty-four client programs of one desktop user (not the service's) at once,
// each holding its connection: every one is served. The service starts with
// a small soft descriptor limit, as a session may hand it down, and raises it.
TEST(ServiceInterProcess, SixtyFourClientProgramsOfAnotherUserAreAllServed) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    LinkedService service("", 9);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too small here";
    {
        rlimit small = saved;
        small.rlim_cur = 128;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
        const bool launched = service.process.launch();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(launched);
    }
    ASSERT_TRUE(eventually([&] { return service.log().find("Starts blocking mode") != std::string::npos; }, 20s))
        << service.log();
    const auto [soft, hard] = descriptorLimits(service.process.pid);
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, std::to_string(saved.rlim_max));

    constexpr int kClients = 64;
    int results[2];
    int release[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const QivTest::ClosedAtEnd ends[] = {{results[0]}, {results[1]}, {release[0]}};
    QivTest::OtherUserTasks clients;
    for (int i = 0; i < kClients; ++i) {
        clients.spawn([&] {
            QivIpc::Client client;
            std::string error;
            const bool served = client.connect(service.port, error) && client.monitor(30s);
            const char result = served ? 'y' : 'n';
            if (::write(results[1], &result, 1) != 1) return false;
            char byte;
            (void)::read(release[0], &byte, 1);  // all held at once until the test has counted
            return served;
        });
    }
    // Closed before `clients` waits for their work, also when an assertion ends the test.
    const QivTest::ClosedAtEnd holdUntil{release[1]};
    clients.start();
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
        char result = 0;
        if (::read(results[0], &result, 1) != 1) break;
        served += result == 'y' ? 1 : 0;
    }
    EXPECT_EQ(served, kClients) << service.log();
    EXPECT_EQ(service.log().find("Connection of user 65534 refused"), std::string::npos);

    auto owner = service.connect();
    EXPECT_TRUE(owner->monitor(5s));
    ASSERT_TRUE(owner->send(QivIpc::TERMINATE_SERVICE));
    EXPECT_EQ(service.process.waitExit(20s), 0) << service.log();
}

// Another user opens and closes connections as fast as it can for ten
// seconds: soon after, the owner's request is answered again.
TEST(ServiceInterProcess, TheOwnerIsAnsweredSoonAfterAnotherUsersConnectCloseFlood) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to act as another user";
    LinkedService service("", 9);
    ASSERT_TRUE(service.start()) << service.log();

    const auto [status, output] = QivTest::runAs(
        65534, QIV_CONN_FLOOD_PATH " --port " + std::to_string(service.port) + " --seconds 10");
    const auto floodEnded = std::chrono::steady_clock::now();
    ASSERT_EQ(status, 0) << output;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - floodEnded < 120s) {
        QivIpc::Client owner;
        std::string error;
        answered = owner.connect(service.port, error) && owner.monitor(1s);
    }
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                floodEnded);
    std::printf("flood: %s", output.c_str());
    std::printf("owner answered %lld ms after the flood ended\n", static_cast<long long>(recovery.count()));
    RecordProperty("flood_recovery_ms", static_cast<int>(recovery.count()));
    ASSERT_TRUE(answered) << service.log().substr(0, 4096);
    // The bar: ten seconds, on a loaded machine and a sanitizer build too.
    EXPECT_LT(recovery, 10s);
    EXPECT_EQ(service.process.waitExit(1ms), -1) << "the service ended";

    auto owner = service.connect();
    ASSERT_TRUE(owner->send(QivIpc::TERMINATE_SERVICE));
    EXPECT_EQ(service.process.waitExit(30s), 0);
}

// Descriptors and threads of a running process.
std::pair<std::size_t, std::size_t> descriptorsAndThreads(pid_t pid) {
    std::size_t descriptors = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++descriptors;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t threads = 0;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::stoul(line.substr(8));
    }
    return {descriptors, threads};
}

// Loopback addresses for n units, from 127.0.0.2 on.
std::vector<std::string> unitAddresses(std::size_t n) {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < n; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
    return addresses;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : between) + word;
    return text;
}

// The number of ports in the tool's "ports: ..." line; -1 without one.
int portsListed(const std::string& output) {
    std::smatch found;
    if (!std::regex_search(output, found, std::regex("ports:([ 0-9]*)\n"))) return -1;
    std::istringstream words(found[1].str());
    int n = 0;
    for (std::string word; words >> word;) ++n;
    return n;
}

// The service run by a user of its own, not root, under limits, with
// simulated units.
class LimitedService {
public:
    LimitedService(uint32_t uid, std::size_t unitCount, std::vector<std::string> limits)
        : uid(uid), limits(std::move(limits)) {
        units = QivTest::startSimUnits(unitAddresses(unitCount), unitPort, error);
        if (units) service = std::make_unique<LinkedService>(joined(unitAddresses(unitCount), ","), unitPort);
    }

    // Up, with a bridge to every unit for a client.
    bool start(std::size_t unitCount) {
        if (!units) return false;
        if (!QivTest::handOver(service->root.root, uid)) {
            error = "cannot hand the install root over";
            return false;
        }
        if (!service->process.launch("", QivTest::underLimitsAs(uid, limits))) return false;
        if (!eventually([&] { return service->log().find("Starts blocking mode") != std::string::npos; }, 30s)) {
            return false;
        }
        // Root's connection: counted against nobody's share.
        auto probe = service->connect();
        std::optional<std::vector<uint32_t>> ports;
        return eventually([&] { return (ports = probe->requestConnections(2s)) && ports->size() == unitCount; },
                          30s);
    }

    // The owner's requests, through the client tool run as the owner.
    std::pair<int, std::string> ownersRequests() {
        return QivTest::runAs(uid, QIV_IPC_CLIENT_PATH " --wait 30000 --port " + std::to_string(service->port) +
                                       " connections monitor restart-midi");
    }

    uint32_t uid;
    std::vector<std::string> limits;
    uint16_t unitPort = 0;
    std::string error;
    std::unique_ptr<QivTest::SimUnits> units;
    std::unique_ptr<LinkedService> service;
};

// Another user's program that opens connections one after another, each
// asking for its bridges, until one is refused or not answered, and holds
// them all until released.
class GreedyOtherUser {
public:
    explicit GreedyOtherUser(uint16_t port) {
        ok = ::pipe2(report, O_CLOEXEC) == 0 && ::pipe2(hold, O_CLOEXEC) == 0;
        if (!ok) return;
        program.spawn([this, port] {
            // The limit is the whole test's: raised while the connections are held.
            struct Room {
                rlimit saved{};
                Room() {
                    ::getrlimit(RLIMIT_NOFILE, &saved);
                    rlimit all = saved;
                    all.rlim_cur = all.rlim_max;
                    ::setrlimit(RLIMIT_NOFILE, &all);
                }
                ~Room() { ::setrlimit(RLIMIT_NOFILE, &saved); }
            } room;
            std::vector<std::unique_ptr<QivIpc::Client>> held;
            int served[2] = {0, 0};  // connections, bridges
            for (int i = 0; i < kMost; ++i) {
                auto client = std::make_unique<QivIpc::Client>();
                std::string error;
                if (!client->connect(port, error)) break;
                const auto ports = client->requestConnections(5s);
                if (!ports) break;
                ++served[0];
                served[1] += static_cast<int>(ports->size());
                held.push_back(std::move(client));
            }
            if (::write(report[1], served, sizeof served) != static_cast<ssize_t>(sizeof served)) return false;
            char byte;
            (void)::read(hold[0], &byte, 1);
            return true;
        });
        program.start();
    }
    ~GreedyOtherUser() { leave(); }

    // Once it holds all it got.
    bool holds(int& connections, int& bridges) {
        int served[2] = {0, 0};
        const bool got = ok && ::read(report[0], served, sizeof served) == static_cast<ssize_t>(sizeof served);
        connections = served[0];
        bridges = served[1];
        return got;
    }
    int leave() {
        if (hold[1] >= 0) ::close(hold[1]);
        hold[1] = -1;
        const int failed = program.waitAll();
        for (int* fd : {&report[0], &report[1], &hold[0]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return failed;
    }

    static constexpr int kMost = 4000;

private:
    bool ok = false;
    int report[2] = {-1, -1};
    int hold[2] = {-1, -1};
    QivTest::OtherUserTasks program;
};

// Every connection of another user may ask for a bridge to each unit, each a
// descriptor and a thread of the service. Under a descriptor limit that login
// sessions commonly have and with many units, under a small task limit, and
// under a task limit that the owner's other programs mostly use already (a
// desktop session's), that user holding all it is let have still leaves the
// owner served: its requests answered with all its bridges, and taken, then
// and after the other user has left.
TEST(ServiceInterProcess, AnotherUsersConnectionsAndTheirBridgesLeaveTheOwnerServed) {
    if (!QivTest::canRunUnderLimits()) GTEST_SKIP() << "needs root, setpriv and prlimit to run the service as a user";
    struct Case {
        const char* name;
        uint32_t uid;  // the service's
        std::size_t units;
        std::vector<std::string> limits;
        rlim_t otherTasks;  // of the service's user, running before it starts
        rlim_t taskRoom;    // the task limit, above the other tasks; 0: none set
    };
    const std::vector<Case> cases = {
        {"descriptors 1024:4096, 16 units", QivTest::ownUser(0), 16, {"--nofile=1024:4096"}, 0, 0},
        {"tasks 600, 2 units", QivTest::ownUser(1), 2, {}, 0, 600},
        {"tasks 700 above 2000 of other programs, 1 unit", QivTest::ownUser(4), 1, {"--nofile=1024:20000"}, 2000,
         700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QivTest::TaskHog otherPrograms;
        rlim_t otherTasks = 0;
        if (c.otherTasks > 0) {
            std::string error;
            ASSERT_TRUE(otherPrograms.start(c.uid, c.otherTasks, error)) << error;
            // Its own process too; a busy machine may have let it make fewer.
            otherTasks = static_cast<rlim_t>(otherPrograms.made) + 1;
            ASSERT_GE(otherTasks, c.otherTasks * 9 / 10);
        }
        std::vector<std::string> limits = c.limits;
        if (c.taskRoom > 0) {
            const std::string tasks = std::to_string(otherTasks + c.taskRoom);
            limits.push_back("--nproc=" + tasks + ":" + tasks);
        }
        LimitedService limited(c.uid, c.units, limits);
        ASSERT_TRUE(limited.start(c.units)) << limited.error << "\n" << (limited.service ? limited.service->log() : "");
        LinkedService& service = *limited.service;

        GreedyOtherUser other(service.port);
        int connections = 0;
        int bridges = 0;
        ASSERT_TRUE(other.holds(connections, bridges)) << service.log().substr(0, 4096);
        const auto [descriptors, threads] = descriptorsAndThreads(service.process.pid);
        std::printf("%s: the other user holds %d connections with %d bridges; the service has %zu descriptors "
                    "and %zu threads\n",
                    c.name, connections, bridges, descriptors, threads);
        EXPECT_GT(connections, 0);
        EXPECT_LT(connections, GreedyOtherUser::kMost) << "nothing refused the other user";
        // Of the room that the owner's other programs leave under the task
        // limit, a quarter at least is still free.
        const std::string tasks = limitsOf(service.process.pid, "Max processes").first;
        ASSERT_FALSE(tasks.empty());
        if (tasks != "unlimited") {
            const std::size_t room = std::stoul(tasks) - otherTasks;
            EXPECT_GE(room - std::min(room, threads), room / 4) << "task limit " << tasks;
        }

        const std::string expected = " monitor: echoed\nrestart-midi: taken\n";
        for (const char* when : {"while the other user holds its connections", "after it has left"}) {
            SCOPED_TRACE(when);
            if (std::string(when) != "while the other user holds its connections") {
                EXPECT_EQ(other.leave(), 0);
            }
            const auto asked = std::chrono::steady_clock::now();
            const auto [status, output] = limited.ownersRequests();
            std::printf("%s, %s: the owner's requests took %lld ms\n", c.name, when,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - asked)
                                                   .count()));
            EXPECT_EQ(status, 0) << output << service.log().substr(0, 4096);
            EXPECT_EQ(portsListed(output), static_cast<int>(c.units)) << output;
            EXPECT_NE(output.find("monitor: echoed\nrestart-midi: taken\n"), std::string::npos) << output;
        }
        const std::string text = service.log();
        EXPECT_EQ(text.find("Too many open files"), std::string::npos);
        EXPECT_EQ(text.find("Resource temporarily unavailable"), std::string::npos);
        ::kill(service.process.pid, SIGTERM);
        EXPECT_EQ(service.process.waitExit(60s), 0) << text.substr(0, 4096);
    }
}

// When a connection's thread can't be made (the service's user has used up
// its task limit in other programs), that connection is closed and logged
// once, and the port still listens: once the tasks are free again the owner
// is served.
TEST(ServiceInterProcess, AConnectionThatCannotBeStartedLeavesThePortListening) {
    if (!QivTest::canRunUnderLimits()) GTEST_SKIP() << "needs root, setpriv and prlimit to run the service as a user";
    const uint32_t owner = QivTest::ownUser(2);
    constexpr rlim_t kTasks = 400;
    LimitedService limited(owner, 2, {"--nproc=" + std::to_string(kTasks) + ":" + std::to_string(kTasks)});
    ASSERT_TRUE(limited.start(2)) << limited.error << "\n" << (limited.service ? limited.service->log() : "");
    LinkedService& service = *limited.service;
    {
        QivTest::TaskHog hog;
        std::string error;
        ASSERT_TRUE(hog.start(owner, kTasks, error)) << error;
        // Another user's connections: none can be started.
        constexpr int kTries = 5;
        for (int i = 0; i < kTries; ++i) {
            const auto [status, output] = QivTest::runAs(
                QivTest::kOtherUser,
                QIV_IPC_CLIENT_PATH " --wait 3000 --port " + std::to_string(service.port) + " monitor");
            EXPECT_NE(output.find("monitor: no answer"), std::string::npos) << output;
        }
    }
    const auto [status, output] = limited.ownersRequests();
    EXPECT_EQ(status, 0) << output << service.log().substr(0, 4096);
    EXPECT_EQ(portsListed(output), 2) << output;
    EXPECT_NE(output.find("monitor: echoed\nrestart-midi: taken\n"), std::string::npos) << output;
    // One burst of failures, one line.
    EXPECT_EQ(QivTest::occurrences(service.log(), "could not be started and is closed"), 1u) << service.log();
    ::kill(service.process.pid, SIGTERM);
    EXPECT_EQ(service.process.waitExit(60s), 0) << service.log().substr(0, 4096);
}

}  // namespace
