#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "SupervisorRun.h"
#include "support/ClosingPeer.h"
#include "support/LogFiles.h"
#include "support/RunAs.h"
#include "support/ServiceSupport.h"
#include "support/TaskHog.h"
#include "supervisor/QivSupervisor.h"

namespace {

using namespace std::chrono_literals;
using QivTest::SupervisorRun;
using QivTest::waitUntil;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The supervisor's link to the stand-in is up: the stand-in has taken its
// `links`-th connection, and the monitor tick that opened it has ended (the
// next one began).
void waitForLinkToStandIn(SupervisorRun& run, std::size_t links) {
    ASSERT_TRUE(waitUntil(
        [&] { return QivTest::occurrences(run.root.read("logs/standin.log"), "connection taken") >= links; }, 30s))
        << run.root.read("logs/standin.log");
    const std::size_t pings = QivTest::occurrences(run.log(), "PING...");
    ASSERT_TRUE(waitUntil([&] { return QivTest::occurrences(run.log(), "PING...") > pings; }, 30s)) << run.log();
}

// The real service with a simulated unit: started by the supervisor,
// restarted on request, stopped with the supervisor.
TEST(Supervisor, StartsAndRestartsTheServiceWhichConnectsTheUnitEachTime) {
    uint16_t unitPort = 0;
    std::string error;
    auto units = QivTest::startSimUnits({"127.0.0.2"}, unitPort, error);
    ASSERT_NE(units, nullptr) << error;
    SupervisorRun run(QIV_SA_PROCESS_PATH, "\t\t<endpoint>127.0.0.2</endpoint>\n\t\t<port>" +
                                               std::to_string(unitPort) +
                                               "</port>\n\t\t<udp-discovery-status>0</udp-discovery-status>\n");
    ASSERT_TRUE(run.launch()) << run.log();
    // Found from the configured service port + 1 (which was free).
    EXPECT_EQ(run.supervisorPort(), run.servicePort + 1);

    // One client for every look, made anew once the service it reached has
    // gone: a client per look would leave the service dozens of connections
    // to close when it stops.
    std::unique_ptr<QivIpc::Client> looker;
    auto unitConnected = [&] {
        if (!looker) {
            looker = std::make_unique<QivIpc::Client>();
            std::string ignored;
            if (!looker->connect(run.servicePort, ignored)) {
                looker.reset();
                return false;
            }
        }
        auto ports = looker->requestConnections(2s);
        if (!ports) looker.reset();
        return ports && ports->size() == 1;
    };
    const std::string serviceLog = "logs/qiv_runtime_service_0.log";
    ASSERT_TRUE(waitUntil(unitConnected, 60s)) << run.log();
    const int first = run.service();
    ASSERT_GT(first, 0);
    // Up, not still starting: a request in the middle of its start-up is
    // honoured only once the start-up is over, which a loaded machine can
    // stretch past the grace.
    ASSERT_TRUE(waitUntil([&] { return run.root.read(serviceLog).find("Starts blocking mode") != std::string::npos; },
                          60s))
        << run.root.read(serviceLog);

    auto control = run.connect();
    ASSERT_TRUE(control->send(QivIpc::RESTART_SERVICE));
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0 && run.service() != first; }, 60s)) << run.log();
    // Reaped, not left behind as a zombie (a loaded machine may show it
    // exiting for a moment).
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(first) == '\0'; }, 30s))
        << "state " << QivTest::processState(first) << "\n" << run.log();
    looker.reset();
    ASSERT_TRUE(waitUntil(unitConnected, 60s)) << run.log();
    // The service honoured the terminate message: no kill was needed.
    EXPECT_NE(run.log().find("Service process has been terminated."), std::string::npos) << run.log();

    const int second = run.service();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);
    EXPECT_TRUE(QivTest::hasEnded(second));
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(second) == '\0'; }, 30s));
    EXPECT_FALSE(run.portFileExists());
}

