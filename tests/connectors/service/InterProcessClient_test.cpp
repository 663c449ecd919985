/*
 * Runs the client against a fake service in the same process, over real TCP on 127.0.0.1.
 * FakeService puts its port into the configuration, the client connects to it when constructed,
 * and the accepted end comes back as a Peer that sends raw message bytes and reads requests. The
 * client handles incoming messages on its own thread, so a test sends its messages, puts a
 * heartbeat behind them through sync, and looks at the client's state and the log after that. The
 * order matters: the port has to be configured before the client is made, and a log mark has to be
 * set before the bytes whose log lines it should catch.
 */
#include "connectors/service/InterProcessClient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <future>

#include "../../../tools/ipc_client/IpcClient.h"
#include "LinkTestSupport.h"
#include "connectors/service/InterProcessHooks.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Qiv::InterProcessClient;
using Qiv::InterProcessMode;
using QivTest::waitUntil;

// One accepted connection of the fake service.
class Peer {
public:
    // Takes over the descriptor: the destructor closes it, which is why copying is ruled out
    // below. Two copies would close the same number twice.
    explicit Peer(int fd) : fd(fd) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a
    // connection the client has closed into a false result instead of a SIGPIPE that would end the
    // test program.
    bool send(const Bytes& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or none when the wait ran out or the stream ended.
    std::optional<Bytes> read(std::size_t n, std::chrono::milliseconds wait) {
        Bytes out(n);
        std::size_t at = 0;
        // One deadline for the whole read, fixed before the loop, so a stream that trickles in
        // byte by byte can't stretch the wait.
        const auto deadline = QivIpc::Clock::now() + wait;
        while (at < n) {
            if (!QivIpc::readable(fd, deadline)) return std::nullopt;
            const ssize_t got = ::recv(fd, out.data() + at, n - at, 0);
            if (got <= 0) return std::nullopt;
            at += static_cast<std::size_t>(got);
        }
        return out;
    }
    // The type of the next header-only request.
    std::optional<uint32_t> request(std::chrono::milliseconds wait = 2s) {
        auto header = read(QivIpc::kHeaderSize, wait);
        if (!header) return std::nullopt;
        // The type is the third 32-bit word of the header, behind the version and the payload
        // size, hence offset 8.
        return QivIpc::get32(header->data() + 8);
    }
    // True once the client has closed its end.
    bool closedWithin(std::chrono::milliseconds wait) {
        if (!QivIpc::readable(fd, QivIpc::Clock::now() + wait)) return false;
        uint8_t byte = 0;
        // A readable socket that yields 0 bytes is at the end of its stream. A byte still waiting
        // makes the answer false and is consumed by this check.
        return ::recv(fd, &byte, 1, 0) == 0;
    }
    // May be called more than once: the descriptor becomes -1, so the destructor does nothing
    // after a test has closed the connection itself.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

// A listening TCP socket on 127.0.0.1 that stands for the service.
class FakeService {
public:
    FakeService() : listener(SOCK_STREAM, linktest::freeTcpPort()) {
        // The port number is read back from the bound socket. It arrives in network byte order, so
        // it needs ntohs before it can go into the configuration as text.
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    std::unique_ptr<Peer> accept(std::chrono::milliseconds wait = 3s) {
        // Null after the wait is a result the tests use too: a short wait that ends in null shows
        // that the client has not connected again.
        if (!QivIpc::readable(listener.fd, QivIpc::Clock::now() + wait)) return nullptr;
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<Peer>(fd);
    }
    // Makes the client's link use this service.
    void configure() const { linktest::setUserKey("network/service-port", std::to_string(port)); }

    linktest::Holder listener;
    uint16_t port = 0;
};

Bytes message(uint32_t type, const std::vector<uint32_t>& words) {
    // The announced payload size follows from the word count, 4 bytes for each: an alarm with id
    // and state announces 8.
    Bytes out = QivIpc::header(type, static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words) QivIpc::put32(out, w);
    return out;
}
Bytes udpInfo(const std::vector<uint32_t>& ports) {
    // The count goes first and the ports follow, so {40001, 40002} becomes the words 2, 40001,
    // 40002 and a payload of 12 bytes.
    std::vector<uint32_t> words{static_cast<uint32_t>(ports.size())};
    words.insert(words.end(), ports.begin(), ports.end());
    return message(QivIpc::UDP_INFO, words);
}
Bytes alarm(uint32_t id, uint32_t state) { return message(QivIpc::ALARM, {id, state}); }
Bytes swFlag(uint32_t flag) { return message(QivIpc::SW_INCOMPATIBILITY, {flag}); }
// A header announcing payloadSize bytes, and that many bytes.
Bytes withPayload(uint32_t type, uint32_t payloadSize) {
    Bytes out = QivIpc::header(type, payloadSize);
    out.resize(out.size() + payloadSize, 0x5A);
    return out;
}
// The left side is taken by value and extended, which lets tests chain whole messages into one
// buffer and hand them over in a single send.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint32_t> idsOf(InterProcessClient& client) {
    // Starts from 7, which is not the value expected below, so the check fails if getIDs leaves
    // the mode unset.
    InterProcessMode::MODE mode = static_cast<InterProcessMode::MODE>(7);
    auto ids = client.getIDs(mode);
    EXPECT_EQ(mode, InterProcessMode::MODE_UDP);
    return ids;
}

class ClientLink : public ::testing::Test {
protected:
    // The key is set in configuration that outlives a test, so it is dropped here to keep one
    // test's port out of the next.
    void TearDown() override { linktest::dropUserKey("network/service-port"); }

    // A client connected to the fake service, and the service's end of it.
    std::unique_ptr<InterProcessClient> connect(FakeService& service, std::unique_ptr<Peer>& peer) {
        // Has to come before the client is made: the constructor already connects to the
        // configured port, and the accept below picks that connection up.
        service.configure();
        auto client = std::make_unique<InterProcessClient>();
        peer = service.accept();
        // An EXPECT, because a fatal assertion can't be used in a function that returns a value.
        // Callers therefore check the peer with ASSERT_NE before they use it.
        EXPECT_NE(peer, nullptr);
        EXPECT_TRUE(client->isConnected(false));
        return client;
    }

    // Sends a heartbeat behind whatever was sent before and waits until the
    // client has taken it: everything before it has been handled by then.
    static bool sync(InterProcessClient& client, Peer& peer) {
        // Taken before the heartbeat goes out. Read afterwards, it could already be the new time,
        // and the wait would run out although the client had handled the message.
        const auto before = client.getLastHearbeatTS();
        return peer.send(QivIpc::header(QivIpc::MONITOR)) &&
               waitUntil([&] { return client.getLastHearbeatTS() != before; }, 3s);
    }

    QivTest::ScratchRoot& root = QivTest::ScratchRoot::get();
};

// Feeds the same kinds of message in different cuts and compares the resulting ids, alarms and
// flag. Later messages win over earlier ones: an empty port list replaces a filled one, and a
// cancelled alarm keeps its entry with the value false. Alarm state 2 counts as raised, like 1.
TEST_F(ClientLink, MessagesParseHoweverTheStreamCutsThem) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // sent one after another, with a pause between
        std::vector<uint32_t> ids;
        std::map<uint32_t, bool> alarms;
        bool flag;
    };
    // 32 bytes: a header of 20, the count and two ports. The cut at 9 falls inside the header and
    // the cut at 22 inside the count, so both parts have to be put together from pieces.
    const Bytes info = udpInfo({40001, 40002});
    const std::vector<Case> cases = {
        {"one message in three pieces",
         {Bytes(info.begin(), info.begin() + 9), Bytes(info.begin() + 9, info.begin() + 22),
          Bytes(info.begin() + 22, info.end())},
         {40001, 40002},
         {},
         false},
        {"three messages in one piece", {udpInfo({40003}) + alarm(1, 1) + swFlag(1)}, {40003}, {{1, true}}, true},
        {"raised then cancelled, empty list, flag on then off",
         {alarm(1, 1) + swFlag(1), alarm(1, 0) + udpInfo({}) + swFlag(0) + alarm(2, 2)},
         {},
         {{1, false}, {2, true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        std::unique_ptr<Peer> peer;
        auto client = connect(service, peer);
        ASSERT_NE(peer, nullptr);
        EXPECT_TRUE(idsOf(*client).empty());
        // Before the first heartbeat the time is the default time point, which is also what sync
        // compares against on its first use.
        EXPECT_EQ(client->getLastHearbeatTS(), std::chrono::steady_clock::time_point{});
        for (const Bytes& chunk : c.chunks) {
            ASSERT_TRUE(peer->send(chunk));
            // The pause gives the client time to take this piece by itself. Sent back to back, the
            // pieces could arrive in one read and the cut would not be tested.
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(sync(*client, *peer));
        EXPECT_EQ(idsOf(*client), c.ids);
        EXPECT_EQ(client->getAlarms(), c.alarms);
        EXPECT_EQ(client->getSWIncompatibilityFlag(), c.flag);
        EXPECT_TRUE(client->isConnected(false));
    }
}

// Each payload is checked against its type; a message that fails is dropped
// with a log line, and the stream stays in step (the next message parses).
TEST_F(ClientLink, PayloadLengthsAreCheckedAgainstTheirType) {
    struct Case {
        const char* name;
        Bytes bad;
        const char* logged;  // null: dropped in silence
        // A port list that fails its check leaves the client with an empty list, whereas the other
        // bad messages leave the state as it was.
        bool clearsIds;
    };
    Bytes longAlarm = alarm(7, 0);
    // Byte 4 is the lowest byte of the payload size. Setting it to 12 and adding four bytes keeps
    // header and stream in agreement, so only the size expected for an alarm is violated.
    longAlarm[4] = 12;
    longAlarm.resize(longAlarm.size() + 4, 0);
    // The count 1073741824 times 4 is 2 to the power of 32, which is 0 in 32 bits, so a size check
    // done in 32-bit arithmetic would take the list for one of 4 bytes. Types the client has no
    // use for are skipped without an error line, whatever their payload.
    const std::vector<Case> cases = {
        {"port list of count 2 with one port", message(QivIpc::UDP_INFO, {2, 40001}),
         "Error during parsing, size doesn't match!", true},
        {"port list whose count would wrap", message(QivIpc::UDP_INFO, {1073741824}),
         "Error during parsing, size doesn't match!", true},
        {"port list of 3 bytes", withPayload(QivIpc::UDP_INFO, 3), "Error during parsing, size doesn't match!", true},
        {"alarm of 4 bytes", message(QivIpc::ALARM, {7}), "Parinsg alarm state failed!", false},
        {"alarm of 12 bytes", longAlarm, "Inter process message type: 12 with a payload of 12 bytes (8 expected) dropped.",
         false},
        {"flag of 1 byte", withPayload(QivIpc::SW_INCOMPATIBILITY, 1),
         "Inter process message type: 5 with a payload of 1 bytes (4 expected) dropped.", false},
        {"flag of 3 bytes", withPayload(QivIpc::SW_INCOMPATIBILITY, 3), "a payload of 3 bytes (4 expected) dropped.",
         false},
        {"flag without payload", QivIpc::header(QivIpc::SW_INCOMPATIBILITY),
         "a payload of 0 bytes (4 expected) dropped.", false},
        {"heartbeat with 2 bytes", withPayload(QivIpc::MONITOR, 2), "a payload of 2 bytes (0 expected) dropped.", false},
        {"unknown type with 1 byte", withPayload(40, 1), nullptr, false},
        {"supervisor's notice", QivIpc::header(11), nullptr, false},
        {"queue list", message(QivIpc::QUEUE_INFO, {1, 9}), nullptr, false},
    };
    FakeService service;
    std::unique_ptr<Peer> peer;
    auto client = connect(service, peer);
    ASSERT_NE(peer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the client into a known state before each case: port 1111, alarm 7 raised, flag on.
        // The 12-byte alarm carries state 0 for the same id, so accepting it would show up as a
        // cancelled alarm.
        ASSERT_TRUE(peer->send(udpInfo({1111}) + alarm(7, 1) + swFlag(1)));
        ASSERT_TRUE(sync(*client, *peer));
        // Set after the sync, so the lines for the good messages are not in this mark and what it
        // holds belongs to the bad message and the heartbeat behind it.
        QivTest::LogMark log;
        ASSERT_TRUE(peer->send(c.bad));
        ASSERT_TRUE(sync(*client, *peer)) << "the stream is out of step";
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text().find("ERROR_LEVEL"), std::string::npos) << log.text();
        }
        if (c.clearsIds) {
            EXPECT_NE(log.text().find("Interprocess UDP_INFO_MSG received, number of results: 0"), std::string::npos);
        }
        EXPECT_EQ(idsOf(*client), c.clearsIds ? std::vector<uint32_t>{} : std::vector<uint32_t>{1111});
        EXPECT_EQ(client->getAlarms(), (std::map<uint32_t, bool>{{7, true}}));
        EXPECT_TRUE(client->getSWIncompatibilityFlag());
        EXPECT_TRUE(client->isConnected(false));
    }
}

// A payload above 64 KiB is never read or allocated: the link goes down and
// the next reconnect check brings it up again.
TEST_F(ClientLink, OversizedPayloadTakesTheLinkDown) {
    // 65537 is the first size above the limit and 0xFFFFFFFF the largest the field can hold.
    for (const uint32_t size : {65537u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        FakeService service;
        std::unique_ptr<Peer> peer;
        auto client = connect(service, peer);
        ASSERT_NE(peer, nullptr);
        QivTest::LogMark log;
        // Just the header is sent. The client has to decide on the announced size, since no
        // payload byte ever arrives.
        ASSERT_TRUE(peer->send(QivIpc::header(QivIpc::UDP_INFO, size)));
        EXPECT_TRUE(peer->closedWithin(3s));
        // Waited for separately: the service may see the closed socket before the client reports
        // the link as down.
        EXPECT_TRUE(waitUntil([&] { return !client->isConnected(false); }, 2s));
        EXPECT_NE(log.text().find("announced a payload of " + std::to_string(size) +
                                  " bytes (at most 65536 are accepted), the connection will be closed."),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(client->isConnected(true));
        auto again = service.accept();
        ASSERT_NE(again, nullptr);
        // A port list on the new connection shows that no leftover of the refused message is in
        // front of it.
        ASSERT_TRUE(again->send(udpInfo({40007})));
        ASSERT_TRUE(sync(*client, *again));
        EXPECT_EQ(idsOf(*client), std::vector<uint32_t>{40007});
    }
    // The largest payload accepted is read whole and skipped.
    FakeService service;
    std::unique_ptr<Peer> peer;
    auto client = connect(service, peer);
    ASSERT_NE(peer, nullptr);
    // The port list right behind the skipped 65536 bytes is the check: it parses only if exactly
    // that many bytes were consumed.
    ASSERT_TRUE(peer->send(withPayload(40, 65536) + udpInfo({40008})));
    ASSERT_TRUE(sync(*client, *peer));
    EXPECT_EQ(idsOf(*client), std::vector<uint32_t>{40008});
}

// Whatever ends the stream, the link goes down once, keeps what it learnt,
// and comes up again only when asked.
TEST_F(ClientLink, LossOfTheStreamTakesTheLinkDownUntilAsked) {
    struct Case {
        const char* name;
        Bytes last;  // sent before the service closes the connection
    };
    // Again 32 bytes, so the cut at 25 leaves 5 of the 12 payload bytes: the count is complete and
    // the first port is not.
    const Bytes info = udpInfo({40011, 40012});
    const std::vector<Case> cases = {
        {"closed between messages", {}},
        {"closed within a header", Bytes(info.begin(), info.begin() + 10)},
        {"closed within a payload", Bytes(info.begin(), info.begin() + 25)},
        {"closed after a one-byte header part", Bytes(info.begin(), info.begin() + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        std::unique_ptr<Peer> peer;
        auto client = connect(service, peer);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->send(udpInfo({40010}) + alarm(1, 1)));
        ASSERT_TRUE(sync(*client, *peer));
        // Kept for comparison below: the count has to stand still while the link is down and grow
        // by one when it comes back.
        const uint32_t links = client->linkCount();
        EXPECT_EQ(links, 1u);
        QivTest::LogMark log;
        if (!c.last.empty()) {
            ASSERT_TRUE(peer->send(c.last));
        }
        peer->close();
        ASSERT_TRUE(waitUntil([&] { return !client->isConnected(false); }, 3s));
        // The receive thread has ended rather than spinning on a dead link.
        EXPECT_TRUE(waitUntil([&] { return log.text().find("run, TIME: ") != std::string::npos; }, 2s))
            << log.text();
        // Leaves time for a second report to reach the log, so that the count of exactly one means
        // something.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(QivTest::occurrences(log.text(), "Exception: Connection lost (reset by pear) _disconnecting: "),
                  1u)
            << log.text();
        // Still the list from before the loss. Ports 40011 and 40012 came in an incomplete message
        // and must not appear, not even in part.
        EXPECT_EQ(idsOf(*client), std::vector<uint32_t>{40010});
        EXPECT_EQ(client->getAlarms(), (std::map<uint32_t, bool>{{1, true}}));
        // Nothing reconnects by itself.
        EXPECT_EQ(service.accept(300ms), nullptr);
        client->getConnections();  // dropped in silence while down

        EXPECT_EQ(client->linkCount(), links);

        // The link that comes up again is a new one, however alike it looks;
        // a check that finds it up counts none.
        ASSERT_TRUE(client->isConnected(true));
        EXPECT_EQ(client->linkCount(), links + 1);
        auto again = service.accept();
        ASSERT_NE(again, nullptr);
        client->getConnections();
        EXPECT_EQ(again->request(), std::make_optional<uint32_t>(QivIpc::CONNECTIONS_REQUEST));
        EXPECT_TRUE(client->isConnected(true));
        EXPECT_EQ(client->linkCount(), links + 1);
    }
}

// With an unchanged configuration a reconnect check keeps the link. Once the port differs, the
// same check closes the old link and connects to the new port, and the old one stays closed even
// when nobody answers on the new one.
TEST_F(ClientLink, APortChangeInTheConfigurationMovesTheLink) {
    FakeService first;
    FakeService second;
    std::unique_ptr<Peer> peer;
    auto client = connect(first, peer);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(client->isConnected(true));
    {
        QivTest::LogMark log;
        // Even a direct request to connect is refused while a link is up. The two checks after
        // this block show that no second connection reached the service and the first survived.
        EXPECT_FALSE(client->initializeBaseCon(first.port));
        EXPECT_NE(log.text().find("Connector already established, ignored endpoint: 127.0.0.1:" +
                                  std::to_string(first.port)),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(first.accept(200ms), nullptr);
    EXPECT_TRUE(client->isConnected(false));

    QivTest::LogMark log;
    second.configure();
    EXPECT_TRUE(client->isConnected(true));
    auto moved = second.accept();
    ASSERT_NE(moved, nullptr);
    // The old end has to be closed by the client, so the move leaves no second connection behind.
    EXPECT_TRUE(peer->closedWithin(2s));
    std::string missing;
    // The receiving thread of the old link must have ended before the new connection starts; the
    // order of these log lines shows it.
    EXPECT_TRUE(QivTest::inOrder(log.text(),
                                 {"Trying to close receiving thread...", "Trying to close receiving thread...DONE.",
                                  "Trying to start connection to endpoint: 127.0.0.1:" + std::to_string(second.port)},
                                 missing))
        << missing << "\n" << log.text();
    client->monitor();
    EXPECT_EQ(moved->request(), std::make_optional<uint32_t>(QivIpc::MONITOR));

    // Nobody listens on the port now configured: the link stays down.
    linktest::setUserKey("network/service-port", std::to_string(linktest::freeTcpPort()));
    // The check itself takes the old link down: it fails to connect, and the previous service sees
    // its connection closed.
    EXPECT_FALSE(client->isConnected(true));
    EXPECT_TRUE(moved->closedWithin(2s));
    EXPECT_FALSE(client->isConnected(false));
}

// Each request is one header-only message, written whole however many
// threads send at once; a link that is down sends nothing and logs nothing.
TEST_F(ClientLink, RequestsGoOutWhole) {
    {
        QivTest::LogMark log;
        linktest::setUserKey("network/service-port", std::to_string(linktest::freeTcpPort()));
        InterProcessClient down;
        EXPECT_FALSE(down.isConnected(false));
        // A second mark inside the first: the failed construction does log, and starting here
        // leaves those lines out, so the text must be empty after the two requests.
        QivTest::LogMark quiet;
        down.terminateService();
        down.getConnections();
        EXPECT_EQ(quiet.text(), "");
        EXPECT_NE(log.text().find("Something went wrong! Connector will be deleted..."), std::string::npos);
    }
    FakeService service;
    std::unique_ptr<Peer> peer;
    auto client = connect(service, peer);
    ASSERT_NE(peer, nullptr);
    // Pairs each call with the type it should put on the wire, so a new request can be covered by
    // adding a row.
    const std::vector<std::pair<std::function<void()>, uint32_t>> requests = {
        {[&] { client->getConnections(); }, QivIpc::CONNECTIONS_REQUEST},
        {[&] { client->monitor(); }, QivIpc::MONITOR},
        {[&] { client->updateSWStatus(); }, QivIpc::SW_INCOMPATIBILITY},
        {[&] { client->terminateService(); }, QivIpc::TERMINATE_SERVICE},
        {[&] { client->restartMIDIEngine(); }, QivIpc::RESTART_MIDI_ENGINE},
    };
    for (const auto& [call, type] : requests) {
        call();
        auto header = peer->read(QivIpc::kHeaderSize, 2s);
        ASSERT_TRUE(header.has_value());
        // Compares all 20 bytes, so a wrong version, a payload size other than 0 or a changed
        // reserved word fails as well as a wrong type.
        EXPECT_EQ(*header, QivIpc::header(type));
    }

    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Declared after the client on purpose to be destroyed before it: a future from std::async
    // waits for its thread, so even when an assertion below returns early, no sender still uses
    // the client.
    std::vector<std::future<void>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < kEach; ++i) client->monitor();
        }));
    }
    // Reads 4 x 200 = 800 headers in steps of 20 bytes. If two threads' writes were mixed, the
    // bytes at one of these steps would no longer form a monitor header.
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto header = peer->read(QivIpc::kHeaderSize, 3s);
        ASSERT_TRUE(header.has_value()) << i;
        ASSERT_EQ(*header, QivIpc::header(QivIpc::MONITOR)) << i;
    }
    for (auto& s : senders) s.get();
}

