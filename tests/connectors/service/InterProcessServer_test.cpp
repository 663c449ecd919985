#include "connectors/service/InterProcessServer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <random>

#include "../../../tools/ipc_client/IpcClient.h"
#include "IQiv/IApplicationHook.h"
#include "connectors/Boost/ASIOBoost.h"
#include "LinkTestSupport.h"
#include "connectors/service/InterProcessHelper.h"
#include "core/LoggerQiv.h"
#include "proxy/messages/ZorvTypes.h"
#include "support/ClosingPeer.h"
#include "support/RunAs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Qiv::InterProcessServer;
using QivTest::waitUntil;

class CountingHook : public Qiv::IApplicationHook {
public:
    void terminate() override { ++calls; }
    std::atomic<int> calls{0};
};

Bytes deviceFrame(uint8_t type, uint32_t receiver, uint32_t sender, const Bytes& body) {
    Bytes out{2, type, static_cast<uint8_t>(body.size()), 0};
    QivIpc::put32(out, receiver);
    QivIpc::put32(out, sender);
    out.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Frames queued on the proxy so far, as bytes.
std::vector<Bytes> queuedOn(QivTest::TestProxy& proxy) {
    std::vector<Bytes> frames;
    for (auto& bean : proxy.drain()) frames.emplace_back(bean.data.get(), bean.data.get() + bean.size);
    return frames;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(linktest::queues());
        linktest::setUserKey("network/service-port", std::to_string(linktest::freeTcpPort()));
    }
    void TearDown() override {
        for (auto* s : {&server, &spare}) {
            if (*s) (*s)->stopTCPServer();
            s->reset();
        }
        linktest::dropUserKey("network/service-port");
        std::error_code ignored;
        fs::remove_all(linktest::queues(), ignored);
    }

    void start(Qiv::IConnectionManager* with = nullptr, uint32_t first = InterProcessServer::kFirstBridgePort,
               uint32_t end = InterProcessServer::kBridgePortEnd) {
        server = std::make_unique<InterProcessServer>(with ? with : &manager, &hook, first, end);
    }

    std::unique_ptr<QivIpc::Client> connect() {
        auto client = std::make_unique<QivIpc::Client>();
        std::string error;
        EXPECT_TRUE(client->connect(server->getPort(), error)) << error;
        return client;
    }

    QivTest::ScratchRoot& root = QivTest::ScratchRoot::get();
    linktest::IoRunner io;
    linktest::ScriptedManager manager;
    CountingHook hook;
    std::unique_ptr<InterProcessServer> server;
    std::unique_ptr<InterProcessServer> spare;
};

TEST_F(Server, ConnectionsRequestGivesOneBridgePerControllerInIdOrder) {
    start();
    const fs::path portFile = linktest::queues() / "zorv_service_file.dat";
    std::ifstream file(portFile);
    std::string written;
    std::getline(file, written);
    EXPECT_EQ(written, std::to_string(server->getPort()));

    auto a = connect();
    auto none = a->requestConnections(2s);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    manager.setControllers({4097, 4096});
    server->notifyUpdate();
    auto ports = a->requestConnections(2s);
    ASSERT_TRUE(ports.has_value());
    ASSERT_EQ(ports->size(), 2u);
    QivTest::LogMark mark;
    EXPECT_EQ(a->requestConnections(2s), ports);
    EXPECT_TRUE(mark.contains(", and Inter Process Client: 0, already exist"));

    // The first port is the bridge to the lower id.
    QivIpc::BridgeSocket udp;
    std::string error;
    ASSERT_TRUE(udp.open(error)) << error;
    const Bytes change = deviceFrame(1, 4096, 0x2001, {1, 5, 7});
    ASSERT_TRUE(udp.sendTo((*ports)[0], change));
    std::vector<Bytes> seen;
    ASSERT_TRUE(waitUntil([&] { return !(seen = queuedOn(*manager.proxy(4096))).empty(); }, 2s));
    EXPECT_EQ(seen[0], change);
    EXPECT_TRUE(queuedOn(*manager.proxy(4097)).empty());

    // A second client gets bridges of its own.
    auto b = connect();
    auto other = b->requestConnections(2s);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(other->size(), 2u);
    for (uint32_t port : *other) {
        EXPECT_EQ(std::count(ports->begin(), ports->end(), port), 0) << port;
    }
    EXPECT_EQ(manager.proxy(4096)->mediatorList().size(), 2u);

    server->stopTCPServer();
    EXPECT_FALSE(fs::exists(portFile));
}