// A stand-in that hears the terminate message and ignores it: killed after
// the 4000 ms grace of a shutdown request, after 300 ms when the supervisor
// itself stops; nothing is left behind.
TEST(Supervisor, AServiceThatIgnoresTerminateIsKilledAfterTheGrace) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch({"QIV_STANDIN_SERVICE_PORT=" + std::to_string(run.servicePort)})) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int first = run.service();
    // The link to the stand-in is up (a monitor tick opens it).
    ASSERT_NO_FATAL_FAILURE(waitForLinkToStandIn(run, 1));

    auto control = run.connect();
    const auto asked = Clock::now();
    ASSERT_TRUE(control->send(QivIpc::SHUTDOWN_SERVICE));
    ASSERT_TRUE(waitUntil([&] { return QivTest::processState(first) == '\0'; }, 8s));
    const long shutdownMs = msSince(asked);
    EXPECT_GE(shutdownMs, 3950);
    EXPECT_LT(shutdownMs, 5500);
    EXPECT_NE(run.root.read("logs/standin.log").find("message 7 ignored"), std::string::npos);
    EXPECT_NE(run.log().find("Zorv Service process is still running..."), std::string::npos);
    EXPECT_TRUE(run.children().empty());

    ASSERT_TRUE(control->send(QivIpc::START_SERVICE));
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int second = run.service();
    ASSERT_NO_FATAL_FAILURE(waitForLinkToStandIn(run, 2));  // the link to the new one is up again

    const auto signalled = Clock::now();
    ::kill(run.pid, SIGINT);
    ASSERT_TRUE(waitUntil([&] { return QivTest::processState(second) == '\0'; }, 30s));
    const long ownStopMs = msSince(signalled);
    EXPECT_GE(ownStopMs, 300);
    EXPECT_LT(ownStopMs, 1500);
    EXPECT_EQ(run.waitExit(10s), 0);
    EXPECT_FALSE(run.portFileExists());
    const std::string log = run.log();
    EXPECT_NE(log.find("Signal caught: 2"), std::string::npos);
    EXPECT_EQ(QivTest::occurrences(run.root.read("logs/standin.log"), "message 7 ignored"), 2u);
}

// A service that dies is reported at every tick and not restarted.
TEST(Supervisor, ADeadServiceIsLoggedAndNotRestarted) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch({"QIV_STANDIN_EXIT_AFTER_MS=100", "QIV_STANDIN_EXIT_CODE=3"})) << run.log();
    ASSERT_TRUE(waitUntil(
        [&] { return QivTest::occurrences(run.log(), "Process is not alive anymore!") >= 3; }, 60s))
        << run.log();
    const std::string log = run.log();
    EXPECT_NE(log.find("Process terminated with error code: 3"), std::string::npos);
    EXPECT_EQ(QivTest::occurrences(run.root.read("logs/standin.log"), "started"), 1u);
    EXPECT_FALSE(run.hasZombie());  // the poll reaped it
    EXPECT_EQ(run.service(), 0);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);
}

