// A unit found by broadcast discovery: the runtime in one network namespace,
// the simulated unit in another, joined by a veth pair that nothing else
// sees. Needs root (ip netns); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "../../../tools/simunit/SimUdp.h"
#include "ManagerTestSupport.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/ConnectionManager.h"
#include "proxy/IConnectionProxy.h"

namespace {

using namespace managertest;

// True just for a command that exited normally with status 0; its output is dropped, so a refusal
// leaves no noise in the test's output.
bool sh(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two fresh namespaces, "host" 192.168.250.1/24 and "unit" 192.168.250.2/24.
class TwoNamespaces {
public:
    // The process id in the names keeps test processes that run side by side apart.
    TwoNamespaces()
        : host("qivmgr_h" + std::to_string(::getpid())), unit("qivmgr_u" + std::to_string(::getpid())) {
        ready = sh("ip netns add " + host) && sh("ip netns add " + unit) &&
                sh("ip link add va netns " + host + " type veth peer name vb netns " + unit) &&
                sh("ip -n " + host + " addr add 192.168.250.1/24 brd + dev va") &&
                sh("ip -n " + unit + " addr add 192.168.250.2/24 brd + dev vb") &&
                sh("ip -n " + host + " link set va up") && sh("ip -n " + unit + " link set vb up") &&
                sh("ip -n " + host + " link set lo up") && sh("ip -n " + unit + " link set lo up");
    }
    ~TwoNamespaces() {
        sh("ip netns del " + host);  // takes the veth pair with it
        sh("ip netns del " + unit);
    }

    // Runs fn on a thread inside the namespace; threads it starts stay there.
    static void inside(const std::string& name, const std::function<void()>& fn) {
        // setns moves the calling thread alone, so a throwaway thread enters the namespace and the
        // test's own thread stays where it was. The join makes the call synchronous, which lets fn
        // use the caller's locals by reference.
        std::thread worker([&] {
            const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            // A failed ASSERT leaves just this lambda, so fn is not run; callers notice by a flag
            // that fn would have set.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            fn();
        });
        worker.join();
    }

    const std::string host;
    const std::string unit;
    bool ready = false;
};

// One simulated unit on 192.168.250.2: its data port and the discovery
// responder. Started from a thread inside the unit's namespace, so its
// sockets and its thread live there.
class VethUnit {
public:
    VethUnit(std::shared_ptr<QivSim::SimUnit> simUnit, uint16_t dataPort) : unit(std::move(simUnit)), port(dataPort) {}
    ~VethUnit() { stop(); }

    bool start() {
        data = bound(0xC0A8FA02u, port);
        // Bound to any address, because on Linux a socket bound to one unicast address does not
        // receive broadcasts. With data port 9020 this is 9021.
        discovery = bound(INADDR_ANY, static_cast<uint16_t>(port + 1));
        if (data < 0 || discovery < 0) return false;
        running = true;
        worker = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        // The exchange lets one call do the join, so the destructor may follow an explicit stop().
        // Sockets are closed after the join, when the thread can no longer poll them.
        if (running.exchange(false)) worker.join();
        for (int* fd : {&data, &discovery}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    std::atomic<int> discoveryRequests{0};

private:
    static int bound(uint32_t address, uint16_t p) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        std::vector<uint8_t> buffer(2048);
        while (running) {
            pollfd fds[2] = {{data, POLLIN, 0}, {discovery, POLLIN, 0}};
            // The 50 ms limit bounds how long stop() waits for the thread to see the cleared flag.
            if (::poll(fds, 2, 50) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &size);
                // Drops receive errors (-1) as well as datagrams of zero or one byte.
                if (n <= 1) continue;
                std::vector<QivSim::Bytes> replies;
                if (p.fd == discovery) {
                    if (n != static_cast<ssize_t>(QivSim::kDiscoverySize)) continue;
                    ++discoveryRequests;
                    // The 32-bit value after the request's first byte is handed to the reply,
                    // together with the unit's discovery port and address.
                    replies.push_back(QivSim::discoveryReply(QivSim::get32(buffer.data() + 1),
                                                             static_cast<uint16_t>(port + 1), 0xC0A8FA02u,
                                                             {0x02, 0x00, 0x00, 0x00, 0x70, 0x00}));
                } else {
                    replies = unit->receive(buffer.data(), static_cast<std::size_t>(n));
                }
                for (const QivSim::Bytes& r : replies) {
                    ::sendto(p.fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
                }
            }
        }
    }

    std::shared_ptr<QivSim::SimUnit> unit;
    uint16_t port;
    int data = -1;
    int discovery = -1;
    std::atomic<bool> running{false};
    std::thread worker;
};

TEST(ManagerDiscovery, UnitFoundByBroadcastIsConnected) {
    TwoNamespaces net;
    if (!net.ready) GTEST_SKIP() << "cannot create network namespaces here";
    // Made after the skip check; switches on discovery, which is off by default in these tests,
    // and shortens its period to 500 ms.
    Root root({{"network/udp-discovery-status", "1"},
               {"network/refresh-connection", "300"},
               {"network/udp-discovery-refresh", "500"}});

    VethUnit unit(std::make_shared<QivSim::SimUnit>(unitConfig(7000, {{7001, 3}})), 9020);
    bool started = false;
    TwoNamespaces::inside(net.unit, [&] { started = unit.start(); });
    ASSERT_TRUE(started);

    Qiv::ConnectionManager manager;
    bool initialized = false;
    // Threads inherit the namespace of the thread that starts them, so the manager's workers live
    // in the host namespace although later calls come from outside it.
    TwoNamespaces::inside(net.host, [&] { initialized = manager.initialize(true, false, nullptr, nullptr); });
    ASSERT_TRUE(initialized);
    ASSERT_TRUE(manager.waitForConnectionInit());

    const bool connected = waitUntil(
        [&] {
            uint16_t count = 0;
            // Two elements are expected, in line with 7000 and 7001 in the unit's configuration.
            return manager.getElements(0xFFFE, 255, 0xFFFF, &count) != nullptr && count == 2;
        },
        10s);
    EXPECT_TRUE(connected);
    auto proxy = manager.getConnection(7001);
    ASSERT_NE(proxy, nullptr);
    // The id carries the data port 9020, not the port 9021 on which the unit answered discovery.
    EXPECT_EQ(proxy->getConnectionId(), "192.168.250.2:9020");
    EXPECT_GE(root.count("Adding : 192.168.250.2", "qiv_discovery"), 1u);
    // Gives up the test's hold on the connection before the manager is terminated.
    proxy.reset();
    EXPECT_GE(unit.discoveryRequests, 1);
    EXPECT_TRUE(manager.terminate());
    unit.stop();
}

}  // namespace