TEST_F(Server, HeadersAndPayloadsAreReadWholeHoweverTheyArrive) {
    start();
    auto client = connect();
    const Bytes monitor = QivIpc::header(QivIpc::MONITOR);
    for (std::size_t split : {7u, 1u, 19u}) {
        ASSERT_TRUE(client->sendRaw(monitor.data(), split));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(client->sendRaw(monitor.data() + split, monitor.size() - split));
        auto echo = client->read(2s);
        ASSERT_TRUE(echo.has_value()) << "split after " << split;
        EXPECT_EQ(echo->type, QivIpc::MONITOR);
    }

    // A payload (which the service does not read) is skipped whole, even
    // when it comes late; then a wrong version and an unknown type. None of
    // them is answered, and the stream stays in step.
    Bytes withPayload = QivIpc::header(QivIpc::MONITOR, 8);
    ASSERT_TRUE(client->sendRaw(withPayload));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client->sendRaw(QivIpc::header(QivIpc::MONITOR).data(), 8));  // eight payload bytes
    ASSERT_TRUE(client->sendRaw(QivIpc::header(QivIpc::MONITOR, 0, 2)));
    ASSERT_TRUE(client->sendRaw(QivIpc::header(3)));
    ASSERT_TRUE(client->sendRaw(QivIpc::header(14)));
    ASSERT_TRUE(client->send(QivIpc::MONITOR));
    auto echo = client->read(2s);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->type, QivIpc::MONITOR);
    EXPECT_FALSE(client->read(300ms).has_value());
}

TEST_F(Server, OversizedOrRandomInputClosesOnlyThatConnection) {
    start();
    auto steady = connect();
    ASSERT_TRUE(steady->monitor(2s));

    QivTest::LogMark mark;
    auto huge = connect();
    ASSERT_TRUE(huge->sendRaw(QivIpc::header(QivIpc::MONITOR, 0xFFFFFFFFu)));
    EXPECT_TRUE(huge->closedWithin(3s));
    EXPECT_TRUE(mark.contains("announced a payload of 4294967295 bytes (at most 65536 are accepted)"));

    auto noise = connect();
    std::mt19937 random(17);
    Bytes bytes(1 << 20);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    noise->sendRaw(bytes);  // may fail part-way once the service has closed
    EXPECT_TRUE(noise->closedWithin(3s));

    EXPECT_TRUE(steady->monitor(2s));
    auto later = connect();
    EXPECT_TRUE(later->monitor(2s));
}

