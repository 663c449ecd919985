#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/TCPServer.h"
#include "connectors/ServiceUDP.h"
#include "support/OtherUser.h"
#include "support/RunAs.h"
#include "support/TaskHog.h"
#include "support/Wait.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records what arrives; answers "ping" messages (4-byte header + 4 more
// bytes read through the receiver) with the 8 bytes reversed.
class RecordingListener : public Qiv::TCPConnectionListener {
public:
    uint32_t getHeaderSize() override { return 4; }

    void receive(uint8_t* data, uint32_t length, Qiv::TCPConnectionProxy* proxy, uint32_t id,
                 Qiv::ITCPReceiver* receiver) override {
        std::vector<uint8_t> message(data, data + length);
        if (length == 4 && std::string(data, data + 4) == "ping") {
            uint8_t rest[4];
            uint32_t got = 0;
            while (got < 4) {
                const uint32_t n = receiver->receive(rest + got, 4 - got);
                if (n == 0) return;
                got += n;
            }
            message.insert(message.end(), rest, rest + 4);
            std::vector<uint8_t> answer(message.rbegin(), message.rend());
            proxy->send(answer.data(), static_cast<uint32_t>(answer.size()));
        }
        std::lock_guard<std::mutex> lock(mutex);
        chunks.push_back({id, message});
        changed.notify_all();
    }

    void disconnectClient(uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        disconnects.push_back(id);
        changed.notify_all();
    }

    template <typename Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 3s, predicate);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunks;
    std::vector<uint32_t> disconnects;
};

// Runs the shared I/O service on a thread, as the connection core's master
// thread does in the service, for servers without a thread of their own.
class SharedServiceRunner {
public:
    SharedServiceRunner() {
        // A server that ran the service on its own thread may have left it
        // stopped, out of work.
        Qiv::ASIOBoost::getService().restart();
        thread = std::thread([] { Qiv::ServiceUDP::start(); });
    }
    ~SharedServiceRunner() {
        Qiv::ServiceUDP::stop();
        thread.join();
        Qiv::ASIOBoost::getService().restart();
    }

private:
    std::thread thread;
};

class TestServer : public Qiv::TCPServer {
public:
    using TCPServer::getConnections;
    using TCPServer::TCPServer;
    void run() override { refreshTCPConnections(); }
};