// Another user's requests change nothing; a broken header ends only its
// own connection; clients that come and go leave nothing behind; the
// owner's start request replaces a running service at once.
TEST(Supervisor, GuardsItsEndpoint) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int service = run.service();
    auto watcher = run.connect();

    if (QivTest::canRunAsOtherUser()) {
        for (const char* request : {"shutdown-service", "start-service", "restart-service", "terminate-control"}) {
            const auto [status, output] = QivTest::runAs(
                65534, std::string(QIV_IPC_CLIENT_PATH) + " --port " + std::to_string(run.supervisorPort()) + " " +
                           request + " sleep 100");
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(output.rfind(std::string(request) + ": refused", 0), 0u) << output;
        }
        EXPECT_TRUE(waitUntil(
            [&] { return QivTest::occurrences(run.log(), "ignored, peer user 65534 is not the supervisor's user") == 4; },
            30s))
            << run.log();
        for (int type = 8; type <= 11; ++type) {
            EXPECT_NE(run.log().find("Request of type " + std::to_string(type) + " from connection"),
                      std::string::npos);
        }
        EXPECT_EQ(run.service(), service);
        EXPECT_FALSE(watcher->read(300ms).has_value());  // no broadcast either
    } else {
        ADD_FAILURE() << "cannot run a client as another user here";
    }

    auto bad = run.connect();
    ASSERT_TRUE(bad->sendRaw(QivIpc::header(QivIpc::START_SERVICE, 0xFFFFFFFFu)));
    EXPECT_TRUE(bad->closedWithin(30s));
    ASSERT_TRUE(watcher->send(QivIpc::TERMINATE_CONTROL));
    auto echoed = watcher->read(30s);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->type, static_cast<uint32_t>(QivIpc::TERMINATE_CONTROL));
    EXPECT_EQ(run.service(), service);

    const std::string self = "/proc/" + std::to_string(run.pid);
    auto counts = [&] { return std::make_pair(QivTest::entries(self + "/task"), QivTest::entries(self + "/fd")); };
    // A whole monitor tick from now: two new ticks, the second begun after
    // one that started late ended.
    auto wholeTick = [&] {
        const std::size_t pings = QivTest::occurrences(run.log(), "PING...");
        return waitUntil([&] { return QivTest::occurrences(run.log(), "PING...") >= pings + 2; }, 30s);
    };
    bad.reset();
    // The baseline once the counts hold still over a whole tick, which drops
    // every connection whose peer had gone before it: the earlier clients'
    // connections may still be closing (a loaded machine is slow to see
    // their ends), and counting them would hide as many leaked ones.
    auto before = counts();
    for (int ticks = 0;; ++ticks) {
        ASSERT_TRUE(wholeTick()) << run.log();
        const auto now = counts();
        if (now == before) break;
        ASSERT_LT(ticks, 60) << "threads and descriptors never held still";
        before = now;
    }
    for (int i = 0; i < 200; ++i) {
        QivIpc::Client client;
        std::string error;
        ASSERT_TRUE(client.connect(run.supervisorPort(), error)) << error;
        if (i % 2 == 0) client.send(QivIpc::MONITOR);
    }
    // Settled at no more than the baseline: something else may still have
    // been closing when it was taken.
    std::pair<std::size_t, std::size_t> after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = counts();
            return after.first <= before.first && after.second <= before.second;
        },
        60s))
        << "threads " << before.first << " -> " << after.first << ", descriptors " << before.second << " -> "
        << after.second;
    ASSERT_TRUE(watcher->send(QivIpc::TERMINATE_CONTROL));
    EXPECT_TRUE(watcher->read(30s).has_value());

    // A start request while the service runs replaces it at once: no
    // terminate message and no grace (a stop with its grace logs
    // stopZorvEngine and, while the service is still there, waits with
    // "still running" every 50 ms), just the kill of the old one.
    ASSERT_TRUE(watcher->send(QivIpc::START_SERVICE));
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0 && run.service() != service; }, 30s));
    EXPECT_TRUE(QivTest::hasEnded(service)) << run.log();
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(service) == '\0'; }, 30s)) << run.log();  // reaped
    const std::string replaced = run.log();
    const auto startAsked = replaced.find("Executing start of the service...");
    ASSERT_NE(startAsked, std::string::npos) << replaced;
    const std::string afterStart = replaced.substr(startAsked);
    std::string missing;
    EXPECT_TRUE(QivTest::inOrder(afterStart,
                                 {"Trying to start ZorvEngine, but it is already started, trying to remove...",
                                  "Trying to start up process: "},
                                 missing))
        << missing << "\n" << afterStart;
    EXPECT_EQ(afterStart.find("stopZorvEngine"), std::string::npos) << afterStart;
    EXPECT_EQ(afterStart.find("Zorv Service process is still running..."), std::string::npos) << afterStart;
    const int replacement = run.service();

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);
    EXPECT_FALSE(run.portFileExists());
    EXPECT_TRUE(QivTest::hasEnded(replacement));
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(replacement) == '\0'; }, 30s));
    EXPECT_TRUE(QivTest::inOrder(run.log(),
                                 {"Signal caught: 15", "Supervisor service requested to quit...Terminating...",
                                  "stopZorvEngine", "Terminating runner DONE.", "stopTCPServer",
                                  "Supervisor service requested to quit...Terminated."},
                                 missing))
        << missing;
}