// After an oversized announcement the connection reads nothing more: a
// terminate request queued behind it is not carried out, and the headers
// after it are not logged one by one.
TEST_F(Server, NothingQueuedBehindAnOversizedAnnouncementIsRead) {
    start();
    QivTest::LogMark mark;
    auto bad = connect();
    Bytes stream = QivIpc::header(QivIpc::MONITOR, 0xFFFFFFFFu);
    const Bytes terminate = QivIpc::header(QivIpc::TERMINATE_SERVICE);
    stream.insert(stream.end(), terminate.begin(), terminate.end());
    for (int i = 0; i < 500; ++i) {
        const Bytes more = QivIpc::header(QivIpc::MONITOR, 0xFFFFFFFFu);
        stream.insert(stream.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(bad->sendRaw(stream));
    EXPECT_TRUE(bad->closedWithin(3s));
    ASSERT_TRUE(mark.eventually("TCP connection : 0 receive context will terminate.", 5s));
    EXPECT_EQ(mark.count("announced a payload of"), 1u);
    EXPECT_EQ(hook.calls, 0);
}

// A client that never reads its messages must not hold up the monitor
// thread's alarms: it is dropped once a send has waited its time limit, the
// other clients keep getting theirs, and the server still stops.
TEST_F(Server, AClientThatNeverReadsHoldsUpNeitherAlarmsNorTheStop) {
    start();
    // Connected first, so that every alarm meets it before the reader.
    int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = QivIpc::loopback(server->getPort());
    ASSERT_EQ(::connect(stuck, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    auto reader = connect();
    ASSERT_TRUE(reader->monitor(2s));  // the stuck one is listed by now

    QivTest::LogMark mark;
    // Some hundred thousand alarms fill the stuck client's socket: no line for each.
    Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::WARNING_LEVEL);
    std::atomic<bool> raising{true};
    std::atomic<bool> lastRaised{false};
    std::thread monitor([&] {
        bool state = false;
        while (raising) server->updateAlarmState(1, state = !state);
        server->updateAlarmState(7, true);
        lastRaised = true;
    });
    std::atomic<bool> lastSeen{false};
    std::thread drain([&] {
        while (auto alarm = reader->nextAlarm(30s)) {
            if (alarm->first == 7) {
                lastSeen = true;
                return;
            }
        }
    });
    const bool dropped = mark.eventually("can't take what is sent to it", 60s);
    const int stuckId = 0;
    // Without the drop the monitor is stuck in a send: the reset frees it.
    if (!dropped) {
        ::close(stuck);
        stuck = -1;
    }
    raising = false;
    EXPECT_TRUE(waitUntil([&] { return lastRaised.load(); }, 10s));
    monitor.join();
    drain.join();
    Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
    ASSERT_TRUE(dropped) << "a client that never reads held up the alarms";
    EXPECT_TRUE(lastSeen);
    EXPECT_EQ(mark.count("can't take what is sent to it"), 1u);
    EXPECT_TRUE(mark.eventually("TCP connection : " + std::to_string(stuckId) + " receive context will terminate."));
    server->stopTCPServer();
    if (stuck >= 0) ::close(stuck);
}

TEST_F(Server, SoftwareIncompatibilityFlagFollowsTheVersionReport) {
    start();
    auto client = connect();
    EXPECT_EQ(client->swIncompatibility(2s), std::optional<bool>(false));
    manager.setMismatch(2);
    EXPECT_EQ(client->swIncompatibility(2s), std::optional<bool>(true));

    // Without a connection manager: no units, and no answer to the query.
    server->stopTCPServer();
    server.reset();
    server = std::make_unique<InterProcessServer>(nullptr, nullptr);
    auto alone = connect();
    EXPECT_FALSE(alone->swIncompatibility(300ms).has_value());
    auto ports = alone->requestConnections(2s);
    ASSERT_TRUE(ports.has_value());
    EXPECT_TRUE(ports->empty());
}

TEST_F(Server, AlarmsReachEveryClient) {
    start();
    manager.setControllers({4096});
    auto asked = connect();
    ASSERT_TRUE(asked->requestConnections(2s).has_value());
    auto quiet = connect();
    // It never asks for bridges. Once answered, it is listed: the alarm
    // right after reaches it.
    ASSERT_TRUE(quiet->monitor(2s));

    server->updateAlarmState(1, true);
    server->updateAlarmState(1, false);
    for (auto* client : {asked.get(), quiet.get()}) {
        EXPECT_EQ(client->nextAlarm(2s), std::make_optional(std::make_pair(1u, true)));
        EXPECT_EQ(client->nextAlarm(2s), std::make_optional(std::make_pair(1u, false)));
    }
}

TEST_F(Server, TerminateAndEngineRestartOnlyFromTheServiceUser) {
    start();
    if (QivTest::canRunAsOtherUser()) {
        QivTest::LogMark mark;
        const auto [status, output] = QivTest::runAs(
            65534, QIV_IPC_CLIENT_PATH " --port " + std::to_string(server->getPort()) + " terminate restart-midi monitor");
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("terminate: refused"), std::string::npos) << output;
        EXPECT_NE(output.find("restart-midi: refused"), std::string::npos) << output;
        EXPECT_NE(output.find("monitor: echoed"), std::string::npos) << output;
        EXPECT_EQ(hook.calls, 0);
        EXPECT_TRUE(mark.contains("Terminate has been requested by external process."));
        EXPECT_TRUE(mark.contains("MIDI reboot has been requested by external process."));
        EXPECT_EQ(mark.count("peer user 65534 is not the service's user 0."), 2u) << mark.text();
        EXPECT_TRUE(mark.contains("Terminate request from connection: 0 ignored."));
        EXPECT_TRUE(mark.contains("MIDI reboot request from connection: 0 ignored."));
        EXPECT_FALSE(mark.contains("App hook available"));
    }

    QivTest::LogMark mark;
    auto own = connect();
    ASSERT_TRUE(own->send(QivIpc::TERMINATE_SERVICE));
    ASSERT_TRUE(own->send(QivIpc::RESTART_MIDI_ENGINE));
    ASSERT_TRUE(own->monitor(2s));
    EXPECT_EQ(hook.calls, 1);
    EXPECT_TRUE(mark.contains("App hook available, let's execute..."));
    EXPECT_TRUE(mark.contains("MIDI engine isn't running, nothing to restart."));

    // Each taken request is answered with its own type, ahead of the echo
    // of the heartbeat behind it; a restart of an engine that isn't running
    // is not carried out, so it is not answered as taken.
    using Outcome = QivIpc::Client::Outcome;
    EXPECT_EQ(own->request(QivIpc::RESTART_MIDI_ENGINE, 10s), Outcome::refused);
    EXPECT_EQ(own->request(QivIpc::TERMINATE_SERVICE, 10s), Outcome::taken);
    // Answered before it is carried out.
    EXPECT_TRUE(waitUntil([&] { return hook.calls == 2; }, 10s)) << hook.calls;
    EXPECT_TRUE(own->monitor(10s));
}

// A peer that closes at once leaves an orphaned socket behind, which the
// kernel lists as root's: the user must be the one seen while it was there.
TEST_F(Server, AnotherUsersRequestsStayRefusedWhenItClosesAtOnce) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    start();
    QivTest::LogMark mark;
    ASSERT_TRUE(QivTest::sendAndCloseAsOtherUser(
        server->getPort(),
        QivTest::requestsBehindPayloads({QivIpc::TERMINATE_SERVICE, QivIpc::RESTART_MIDI_ENGINE})));
    ASSERT_TRUE(waitUntil([&] { return mark.contains("MIDI reboot request from connection: 0 ignored.") ||
                                       mark.contains("MIDI engine isn't running"); },
                          5s))
        << mark.text();
    EXPECT_EQ(hook.calls, 0);
    EXPECT_FALSE(mark.contains("App hook available"));
    EXPECT_TRUE(mark.contains("Terminate request from connection: 0 ignored.")) << mark.text();
    EXPECT_TRUE(mark.contains("MIDI reboot request from connection: 0 ignored.")) << mark.text();
}

// A peer that connects, sends and closes before its connection is taken can't
// be told from another user: its requests stay refused, and the log says why
// rather than blaming the peer's user.
TEST_F(Server, APeerGoneBeforeItsConnectionIsTakenIsRefusedWithTheReason) {
    start();
    // The shared I/O thread, which takes connections, is held meanwhile.
    std::promise<void> held;
    std::promise<void> resume;
    boost::asio::post(Qiv::ASIOBoost::getService(), [&] {
        held.set_value();
        resume.get_future().wait();
    });
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    QivTest::LogMark mark;
    {
        QivIpc::Client client;
        std::string error;
        ASSERT_TRUE(client.connect(server->getPort(), error)) << error;
        ASSERT_TRUE(client.send(QivIpc::TERMINATE_SERVICE));
        ASSERT_TRUE(client.send(QivIpc::RESTART_MIDI_ENGINE));
        client.close();
    }
    resume.set_value();
    ASSERT_TRUE(waitUntil([&] { return mark.contains("MIDI reboot request from connection: 0 ignored."); }, 10s))
        << mark.text();
    EXPECT_EQ(hook.calls, 0);
    EXPECT_EQ(mark.count("Connection: 0, the user of the peer could not be identified: it closed before its "
                         "connection was taken."),
              2u)
        << mark.text();
    EXPECT_FALSE(mark.contains("is not the service's user")) << mark.text();

    // A client that stays until it is answered is served.
    auto own = connect();
    ASSERT_TRUE(own->send(QivIpc::TERMINATE_SERVICE));
    ASSERT_TRUE(own->monitor(2s));
    EXPECT_EQ(hook.calls, 1);
}

// Bridge ports can be read off the system's socket list: another user who
// writes to every bridge before the client's first frame takes none of them.
TEST_F(Server, AnotherUsersDatagramsTakeNoBridgeFromItsClient) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    start();
    manager.setControllers({4096, 4097});
    server->notifyUpdate();
    auto client = connect();
    const auto ports = client->requestConnections(2s);
    ASSERT_TRUE(ports.has_value());
    ASSERT_EQ(ports->size(), 2u);

    QivTest::LogMark mark;
    {
        QivTest::OtherUserTasks other;
        other.spawn([&] {
            QivIpc::BridgeSocket socket;
            std::string error;
            if (!socket.open(error)) return false;
            bool sent = true;
            for (uint32_t port : *ports) {
                sent = socket.sendTo(port, {}) && sent;
                sent = socket.sendTo(port, deviceFrame(ZORV_MSG_PAIR, 4096, 0x3001, {60, 1, 0, 5, 0})) && sent;
            }
            return sent;
        });
        other.start();
        ASSERT_EQ(other.waitAll(), 0);
    }
    for (uint32_t port : *ports) {
        ASSERT_TRUE(mark.eventually("Bridge " + std::to_string(port) + ": datagram from 127.0.0.1:")) << mark.text();
    }
    EXPECT_TRUE(queuedOn(*manager.proxy(4096)).empty());
    EXPECT_TRUE(queuedOn(*manager.proxy(4097)).empty());

    // The client's frames reach the units, and the units' frames reach it.
    QivIpc::BridgeSocket udp;
    std::string error;
    ASSERT_TRUE(udp.open(error)) << error;
    const uint32_t controllers[] = {4096, 4097};
    for (std::size_t i = 0; i < ports->size(); ++i) {
        const Bytes own = deviceFrame(1, controllers[i], 0x2001, {1, 5, 7});
        ASSERT_TRUE(udp.sendTo((*ports)[i], own));
        std::vector<Bytes> seen;
        ASSERT_TRUE(waitUntil([&] { return !(seen = queuedOn(*manager.proxy(controllers[i]))).empty(); }, 2s));
        EXPECT_EQ(seen, std::vector<Bytes>{own});
        Bytes unitFrame = deviceFrame(10, 0x2001, controllers[i], {});
        manager.proxy(controllers[i])
            ->receiveRaw(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size()));
        auto back = udp.receive(2s);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->first, unitFrame);
        EXPECT_EQ(back->second, (*ports)[i]);
    }
}