class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::logRoot();
        portFile = nettest::logRoot() / ("port_" + std::to_string(::getpid()) + ".dat");
        fs::remove(portFile);
    }

    std::unique_ptr<TestServer> startServer(bool createPortFile = true) {
        return std::make_unique<TestServer>(&listener, Qiv::ASIOBoost::getService(), 0, createPortFile,
                                            portFile.string(), true);
    }

    std::unique_ptr<tcp::socket> connect(uint16_t port) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        return socket;
    }

    boost::asio::io_context io;
    RecordingListener listener;
    fs::path portFile;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string listeningSockets() {
    std::string out;
    if (FILE* pipe = ::popen("ss -ltnH 2>/dev/null", "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), pipe)) out += line;
        ::pclose(pipe);
    }
    return out;
}

TEST_F(TCPServerTest, ListensOnLoopbackOnlyAndKeepsItsPortFile) {
    auto server = startServer();
    const std::string port = std::to_string(server->getPort());
    EXPECT_EQ(readFile(portFile), port);

    const std::string sockets = listeningSockets();
    if (sockets.empty()) GTEST_SKIP() << "ss gives no output here";
    EXPECT_NE(sockets.find("127.0.0.1:" + port + " "), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find("0.0.0.0:" + port + " "), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find("*:" + port + " "), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find("[::]:" + port + " "), std::string::npos) << sockets;

    server->stopTCPServer();
    EXPECT_FALSE(fs::exists(portFile));
}

TEST_F(TCPServerTest, StalePortFileOrPlantedLinkIsReplacedNotFollowed) {
    const fs::path target = nettest::logRoot() / ("victim_" + std::to_string(::getpid()));
    std::ofstream(target) << "keep";
    fs::create_symlink(target, portFile);
    nettest::LogWatch log;
    auto server = startServer();
    EXPECT_TRUE(log.contains("already exist, that means that TCP server could have crashed. File will be deleted."));
    EXPECT_FALSE(fs::is_symlink(portFile));
    EXPECT_EQ(readFile(portFile), std::to_string(server->getPort()));
    EXPECT_EQ(readFile(target), "keep");
    server->stopTCPServer();
    fs::remove(target);
}

TEST_F(TCPServerTest, WithoutPortFileNothingIsWrittenOrDeleted) {
    std::ofstream(portFile) << "other";
    auto server = startServer(false);
    server->stopTCPServer();
    EXPECT_EQ(readFile(portFile), "other");
    fs::remove(portFile);
}

TEST_F(TCPServerTest, ConnectionsGetRisingIdsChunksAndAnswers) {
    auto server = startServer();
    auto first = connect(server->getPort());
    auto second = connect(server->getPort());

    boost::asio::write(*second, boost::asio::buffer("ab", 2));
    ASSERT_TRUE(listener.waitFor([&] { return !listener.chunks.empty(); }));
    EXPECT_EQ(listener.chunks[0].second, (std::vector<uint8_t>{'a', 'b'}));
    const uint32_t secondId = listener.chunks[0].first;

    boost::asio::write(*first, boost::asio::buffer("ping1234", 8));
    std::array<char, 8> answer{};
    boost::asio::read(*first, boost::asio::buffer(answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "4321gnip");
    ASSERT_TRUE(listener.waitFor([&] { return listener.chunks.size() == 2; }));
    const uint32_t firstId = listener.chunks[1].first;
    EXPECT_EQ(std::set<uint32_t>({firstId, secondId}), (std::set<uint32_t>{0, 1}));

    // a client that goes away: one disconnect, then the refresh drops it
    second->close();
    ASSERT_TRUE(listener.waitFor([&] { return listener.disconnects.size() == 1; }));
    EXPECT_EQ(listener.disconnects[0], secondId);
    nettest::LogWatch log;
    server->run();
    EXPECT_TRUE(log.contains("Connection: " + std::to_string(secondId) + " Not valid - it will be deleted."));

    // a new client never reuses an id
    auto third = connect(server->getPort());
    boost::asio::write(*third, boost::asio::buffer("xyz", 3));
    ASSERT_TRUE(listener.waitFor([&] { return listener.chunks.size() == 3; }));
    EXPECT_EQ(listener.chunks[2].first, 2u);

    // stopping the server ends the live connections, each with one disconnect
    server->stopTCPServer();
    EXPECT_EQ(listener.disconnects.size(), 3u);
    char byte;
    boost::system::error_code error;
    first->read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);

    nettest::LogWatch again;
    server->stopTCPServer();
    EXPECT_EQ(again.count("ERROR_LEVEL"), 1u);
}

TEST_F(TCPServerTest, AcceptingGoesOnAfterAFailedAccept) {
    auto server = startServer(false);
    const tcp::endpoint serverEnd(boost::asio::ip::make_address("127.0.0.1"), server->getPort());
    // Leave no descriptor for the accept, let a client wait in the backlog.
    // Nothing in the window may need a descriptor, sanitizer checks included:
    // a connection released once beforehand makes the later ones known types.
    { Qiv::TCPConnection warmUp(Qiv::ASIOBoost::getService()); }
    auto client = std::make_unique<tcp::socket>(io);
    client->open(tcp::v4());
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Reading the log needs a descriptor: each log file is opened before the
    // window and only read (pread) in it. The wait ends at the failed
    // accept's own line, which also shows it happened inside the window.
    struct OpenLog {
        int fd;
        off_t offset;
        std::string added;
    };
    std::vector<OpenLog> logs;
    for (const auto& file : QivTest::logFiles(nettest::logRoot() / "logs", "")) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) logs.push_back({fd, ::lseek(fd, 0, SEEK_END), {}});
    }
    struct CloseLogs {
        std::vector<OpenLog>& logs;
        ~CloseLogs() {
            for (const auto& log : logs) ::close(log.fd);
        }
    } closeLogs{logs};
    ASSERT_FALSE(logs.empty());
    auto logged = [&](const std::string& text) {
        for (auto& log : logs) {
            char chunk[4096];
            ssize_t got;
            while ((got = ::pread(log.fd, chunk, sizeof chunk, log.offset)) > 0) {
                log.added.append(chunk, static_cast<std::size_t>(got));
                log.offset += got;
            }
            if (log.added.find(text) != std::string::npos) return true;
        }
        return false;
    };
    // Descriptors are numbered below the limit: with the limit at the lowest
    // free number, no descriptor can be made at all.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    {
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        struct Restore {
            rlimit limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{saved};
        client->connect(serverEnd);
        EXPECT_TRUE(QivTest::waitUntil([&] { return logged("ASIO error: "); }, 30000ms))
            << "no failed accept logged while no descriptor was left";
    }

    boost::asio::write(*client, boost::asio::buffer("hi", 2));
    EXPECT_TRUE(listener.waitFor([&] { return listener.chunks.size() == 1; }));
    server->stopTCPServer();
}