// The local client tool, one program run per request, against the real
// service's supervisor: each of the owner's requests is reported taken and
// carried out.
TEST(Supervisor, TheOwnersOneShotRequestsAreTakenAndReportedSo) {
    SupervisorRun run(QIV_SA_PROCESS_PATH, "\t\t<udp-discovery-status>0</udp-discovery-status>\n");
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s)) << run.log();
    const std::string tool =
        std::string(QIV_IPC_CLIENT_PATH) + " --wait 30000 --port " + std::to_string(run.supervisorPort()) + " ";
    // Accepted, and so listed, before any of the tool's connections.
    auto watcher = run.connect();

    constexpr std::size_t kRuns = 30;
    for (std::size_t i = 0; i < kRuns; ++i) {
        const auto [status, output] = QivTest::run(tool + "terminate-control");
        EXPECT_EQ(status, 0) << "run " << i << ": " << output;
        EXPECT_EQ(output, "terminate-control: taken\n") << "run " << i;
    }
    for (std::size_t i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(watcher->await(QivIpc::TERMINATE_CONTROL, 30s).has_value()) << "broadcast " << i << "\n"
                                                                                << run.log();
    }
    EXPECT_EQ(QivTest::occurrences(run.log(), "Executing termination of ZorvControl..."), kRuns);

    const int first = run.service();
    auto asked = [&](const std::string& request) {
        const auto [status, output] = QivTest::run(tool + request);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, request + ": taken\n");
    };
    asked("restart-service");
    int second = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            second = run.service();
            return second != 0 && second != first;
        },
        60s))
        << run.log();
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(first) == '\0'; }, 30s)) << run.log();
    asked("shutdown-service");
    EXPECT_TRUE(waitUntil([&] { return QivTest::processState(second) == '\0'; }, 30s)) << run.log();
    EXPECT_EQ(run.service(), 0) << "first " << first << " second " << second << "\n" << run.log();
    asked("start-service");
    EXPECT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s)) << run.log();
    EXPECT_EQ(QivTest::occurrences(run.log(), "Request of type"), 0u) << run.log();

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(30s), 0);
}

// Requests still queued when the supervisor is told to stop are not carried
// out: nothing is started after the signal, and the request in progress
// (waiting out its grace on a stand-in that ignores the terminate message)
// does not hold the exit beyond that grace.
TEST(Supervisor, RequestsQueuedAtTheStopAreNotCarriedOut) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    // Held open until the first request runs: a peer that has closed before
    // it is accepted is an unknown user, whose requests are refused.
    auto control = run.connect();
    QivIpc::Bytes six;
    for (int i = 0; i < 6; ++i) {
        const QivIpc::Bytes restart = QivIpc::header(QivIpc::RESTART_SERVICE);
        six.insert(six.end(), restart.begin(), restart.end());
    }
    ASSERT_TRUE(control->sendRaw(six));
    ASSERT_TRUE(waitUntil([&] { return run.log().find("Executing restart of the service...") != std::string::npos; },
                          30s));
    control.reset();
    const auto signalled = Clock::now();
    ::kill(run.pid, SIGTERM);
    const int status = run.waitExit(std::chrono::milliseconds(Qiv::QivSupervisor::kRequestGraceMs + 2000));
    EXPECT_EQ(status, 0) << "no exit " << msSince(signalled) << " ms after the signal";
    EXPECT_EQ(QivTest::occurrences(run.root.read("logs/standin.log"), "started"), 1u);
    EXPECT_EQ(QivTest::occurrences(run.log(), "Executing restart of the service..."), 1u);
}