TEST_F(Server, AGoneClientLosesItsBridgesAndItsPortsAreFreeAgain) {
    // Bridge ports of its own, so that the lowest free one is known.
    const uint16_t first = linktest::freeUdpRun(3);
    ASSERT_NE(first, 0);
    start(nullptr, first, first + 3u);
    manager.setControllers({4096});
    server->notifyUpdate();
    auto leaving = connect();
    auto ports = leaving->requestConnections(2s);
    ASSERT_TRUE(ports.has_value());
    ASSERT_EQ(*ports, std::vector<uint32_t>{first});

    QivIpc::BridgeSocket udp;
    std::string error;
    ASSERT_TRUE(udp.open(error)) << error;
    ASSERT_TRUE(udp.sendTo((*ports)[0], deviceFrame(ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 250, 0})));
    auto proxy = manager.proxy(4096);
    ASSERT_TRUE(waitUntil([&] { return !queuedOn(*proxy).empty(); }, 2s));

    leaving->close();
    std::vector<Bytes> gone;
    ASSERT_TRUE(waitUntil([&] { return !(gone = queuedOn(*proxy)).empty(); }, 3s));
    std::this_thread::sleep_for(200ms);
    for (auto& more : queuedOn(*proxy)) gone.push_back(more);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0][1], ZORV_MSG_CLIENT_DISCONNECT);
    EXPECT_EQ(QivIpc::get32(gone[0].data() + 8), 0x2001u);
    EXPECT_TRUE(proxy->mediatorList().empty());
    EXPECT_TRUE(server->getCurrentIDs(0).empty());

    // The next client gets the same port back.
    auto next = connect();
    EXPECT_EQ(next->requestConnections(2s), ports);
}