// The owner may destroy a server without stopping it first, also one that
// runs no thread of its own: the destructor ends the connections (each with
// its disconnect, while the listener is still there) and removes the port
// file. An owner that stops first gets no second stop and no error line.
TEST_F(TCPServerTest, DestroyingAServerEndsItsConnectionsAndRemovesItsPortFile) {
    for (const bool stopFirst : {false, true}) {
        for (const bool ownThread : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stop first " << stopFirst << ", own thread " << ownThread);
            std::optional<SharedServiceRunner> runner;
            if (!ownThread) runner.emplace();
            RecordingListener owner;
            auto server = std::make_unique<TestServer>(&owner, Qiv::ASIOBoost::getService(), 0, true,
                                                       portFile.string(), ownThread);
            auto client = connect(server->getPort());
            boost::asio::write(*client, boost::asio::buffer("ab", 2));
            ASSERT_TRUE(owner.waitFor([&] { return owner.chunks.size() == 1; }));
            ASSERT_TRUE(fs::exists(portFile));

            nettest::LogWatch log;
            if (stopFirst) server->stopTCPServer();
            server.reset();
            {
                std::lock_guard<std::mutex> lock(owner.mutex);
                EXPECT_EQ(owner.disconnects, std::vector<uint32_t>{0});
            }
            EXPECT_FALSE(fs::exists(portFile));
            EXPECT_EQ(log.count("ERROR_LEVEL"), 2u);  // the two lines of the connection's failed read
            char byte;
            boost::system::error_code error;
            client->read_some(boost::asio::buffer(&byte, 1), error);
            EXPECT_EQ(error, boost::asio::error::eof);
        }
    }
}

// A listener that asks for no bytes per read must not leave a receive
// thread spinning on empty reads: the connection ends at once.
TEST_F(TCPServerTest, ListenerAskingForNoBytesEndsTheConnection) {
    struct NoHeader : RecordingListener {
        uint32_t getHeaderSize() override { return 0; }
    } listenerWithoutHeader;
    nettest::LogWatch log;
    TestServer server(&listenerWithoutHeader, Qiv::ASIOBoost::getService(), 0, false, "", true);
    auto client = connect(server.getPort());
    EXPECT_TRUE(listenerWithoutHeader.waitFor([&] { return listenerWithoutHeader.disconnects.size() == 1; }));
    EXPECT_TRUE(log.contains("asks for 0 bytes per read"));
    server.stopTCPServer();
    EXPECT_TRUE(listenerWithoutHeader.chunks.empty());
}

// A stop that finds the receive thread in the listener, not in a read, is
// reported with its disconnect all the same.
TEST_F(TCPServerTest, StopBetweenTwoReadsStillReportsTheDisconnect) {
    struct HoldingListener : RecordingListener {
        void receive(uint8_t* data, uint32_t length, Qiv::TCPConnectionProxy* proxy, uint32_t id,
                     Qiv::ITCPReceiver* receiver) override {
            std::unique_lock<std::mutex> lock(holdMutex);
            inside = true;
            holdChanged.notify_all();
            holdChanged.wait(lock, [this] { return released; });
            lock.unlock();
            RecordingListener::receive(data, length, proxy, id, receiver);
        }
        std::mutex holdMutex;
        std::condition_variable holdChanged;
        bool inside = false;
        bool released = false;
    } holding;
    TestServer server(&holding, Qiv::ASIOBoost::getService(), 0, false, "", true);
    auto client = connect(server.getPort());
    boost::asio::write(*client, boost::asio::buffer("ab", 2));
    {
        std::unique_lock<std::mutex> lock(holding.holdMutex);
        ASSERT_TRUE(holding.holdChanged.wait_for(lock, 3s, [&] { return holding.inside; }));
    }
    std::thread stopper([&] { server.stopTCPServer(); });
    std::this_thread::sleep_for(100ms);  // the stop waits for the receive thread by now
    {
        std::lock_guard<std::mutex> lock(holding.holdMutex);
        holding.released = true;
        holding.holdChanged.notify_all();
    }
    stopper.join();
    std::lock_guard<std::mutex> lock(holding.mutex);
    EXPECT_EQ(holding.disconnects, std::vector<uint32_t>{0});
}