// The service ends with its supervisor, also when that is killed. It is
// launched from a thread that lives as long as the supervisor: a client that
// asked for the start and left takes nothing with it.
TEST(Supervisor, TheServiceEndsWhenTheSupervisorIsKilled) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int first = run.service();
    int service = 0;
    {
        auto control = run.connect();
        ASSERT_TRUE(control->send(QivIpc::START_SERVICE));
        ASSERT_TRUE(waitUntil(
            [&] {
                service = run.service();
                return service != 0 && service != first;
            },
            30s));
    }
    // The requesting connection's thread is gone once a tick has dropped the
    // connection and the next tick has begun.
    const std::string dropped = "Connection: 0 Not valid - it will be deleted.";
    ASSERT_TRUE(waitUntil([&] { return run.log().find(dropped) != std::string::npos; }, 30s)) << run.log();
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = run.log();
            return log.find("PING...", log.find(dropped)) != std::string::npos;
        },
        30s));
    const char alive = QivTest::processState(service);
    EXPECT_TRUE(alive != '\0' && alive != 'Z') << "the service ended with the requesting client's thread";

    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
    const auto killed = Clock::now();
    const bool ended = waitUntil([&] { return QivTest::hasEnded(service); }, 5s);
    if (!ended) ::kill(service, SIGKILL);
    EXPECT_TRUE(ended) << "the service still runs " << msSince(killed) << " ms after its supervisor was killed";
}

// Requests of another user that closes its end at once are still another
// user's: the service is neither restarted nor stopped.
TEST(Supervisor, AnotherUsersRequestsStayRefusedWhenItClosesAtOnce) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int service = run.service();

    ASSERT_TRUE(QivTest::sendAndCloseAsOtherUser(
        run.supervisorPort(),
        QivTest::requestsBehindPayloads({QivIpc::RESTART_SERVICE, QivIpc::SHUTDOWN_SERVICE})));
    // The shutdown request is the last: refused, or carried out.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string text = run.log();
            return text.find("Request of type 8 from connection") != std::string::npos ||
                   text.find("Executing shutdown of the service...") != std::string::npos;
        },
        20s))
        << run.log();
    const std::string text = run.log();
    // Seen as the other user, or not identified at all when it had closed
    // before its connection was taken: refused either way.
    EXPECT_EQ(QivTest::occurrences(text, "ignored, peer user 65534 is not the supervisor's user") +
                  QivTest::occurrences(text, "ignored, the user of the peer could not be identified: it closed"),
              2u)
        << text;
    EXPECT_EQ(text.find("Executing restart of the service..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Executing shutdown of the service..."), std::string::npos) << text;
    EXPECT_EQ(run.service(), service);

    // The owner is served as before.
    auto owner = run.connect();
    const auto asked = Clock::now();
    ASSERT_TRUE(owner->send(QivIpc::TERMINATE_CONTROL));
    EXPECT_TRUE(owner->await(QivIpc::TERMINATE_CONTROL, 30s).has_value());
    EXPECT_LT(msSince(asked), 3000);

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);
}

// Another user holding many connections to a supervisor with few
// descriptors does not keep the owner from being served.
TEST(Supervisor, AnotherUsersHeldConnectionsDoNotLockTheOwnerOut) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(run.launch()) << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const rlimit few{256, 256};
    ASSERT_EQ(::prlimit(run.pid, RLIMIT_NOFILE, &few, nullptr), 0);

    constexpr int kHeld = 300;
    const uint16_t port = run.supervisorPort();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const QivTest::ClosedAtEnd ends[] = {{ready[0]}, {ready[1]}, {release[0]}};
    QivTest::OtherUserTasks other;
    other.spawn([&] {
        // The limit is the whole test's: raised only where it is too small.
        rlimit room{};
        if (::getrlimit(RLIMIT_NOFILE, &room) == 0 && room.rlim_cur < 1024 && room.rlim_max >= 1024) {
            room.rlim_cur = 1024;
            ::setrlimit(RLIMIT_NOFILE, &room);
        }
        std::vector<int> held;
        bool connected = true;
        for (int i = 0; i < kHeld && connected; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = QivIpc::loopback(port);
            connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            if (fd >= 0) held.push_back(fd);
        }
        const char outcome = connected ? 'c' : 'x';
        const bool told = ::write(ready[1], &outcome, 1) == 1;
        char byte;
        if (connected && told) (void)::read(release[0], &byte, 1);  // held until the test is done
        for (int fd : held) ::close(fd);
        return connected && told;
    });
    // Closed before `other` waits for its work, also when an assertion ends the test.
    struct Release {
        int fd;
        ~Release() { ::close(fd); }
    } holdUntil{release[1]};
    other.start();
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'c') << "the other user could not connect " << kHeld << " times";

    auto owner = run.connect();
    const auto asked = Clock::now();
    ASSERT_TRUE(owner->send(QivIpc::TERMINATE_CONTROL));
    auto echoed = owner->await(QivIpc::TERMINATE_CONTROL, 10s);
    ASSERT_TRUE(echoed.has_value()) << run.log();
    EXPECT_LT(msSince(asked), 3000);
    EXPECT_EQ(run.log().find("Too many open files"), std::string::npos);
    EXPECT_EQ(QivTest::occurrences(run.log(), "Connection of user 65534 refused"), 1u) << run.log();
}