// A topology change that comes between a client's disconnect and the next
// monitor pass makes no bridge for the gone client, and a bridge left to a
// client without a live connection goes at the next pass.
TEST_F(Server, NoBridgeIsMadeOrKeptForAGoneClient) {
    start();
    manager.setControllers({4096});
    server->notifyUpdate();
    auto gone = connect();
    auto stay = connect();
    ASSERT_EQ(gone->requestConnections(2s).value_or(std::vector<uint32_t>{}).size(), 1u);
    ASSERT_EQ(stay->requestConnections(2s).value_or(std::vector<uint32_t>{}).size(), 1u);
    auto proxy = manager.proxy(4096);
    ASSERT_EQ(proxy->mediatorList().size(), 2u);

    gone->close();
    // Its disconnect has been handled: its bridge is gone.
    ASSERT_TRUE(waitUntil([&] { return proxy->mediatorList().size() == 1; }, 3s));
    manager.setControllers({4096, 4097});
    server->notifyUpdate();
    EXPECT_TRUE(server->getCurrentIDs(0).empty());
    EXPECT_EQ(server->getCurrentIDs(1).size(), 2u);
    EXPECT_EQ(manager.proxy(4097)->mediatorList().size(), 1u);

    ASSERT_TRUE(server->createConnectionForId(0, 4097));
    ASSERT_EQ(server->getCurrentIDs(0).size(), 1u);
    server->run();
    EXPECT_TRUE(server->getCurrentIDs(0).empty());
    EXPECT_EQ(server->getCurrentIDs(1).size(), 2u);
    EXPECT_EQ(manager.proxy(4097)->mediatorList().size(), 1u);
}