// A peer that never reads must not keep a sender forever: the send gives up
// after its time limit, fails, and the connection ends with its disconnect.
TEST_F(TCPServerTest, ASendToAPeerThatNeverReadsGivesUpAndEndsTheConnection) {
    struct FloodingListener : RecordingListener {
        void receive(uint8_t* data, uint32_t length, Qiv::TCPConnectionProxy* proxy, uint32_t id,
                     Qiv::ITCPReceiver* receiver) override {
            // Far more than the socket buffers on both sides hold.
            std::vector<uint8_t> flood(64u << 20, 'x');
            const bool sent = proxy->send(flood.data(), static_cast<uint32_t>(flood.size()));
            std::lock_guard<std::mutex> lock(resultMutex);
            result = sent;
            resultChanged.notify_all();
            RecordingListener::receive(data, length, proxy, id, receiver);
        }
        std::mutex resultMutex;
        std::condition_variable resultChanged;
        std::optional<bool> result;
    } flooding;
    nettest::LogWatch log;
    TestServer server(&flooding, Qiv::ASIOBoost::getService(), 0, false, "", true);
    auto client = std::make_unique<tcp::socket>(io);
    client->open(tcp::v4());
    client->set_option(boost::asio::socket_base::receive_buffer_size(4096));
    client->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.getPort()));
    boost::asio::write(*client, boost::asio::buffer("go", 2));
    {
        std::unique_lock<std::mutex> lock(flooding.resultMutex);
        const bool returned = flooding.resultChanged.wait_for(lock, 30s, [&] { return flooding.result.has_value(); });
        if (!returned) {
            lock.unlock();
            client.reset();  // unread data: the reset ends the send
            server.stopTCPServer();
            FAIL() << "the send to a peer that never reads did not return";
        }
        EXPECT_FALSE(*flooding.result);
    }
    EXPECT_TRUE(flooding.waitFor([&] { return flooding.disconnects == std::vector<uint32_t>{0}; }));
    EXPECT_EQ(log.count("can't take what is sent to it"), 1u) << log.text();
    server.run();
    EXPECT_TRUE(log.contains("Connection: 0 Not valid - it will be deleted."));
    server.stopTCPServer();
}