// A request whose peer closed before the supervisor took its connection is
// refused, and the log says so instead of blaming the peer's user. The
// supervisor also raised its descriptor limit at start.
TEST(Supervisor, ARequestOfAPeerGoneBeforeItsConnectionIsTakenIsRefusedWithTheReason) {
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    {
        rlimit small = saved;
        small.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
        const bool launched = run.launch();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(launched) << run.log();
    }
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s));
    const int service = run.service();
    rlimit limit{};
    ASSERT_EQ(::prlimit(run.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, saved.rlim_max);

    // Stopped, the supervisor takes no connection; the kernel still does.
    ASSERT_EQ(::kill(run.pid, SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return QivTest::processState(run.pid) == 'T'; }, 10s));
    {
        QivIpc::Client client;
        std::string error;
        const bool connected = client.connect(run.supervisorPort(), error);
        const bool sent = connected && client.send(QivIpc::SHUTDOWN_SERVICE);
        client.close();
        ::kill(run.pid, SIGCONT);
        ASSERT_TRUE(sent) << error;
    }
    ASSERT_TRUE(waitUntil(
        [&] { return run.log().find("Request of type 8 from connection") != std::string::npos; }, 30s))
        << run.log();
    const std::string text = run.log();
    EXPECT_NE(text.find("ignored, the user of the peer could not be identified: it closed before its connection "
                        "was taken."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is not the supervisor's user"), std::string::npos) << text;
    EXPECT_EQ(text.find("Executing shutdown of the service..."), std::string::npos) << text;
    EXPECT_EQ(run.service(), service);

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);
}

// When a connection's thread can't be made (the supervisor's user has used
// up its task limit in other programs), that connection is closed and logged
// once, and the port still listens: once the tasks are free again the owner
// is served.
TEST(Supervisor, AConnectionThatCannotBeStartedLeavesThePortListening) {
    if (!QivTest::canRunUnderLimits()) GTEST_SKIP() << "needs root, setpriv and prlimit to run as a user";
    const uint32_t owner = QivTest::ownUser(3);
    constexpr rlim_t kTasks = 300;
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(QivTest::handOver(run.root.root, owner));
    ASSERT_TRUE(run.launch({}, QivTest::underLimitsAs(owner, {"--nproc=" + std::to_string(kTasks) + ":" +
                                                                 std::to_string(kTasks)})))
        << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s)) << run.log();
    const std::string tool = QIV_IPC_CLIENT_PATH " --port " + std::to_string(run.supervisorPort());
    {
        QivTest::TaskHog hog;
        std::string error;
        ASSERT_TRUE(hog.start(owner, kTasks, error)) << error;
        for (int i = 0; i < 5; ++i) {
            const auto [status, output] = QivTest::runAs(QivTest::kOtherUser, tool + " --wait 3000 monitor");
            EXPECT_NE(output.find("monitor: no answer"), std::string::npos) << output;
        }
    }
    const auto [status, output] = QivTest::runAs(owner, tool + " --wait 10000 monitor terminate-control");
    EXPECT_EQ(status, 0) << output << run.log();
    EXPECT_EQ(output, "monitor: echoed\nterminate-control: taken\n");
    EXPECT_EQ(QivTest::occurrences(run.log(), "could not be started and is closed"), 1u) << run.log();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(30s), 0) << run.log();
}