TEST_F(Server, ControllersThatGoLoseTheirBridges) {
    start();
    manager.setControllers({4096, 4097});
    server->notifyUpdate();
    auto client = connect();
    ASSERT_EQ(client->requestConnections(2s).value_or(std::vector<uint32_t>{}).size(), 2u);

    QivTest::LogMark mark;
    manager.setControllers({4097});
    server->notifyUpdate();
    EXPECT_TRUE(mark.contains("Controller ID: 4096, no longer available, all connections will be terminated."));
    EXPECT_TRUE(manager.proxy(4096)->mediatorList().empty());
    EXPECT_EQ(server->getCurrentIDs(0).size(), 1u);

    // An invalid bridge goes at the next pass, and is made again for every client.
    manager.proxy(4097)->close();
    server->run();
    EXPECT_TRUE(mark.contains("Connection to client: 0, and remote: 4097 NOT VALID!"));
    EXPECT_TRUE(mark.contains("Connections for controller: 4097, will be created"));
}

TEST_F(Server, BridgePortsSkipBusyOnesAndAControllerWithoutOneIsLeftOut) {
    // Two ports in a row that nobody holds; the first then taken by "another program".
    const uint16_t first = linktest::freeUdpRun(2);
    ASSERT_NE(first, 0);
    linktest::Holder taken(SOCK_DGRAM, first);
    ASSERT_TRUE(taken.bound);
    start(nullptr, first, first + 2u);
    manager.setControllers({4096, 4097});
    server->notifyUpdate();

    QivTest::LogMark mark;
    auto client = connect();
    auto ports = client->requestConnections(2s);
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(*ports, std::vector<uint32_t>{first + 1u});
    EXPECT_TRUE(mark.contains("Error while createing connection: no free bridge port left"));

    // A controller with no connection is left out too.
    manager.setControllers({4096, 4098});
    manager.dropConnection(4098);
    server->notifyUpdate();
    EXPECT_TRUE(mark.contains("Trying to add queues for element which doesn't have connetion to!"));
    EXPECT_EQ(client->requestConnections(2s), ports);
}

}  // namespace