// Once a stop has begun, bytes that were already queued on the connection
// are not handed to the listener any more.
TEST_F(TCPServerTest, AStoppedConnectionHandsOverNothingQueued) {
    struct HoldingListener : RecordingListener {
        void receive(uint8_t* data, uint32_t length, Qiv::TCPConnectionProxy* proxy, uint32_t id,
                     Qiv::ITCPReceiver* receiver) override {
            std::unique_lock<std::mutex> lock(holdMutex);
            inside = true;
            holdChanged.notify_all();
            holdChanged.wait(lock, [this] { return released; });
            lock.unlock();
            RecordingListener::receive(data, length, proxy, id, receiver);
        }
        std::mutex holdMutex;
        std::condition_variable holdChanged;
        bool inside = false;
        bool released = false;
    } holding;
    TestServer server(&holding, Qiv::ASIOBoost::getService(), 0, false, "", true);
    auto client = connect(server.getPort());
    boost::asio::write(*client, boost::asio::buffer("ab", 2));
    {
        std::unique_lock<std::mutex> lock(holding.holdMutex);
        ASSERT_TRUE(holding.holdChanged.wait_for(lock, 3s, [&] { return holding.inside; }));
    }
    // Queued behind the chunk the listener holds.
    boost::asio::write(*client, boost::asio::buffer("cdef", 4));
    nettest::LogWatch log;
    std::thread stopper([&] { server.stopTCPServer(); });
    // The stop has shut the socket down and waits for the receive thread.
    const bool waiting = log.eventually("Closing thread", 10s);
    {
        std::lock_guard<std::mutex> lock(holding.holdMutex);
        holding.released = true;
        holding.holdChanged.notify_all();
    }
    stopper.join();
    ASSERT_TRUE(waiting);
    std::lock_guard<std::mutex> lock(holding.mutex);
    ASSERT_EQ(holding.chunks.size(), 1u);
    EXPECT_EQ(holding.chunks[0].second, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(holding.disconnects, std::vector<uint32_t>{0});
}

// A connection is listed before its receive thread runs, so that whatever it
// has sent is answered by a server that knows it (a broadcast reaches it).
TEST_F(TCPServerTest, AConnectionIsListedBeforeItsFirstChunkIsHandled) {
    struct CheckingListener : RecordingListener {
        void receive(uint8_t* data, uint32_t length, Qiv::TCPConnectionProxy* proxy, uint32_t id,
                     Qiv::ITCPReceiver* receiver) override {
            if (server->getConnections().count(id) == 0) ++unlisted;
            RecordingListener::receive(data, length, proxy, id, receiver);
        }
        TestServer* server = nullptr;
        std::atomic<int> unlisted{0};
    } checking;
    TestServer server(&checking, Qiv::ASIOBoost::getService(), 0, false, "", true);
    checking.server = &server;
    // Each client's bytes wait in the socket before it is accepted.
    constexpr std::size_t kClients = 200;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(connect(server.getPort()));
        boost::asio::write(*clients.back(), boost::asio::buffer("ab", 2));
    }
    EXPECT_TRUE(QivTest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(checking.mutex);
            return checking.chunks.size() == kClients;
        },
        30s));
    EXPECT_EQ(checking.unlisted, 0);
    server.stopTCPServer();
}