// The threads of a running process; 0 once it is gone.
std::size_t threadsOf(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// A supervisor whose user's other programs use most of its task limit, as a
// desktop session's may: another user holding every connection it is let
// have, each answered, still leaves the owner served and room under the
// limit.
TEST(Supervisor, AnotherUsersConnectionsLeaveTheOwnerServedWhenItsOtherProgramsUseMostTasks) {
    if (!QivTest::canRunUnderLimits()) GTEST_SKIP() << "needs root, setpriv and prlimit to run as a user";
    const uint32_t owner = QivTest::ownUser(4);
    constexpr rlim_t kRoom = 700;
    QivTest::TaskHog otherPrograms;
    std::string error;
    ASSERT_TRUE(otherPrograms.start(owner, 2000, error)) << error;
    // Its own process too; a busy machine may have let it make fewer.
    const rlim_t otherTasks = static_cast<rlim_t>(otherPrograms.made) + 1;
    ASSERT_GE(otherTasks, 1800u);
    const std::string tasks = std::to_string(otherTasks + kRoom);
    SupervisorRun run(QIV_STANDIN_SERVICE_PATH);
    ASSERT_TRUE(QivTest::handOver(run.root.root, owner));
    ASSERT_TRUE(
        run.launch({}, QivTest::underLimitsAs(owner, {"--nofile=1024:20000", "--nproc=" + tasks + ":" + tasks})))
        << run.log();
    ASSERT_TRUE(waitUntil([&] { return run.service() != 0; }, 30s)) << run.log();

    constexpr int kMost = 4000;
    const uint16_t port = run.supervisorPort();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const QivTest::ClosedAtEnd ends[] = {{ready[0]}, {ready[1]}, {release[0]}};
    QivTest::OtherUserTasks other;
    other.spawn([&] {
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
        for (int i = 0; i < kMost; ++i) {
            auto client = std::make_unique<QivIpc::Client>();
            std::string refused;
            if (!client->connect(port, refused) || !client->monitor(5s)) break;
            held.push_back(std::move(client));
        }
        const int count = static_cast<int>(held.size());
        const bool told = ::write(ready[1], &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        char byte;
        if (told) (void)::read(release[0], &byte, 1);  // held until the test is done
        return told;
    });
    // Closed before `other` waits for its work, also when an assertion ends the test.
    struct Release {
        int fd;
        ~Release() { ::close(fd); }
    } holdUntil{release[1]};
    other.start();
    int connections = 0;
    ASSERT_EQ(::read(ready[0], &connections, sizeof connections), static_cast<ssize_t>(sizeof connections));
    // The owner's user runs the other programs, the supervisor and its service.
    const std::size_t used = otherTasks + threadsOf(run.pid) + threadsOf(run.service());
    std::printf("the other user holds %d connections; the owner's user has %zu tasks under its limit of %s\n",
                connections, used, tasks.c_str());
    EXPECT_GT(connections, 0);
    EXPECT_LT(connections, kMost) << "nothing refused the other user";
    // Of the room that the owner's other programs leave, a quarter at least
    // is still free.
    EXPECT_GE(otherTasks + kRoom - std::min<std::size_t>(used, otherTasks + kRoom), kRoom / 4);

    const auto asked = Clock::now();
    const auto [status, output] = QivTest::runAs(
        owner, QIV_IPC_CLIENT_PATH " --port " + std::to_string(port) + " --wait 10000 monitor terminate-control");
    std::printf("the owner's requests took %ld ms\n", msSince(asked));
    EXPECT_EQ(status, 0) << output << run.log();
    EXPECT_EQ(output, "monitor: echoed\nterminate-control: taken\n");
    EXPECT_EQ(run.log().find("could not be started"), std::string::npos) << run.log();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(30s), 0) << run.log();
}

}  // namespace