// The runtime's connector factory gets this client through the hook.
TEST_F(ClientLink, TheRuntimeMakesThisClient) {
    FakeService service;
    service.configure();
    std::unique_ptr<Qiv::IInterProcessClientLink> link = Qiv::InterProcessHooks::makeClient();
    ASSERT_NE(link, nullptr);
    auto peer = service.accept();
    ASSERT_NE(peer, nullptr);
    // A reconnect check on a link that is up must keep it: the request below is read from the
    // connection accepted before.
    EXPECT_TRUE(link->isConnected(true));
    link->getConnections();
    EXPECT_EQ(peer->request(), std::make_optional<uint32_t>(QivIpc::CONNECTIONS_REQUEST));
    // Sent in falling order, so the comparison below also fails if the list were sorted on the
    // way.
    ASSERT_TRUE(peer->send(udpInfo({40021, 40020})));
    InterProcessMode::MODE mode = static_cast<InterProcessMode::MODE>(7);
    // Polls for the result instead of using sync, which needs an InterProcessClient and not the
    // interface held here.
    EXPECT_TRUE(waitUntil([&] { return link->getIDs(mode) == std::vector<uint32_t>{40021, 40020}; }, 2s));
    EXPECT_EQ(mode, InterProcessMode::MODE_UDP);
    // Stopping takes the link down at once for the caller, and the service sees the end of the
    // stream.
    link->stop();
    EXPECT_FALSE(link->isConnected(false));
    EXPECT_TRUE(peer->closedWithin(2s));
}

}  // namespace