// Another user's connections are capped; the owner's are not, and are served
// while the other user sits at the cap.
TEST_F(TCPServerTest, AnotherUsersConnectionsAreCappedAndTheOwnerIsStillServed) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    // Under a small descriptor limit, so that the cap is soon reached, each
    // connection being a thread (slow to make under a thread sanitizer).
    struct SmallLimit {
        rlimit saved{};
        SmallLimit() {
            ::getrlimit(RLIMIT_NOFILE, &saved);
            rlimit small = saved;
            small.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
            ::setrlimit(RLIMIT_NOFILE, &small);
        }
        ~SmallLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } smallLimit;
    auto server = startServer(false);
    const uint16_t port = server->getPort();
    constexpr int kOver = 10;
    const std::size_t cap = Qiv::TCPServer::connectionCaps().perUser;
    const int tries = static_cast<int>(cap) + kOver;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const QivTest::ClosedAtEnd releaseIn{release[0]};
    nettest::LogWatch log;
    QivTest::OtherUserTasks other;
    other.spawn([&] {
        std::vector<int> sockets;
        struct CloseAll {
            std::vector<int>& fds;
            ~CloseAll() {
                for (int fd : fds) ::close(fd);
            }
        } closeAll{sockets};
        for (int i = 0; i < tries; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockets.push_back(fd);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        }
        // The server closes the ones over the cap.
        int closed = 0;
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::vector<bool> seen(sockets.size(), false);
        while (closed < kOver && std::chrono::steady_clock::now() < until) {
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                char byte;
                if (!seen[i] && ::recv(sockets[i], &byte, 1, MSG_DONTWAIT) == 0) {
                    seen[i] = true;
                    ++closed;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        char byte;
        (void)::read(release[0], &byte, 1);  // held until the test is done
        return closed == kOver;
    });
    // Closed before `other` waits for its work, also when an assertion ends the test.
    struct Release {
        int fd;
        void now() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        ~Release() { now(); }
    } holdUntil{release[1]};
    other.start();

    ASSERT_TRUE(QivTest::waitUntil([&] { return log.contains("Connection of user 65534 refused"); }, 20s))
        << log.text();
    auto own = connect(port);
    boost::asio::write(*own, boost::asio::buffer("ping1234", 8));
    std::array<char, 8> answer{};
    boost::asio::read(*own, boost::asio::buffer(answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "4321gnip");
    EXPECT_EQ(server->getConnections().size(), cap + 1);
    holdUntil.now();
    EXPECT_EQ(other.waitAll(), 0);
    EXPECT_EQ(log.count("Connection of user 65534 refused"), 1u) << log.text();
    server->stopTCPServer();
}

// What a listener makes for another user's connections (a bridge to each
// unit) counts against that user's share, and so does each connection: once
// the share is held, the user's further connections are refused too, while
// the owner's and root's are not counted at all. A share given back is taken
// again.
TEST_F(TCPServerTest, WhatConnectionsMakeCountsAgainstTheirUsersShare) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    auto server = startServer(false);
    const auto caps = Qiv::TCPServer::connectionCaps();
    const uint32_t other = QivTest::kOtherUser;
    nettest::LogWatch log;
    std::vector<std::shared_ptr<const void>> made;
    for (std::size_t i = 0; i < caps.perUser; ++i) {
        made.push_back(server->takeShare(other, "Bridge"));
        ASSERT_NE(made.back(), nullptr) << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server->takeShare(other, "Bridge"), nullptr);
    }
    EXPECT_EQ(log.count("Bridge of user 65534 refused"), 1u) << log.text();
    for (const std::optional<uint32_t> uncounted : {std::optional<uint32_t>(::geteuid()), std::optional<uint32_t>(0)}) {
        EXPECT_NE(server->takeShare(uncounted, "Bridge"), nullptr);
    }

    // The user's next connection is closed at once; the owner's is served.
    const uint16_t port = server->getPort();
    bool closed = false;
    QivTest::OtherUserTasks client;
    client.spawn([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            pollfd readable{fd, POLLIN, 0};
            char byte;
            closed = ::poll(&readable, 1, 20000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
        }
        ::close(fd);
        return true;
    });
    client.start();
    EXPECT_EQ(client.waitAll(), 0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(log.count("Connection of user 65534 refused"), 1u) << log.text();
    auto own = connect(port);
    boost::asio::write(*own, boost::asio::buffer("ping1234", 8));
    std::array<char, 8> answer{};
    boost::asio::read(*own, boost::asio::buffer(answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "4321gnip");

    // One given back, one more taken.
    made.pop_back();
    EXPECT_NE(server->takeShare(other, "Bridge"), nullptr);
    server->stopTCPServer();
}

// Other users' caps follow the descriptor limit: a desktop's client programs
// fit well within them, and a reserve stays for the owner however small the
// limit.
TEST(TCPServerCaps, LeaveAReserveAndRoomForADesktopsPrograms) {
    for (const unsigned long long limit : {64ull, 128ull, 256ull, 1024ull, 4096ull, 20000ull, 1ull << 20}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        const auto caps = Qiv::TCPServer::connectionCaps(limit);
        EXPECT_LE(caps.perUser, caps.allOthers);
        EXPECT_GE(caps.perUser, 16u);
        if (limit >= 256) {
            EXPECT_LE(caps.allOthers + 128, limit);
            EXPECT_GE(caps.perUser, 64u);
        }
        if (limit >= 1024) {
            EXPECT_GE(caps.perUser, 256u);
        }
        // A session's common hard limit: 64 client programs, each with a
        // bridge to 16 units, fit in one user's share.
        if (limit >= 4096) {
            EXPECT_GE(caps.perUser, 64u * (1 + 16));
        }
    }
    // The limit in force is the one used.
    rlimit current{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
    EXPECT_EQ(Qiv::TCPServer::connectionCaps().perUser, Qiv::TCPServer::connectionCaps(current.rlim_cur).perUser);
}

// A user's tasks are counted over the whole machine, as its task limit counts
// them: every program of that user, none of any other's.
TEST(TCPServerCaps, CountsEveryTaskOfAUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another user";
    const uint32_t user = QivTest::ownUser(0);
    EXPECT_EQ(Qiv::TCPServer::tasksOfUser(user), 0u);
    constexpr rlim_t kTasks = 40;
    QivTest::TaskHog programs;
    std::string error;
    ASSERT_TRUE(programs.start(user, kTasks, error)) << error;
    EXPECT_EQ(Qiv::TCPServer::tasksOfUser(user), kTasks);
    EXPECT_EQ(Qiv::TCPServer::tasksOfUser(QivTest::ownUser(1)), 0u);
    programs.release();
    EXPECT_EQ(Qiv::TCPServer::tasksOfUser(user), 0u);
}

}  // namespace
