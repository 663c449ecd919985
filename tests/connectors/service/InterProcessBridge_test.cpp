#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <set>

#include "../../../tools/ipc_client/IpcClient.h"
#include "LinkTestSupport.h"
#include "connectors/service/InterProcessConnectionUDP.h"
#include "proxy/messages/ZorvTypes.h"
#include "support/OtherUser.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Qiv::InterProcessConnectionUDP;
using QivTest::waitUntil;

// A device frame: 13-byte header, then the body.
Bytes frame(uint8_t ifVersion, uint8_t type, uint32_t receiver, uint32_t sender, const Bytes& body = {},
            int lengthField = -1) {
    Bytes out{ifVersion, type};
    const auto length = static_cast<uint16_t>(lengthField < 0 ? body.size() : lengthField);
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    QivIpc::put32(out, receiver);
    QivIpc::put32(out, sender);
    out.push_back(0x21);  // sequence
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes bytesOf(const Qiv::ConnectionDataBean& bean) {
    return Bytes(bean.data.get(), bean.data.get() + bean.size);
}

// Everything the bridge has queued to the unit so far.
class Queued {
public:
    explicit Queued(QivTest::TestProxy& proxy) : proxy(proxy) {}
    std::vector<Bytes>& frames() {
        for (auto& bean : proxy.drain()) all.push_back(bytesOf(bean));
        return all;
    }
    bool waitFor(std::size_t count) {
        return waitUntil([&] { return frames().size() >= count; }, 2s);
    }

private:
    QivTest::TestProxy& proxy;
    std::vector<Bytes> all;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(client.open(error)) << error;
        ASSERT_TRUE(stranger.open(error)) << error;
        port = linktest::freeUdpPort();
        bridge = std::make_unique<InterProcessConnectionUDP>(Qiv::ASIOBoost::getService(), port);
    }

    // First: the log must be set up before anything logs.
    QivTest::ScratchRoot& root = QivTest::ScratchRoot::get();
    uint16_t port = 0;
    std::shared_ptr<QivTest::TestProxy> proxy = linktest::openProxy(4096);
    std::unique_ptr<InterProcessConnectionUDP> bridge;
    QivIpc::BridgeSocket client;
    QivIpc::BridgeSocket stranger;
};

TEST_F(Bridge, ServesItsFirstSenderOnlyBothWays) {
    QivTest::LogMark mark;
    bridge->initialize(7, 4096, proxy);
    EXPECT_EQ(bridge->getId(), port);
    ASSERT_EQ(proxy->mediatorList().size(), 1u);
    Queued queued(*proxy);

    // Unit frames before the client has spoken go nowhere.
    Bytes unitFrame = frame(2, 10, 0x2001, 4096);
    EXPECT_TRUE(bridge->forward(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size())));

    const Bytes pair = frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 3, 0});
    ASSERT_TRUE(client.sendTo(port, pair));
    ASSERT_TRUE(queued.waitFor(1));
    EXPECT_EQ(queued.frames()[0], pair);
    EXPECT_FALSE(client.receive(100ms).has_value());

    proxy->receiveRaw(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size()));
    auto back = client.receive(2s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, unitFrame);
    EXPECT_EQ(back->second, port);

    // Another local program is neither heard nor answered.
    const Bytes foreign = frame(2, ZORV_MSG_PAIR, 4096, 0x3001, {60, 1, 0, 5, 0});
    ASSERT_TRUE(stranger.sendTo(port, foreign));
    ASSERT_TRUE(stranger.sendTo(port, foreign));
    ASSERT_TRUE(mark.eventually("dropped, the bridge serves 127.0.0.1:" + std::to_string(client.localPort())));
    proxy->receiveRaw(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size()));
    EXPECT_TRUE(client.receive(2s).has_value());
    EXPECT_FALSE(stranger.receive(200ms).has_value());
    EXPECT_EQ(mark.count("dropped, the bridge serves"), 1u);

    // Datagrams shorter than a header and the disconnect notice (which frees
    // the bridge, so it comes last) reach nobody.
    ASSERT_TRUE(client.sendTo(port, {2, 1, 0, 0, 0}));
    ASSERT_TRUE(client.sendTo(port, {1}));
    EXPECT_TRUE(mark.eventually("Disconnect called from HOST client."));
    EXPECT_TRUE(mark.eventually("Datagram of 5 bytes is shorter than a frame header, dropped."));
    EXPECT_EQ(queued.frames().size(), 1u);
    EXPECT_FALSE(mark.contains("sender: 12289"));  // 0x3001 was never noted

    // Stopping tells the unit once that the paired client is gone.
    bridge->stop();
    bridge->stop();
    ASSERT_EQ(queued.frames().size(), 2u);
    const Bytes& gone = queued.frames()[1];
    ASSERT_GE(gone.size(), 13u);
    EXPECT_EQ(gone[0], 2);
    EXPECT_EQ(gone[1], ZORV_MSG_CLIENT_DISCONNECT);
    EXPECT_EQ(QivIpc::get32(gone.data() + 4), ZORV_ID_DEFAULT_RECEIVER);
    EXPECT_EQ(QivIpc::get32(gone.data() + 8), 0x2001u);
    EXPECT_TRUE(proxy->mediatorList().empty());
    EXPECT_FALSE(bridge->isValid());
    // The port is free again.
    linktest::Holder again(SOCK_DGRAM, port);
    EXPECT_TRUE(again.bound);
}

// A client runtime makes a new connector (a new local port) whenever it
// connects to a unit again, and closing a connector sends the one-byte
// notice, possibly to a bridge that a restarted service has made on the same
// port since.
TEST_F(Bridge, TheClientsDisconnectNoticeHandsTheBridgeOnAndLocksNothing) {
    QivTest::LogMark mark;
    bridge->initialize(7, 4096, proxy);
    Queued queued(*proxy);
    Bytes unitFrame = frame(2, 10, 0x2001, 4096);
    const auto fromUnit = [&] {
        proxy->receiveRaw(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size()));
    };

    // A stale notice first: nobody is served yet, and nothing is sent.
    ASSERT_TRUE(stranger.sendTo(port, {0xFA}));
    ASSERT_TRUE(mark.eventually("Disconnect called from HOST client."));
    fromUnit();
    EXPECT_TRUE(bridge->isValid());
    const Bytes heartbeat = frame(2, 9, 4096, 0x2001);
    ASSERT_TRUE(client.sendTo(port, heartbeat));
    ASSERT_TRUE(queued.waitFor(1));
    fromUnit();
    ASSERT_TRUE(client.receive(2s).has_value());
    EXPECT_FALSE(stranger.receive(100ms).has_value());

    // The client's notice frees the bridge for its next connector; the old
    // one is a stranger from then on.
    ASSERT_TRUE(client.sendTo(port, {0xFA}));
    ASSERT_TRUE(mark.eventually("Bridge " + std::to_string(port) + " released by its client at 127.0.0.1:" +
                                std::to_string(client.localPort())));
    // Its old port may be anyone's by now: the unit's frames go nowhere.
    fromUnit();
    EXPECT_FALSE(client.receive(200ms).has_value());
    QivIpc::BridgeSocket next;
    std::string error;
    ASSERT_TRUE(next.open(error)) << error;
    ASSERT_TRUE(next.sendTo(port, heartbeat));
    ASSERT_TRUE(queued.waitFor(2));
    ASSERT_TRUE(client.sendTo(port, heartbeat));
    ASSERT_TRUE(mark.eventually("dropped, the bridge serves 127.0.0.1:" + std::to_string(next.localPort())));
    fromUnit();
    EXPECT_TRUE(next.receive(2s).has_value());
    EXPECT_FALSE(client.receive(200ms).has_value());
    EXPECT_EQ(queued.frames().size(), 2u);
    EXPECT_TRUE(bridge->isValid());
    bridge->stop();
}

// Bridge ports are easy to guess: whatever reaches a bridge before its
// client's first frame must not take the bridge from that client.
TEST_F(Bridge, OnlyAFrameFromItsClientsUserTakesTheBridge) {
    struct Case {
        const char* name;
        bool otherUser;  // sent by another user's socket, else by one of the client's user
        Bytes datagram;
    };
    const std::vector<Case> table = {
        {"empty datagram", false, {}},
        {"empty datagram of another user", true, {}},
        {"shorter than a header", false, {2, 1, 0, 0, 0}},
        {"length field says more than came", false, frame(2, 1, 4096, 0x3001, {1, 2}, 7)},
        {"length field says less than came", false, frame(2, 1, 4096, 0x3001, {1, 2, 3}, 1)},
        {"unknown interface version", false, frame(9, 1, 4096, 0x3001, {1, 2})},
        {"frame of another user", true, frame(2, ZORV_MSG_PAIR, 4096, 0x3001, {60, 1, 0, 5, 0})},
    };
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        auto caseProxy = linktest::openProxy(4096);
        const uint16_t casePort = linktest::freeUdpPort();
        InterProcessConnectionUDP caseBridge(Qiv::ASIOBoost::getService(), casePort);
        caseBridge.initialize(7, 4096, caseProxy);
        Queued queued(*caseProxy);
        QivTest::LogMark mark;
        if (row.otherUser) {
            QivTest::OtherUserTasks other;
            other.spawn([&] {
                QivIpc::BridgeSocket socket;
                std::string error;
                return socket.open(error) && socket.sendTo(casePort, row.datagram);
            });
            other.start();
            ASSERT_EQ(other.waitAll(), 0);
        } else {
            ASSERT_TRUE(stranger.sendTo(casePort, row.datagram));
        }
        ASSERT_TRUE(mark.eventually("Bridge " + std::to_string(casePort) + ": datagram from 127.0.0.1:"))
            << mark.text();
        EXPECT_FALSE(mark.contains(" serves client at ")) << mark.text();

        // The client's first frame takes the bridge, both ways.
        const Bytes own = frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 3, 0});
        ASSERT_TRUE(client.sendTo(casePort, own));
        ASSERT_TRUE(queued.waitFor(1));
        EXPECT_EQ(queued.frames(), std::vector<Bytes>{own});
        Bytes unitFrame = frame(2, 10, 0x2001, 4096);
        caseProxy->receiveRaw(reinterpret_cast<char*>(unitFrame.data()), static_cast<uint32_t>(unitFrame.size()));
        auto back = client.receive(2s);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->first, unitFrame);
        EXPECT_EQ(mark.count(": datagram from "), 1u) << mark.text();
        caseBridge.stop();
    }
}

TEST_F(Bridge, PairRequestsAreNotedWithinTheDatagram) {
    struct Case {
        const char* name;
        Bytes datagram;
        int noted;  // virtual id, or -1 for nothing
    };
    Bytes cutShort = frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0}, 5);  // says 5, carries 3
    const std::vector<Case> table = {
        {"five-byte body", frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 3, 0}), 3},
        {"exactly 17 bytes", frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 9}), 9},
        {"length 5, 16 bytes sent", cutShort, 250},
        {"length field 2", frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1}), 250},
        {"length field 0", frame(2, ZORV_MSG_PAIR, 4096, 0x2001), -1},
        {"interface version 1", frame(1, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1, 0, 3, 0}), -1},
        {"not a pair request", frame(2, 1, 4096, 0x2001, {1, 2, 3, 4, 5}), -1},
        {"12 bytes", Bytes{2, ZORV_MSG_PAIR, 5, 0, 0, 16, 0, 0, 1, 32, 0, 0}, -1},
    };
    for (const Case& row : table) {
        auto caseProxy = linktest::openProxy(4096);
        InterProcessConnectionUDP caseBridge(Qiv::ASIOBoost::getService(), linktest::freeUdpPort());
        caseBridge.initialize(7, 4096, caseProxy);
        QivTest::LogMark mark;
        // An exact-size copy, so that a read past the datagram is caught.
        std::vector<unsigned char> exact(row.datagram.begin(), row.datagram.end());
        caseBridge.processZorv(exact.data(), static_cast<uint32_t>(exact.size()));
        caseBridge.stop();
        std::size_t disconnects = 0;
        for (auto& bean : caseProxy->drain()) {
            if (bytesOf(bean)[1] == ZORV_MSG_CLIENT_DISCONNECT) ++disconnects;
        }
        if (row.noted < 0) {
            EXPECT_FALSE(mark.contains("Adding pair info")) << row.name;
            EXPECT_EQ(disconnects, 0u) << row.name;
        } else {
            EXPECT_TRUE(mark.contains("Adding pair info: sender: 8193, receiver: 4096, virtualId: " +
                                      std::to_string(row.noted)))
                << row.name << "\n" << mark.text();
            EXPECT_EQ(disconnects, 1u) << row.name;
        }
        if (row.datagram[0] == 1) {
            EXPECT_TRUE(mark.contains("ZORV VERSION 1 pair message is not supported anymore!"));
        }
    }

    // Two receivers for one sender: two disconnects, both from that sender.
    bridge->initialize(7, 4096, proxy);
    for (uint32_t receiver : {4096u, 4100u}) {
        Bytes pair = frame(2, ZORV_MSG_PAIR, receiver, 0x2001, {60, 1, 0, 3, 0});
        bridge->processZorv(pair.data(), static_cast<uint32_t>(pair.size()));
    }
    bridge->stop();
    auto sent = proxy->drain();
    ASSERT_EQ(sent.size(), 2u);
    for (auto& bean : sent) {
        const Bytes gone = bytesOf(bean);
        EXPECT_EQ(gone[1], ZORV_MSG_CLIENT_DISCONNECT);
        EXPECT_EQ(QivIpc::get32(gone.data() + 4), ZORV_ID_DEFAULT_RECEIVER);
        EXPECT_EQ(QivIpc::get32(gone.data() + 8), 0x2001u);
    }
}

// The senders the bridge's stop tells the unit of, one entry per message.
std::multiset<uint32_t> toldGone(QivTest::TestProxy& proxy) {
    std::multiset<uint32_t> senders;
    for (auto& bean : proxy.drain()) {
        const Bytes sent = bytesOf(bean);
        if (sent[1] == ZORV_MSG_CLIENT_DISCONNECT) senders.insert(QivIpc::get32(sent.data() + 8));
    }
    return senders;
}

// A pair ends when the client unpairs it or says its sender is gone; the
// unit hears at the stop of the pairs still live only.
TEST_F(Bridge, APairEndsWithTheClientsUnpairOrGoneSender) {
    const auto pairWith = [](uint32_t sender, uint32_t receiver, uint8_t vid) {
        return frame(2, ZORV_MSG_PAIR, receiver, sender, {60, 1, 0, vid, 0});
    };
    const auto unpair = [](uint32_t sender, uint32_t receiver, uint8_t vid) {
        return frame(2, ZORV_MSG_UNPAIR, receiver, sender, {vid});
    };
    const auto gone = [](uint32_t sender) { return frame(2, ZORV_MSG_CLIENT_DISCONNECT, 0xFFFB, sender); };
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        std::multiset<uint32_t> told;
    };
    const std::vector<Case> table = {
        {"unpaired", {pairWith(0x2001, 4096, 3), unpair(0x2001, 4096, 3)}, {}},
        {"sender gone", {pairWith(0x2001, 4096, 3), pairWith(0x2001, 4100, 5), gone(0x2001)}, {}},
        {"another virtual id unpaired", {pairWith(0x2001, 4096, 3), unpair(0x2001, 4096, 5)}, {0x2001}},
        {"one of two virtual ids unpaired",
         {pairWith(0x2001, 4096, 3), pairWith(0x2001, 4096, 5), unpair(0x2001, 4096, 3)},
         {0x2001}},
        {"both virtual ids unpaired",
         {pairWith(0x2001, 4096, 3), pairWith(0x2001, 4096, 5), unpair(0x2001, 4096, 5), unpair(0x2001, 4096, 3)},
         {}},
        {"another receiver unpaired", {pairWith(0x2001, 4096, 3), unpair(0x2001, 4100, 3)}, {0x2001}},
        {"another sender gone", {pairWith(0x2001, 4096, 3), gone(0x2002)}, {0x2001}},
        {"whole unit unpaired without a virtual id",
         {frame(2, ZORV_MSG_PAIR, 4096, 0x2001, {60, 1}), frame(2, ZORV_MSG_UNPAIR, 4096, 0x2001)},
         {}},
        {"paired again after the unpair",
         {pairWith(0x2001, 4096, 3), unpair(0x2001, 4096, 3), pairWith(0x2001, 4096, 3)},
         {0x2001}},
        {"interface version 1 unpair", {pairWith(0x2001, 4096, 3), frame(1, ZORV_MSG_UNPAIR, 4096, 0x2001, {3})},
         {0x2001}},
        {"unpair of 12 bytes", {pairWith(0x2001, 4096, 3), Bytes{2, ZORV_MSG_UNPAIR, 1, 0, 0, 16, 0, 0, 1, 32, 0, 0}},
         {0x2001}},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        auto caseProxy = linktest::openProxy(4096);
        InterProcessConnectionUDP caseBridge(Qiv::ASIOBoost::getService(), linktest::freeUdpPort());
        caseBridge.initialize(7, 4096, caseProxy);
        for (const Bytes& datagram : row.datagrams) {
            std::vector<unsigned char> exact(datagram.begin(), datagram.end());
            EXPECT_TRUE(caseBridge.processZorv(exact.data(), static_cast<uint32_t>(exact.size())));
        }
        caseBridge.stop();
        EXPECT_EQ(toldGone(*caseProxy), row.told);
    }
}

// Client sender ids are not reused: the bound holds for the pairs live at
// once, and a pair beyond it is refused rather than left for the unit to keep.
TEST_F(Bridge, LivePairsAreBoundedAndOneMoreIsRefused) {
    QivTest::LogMark mark;
    bridge->initialize(7, 4096, proxy);
    Queued queued(*proxy);
    uint32_t probes = 0;
    // One datagram, then a heartbeat of its own behind it: once the heartbeat
    // is queued, the datagram has been taken or refused.
    const auto through = [&](const Bytes& datagram) {
        const Bytes probe = frame(2, 9, 4096, 0x70000000 + ++probes);
        return client.sendTo(port, datagram) && client.sendTo(port, probe) &&
               waitUntil([&] { return !queued.frames().empty() && queued.frames().back() == probe; }, 10s);
    };
    const auto pairWith = [](uint32_t sender, uint8_t vid) {
        return frame(2, ZORV_MSG_PAIR, 4096, sender, {60, 1, 0, vid, 0});
    };
    const auto reached = [&](const Bytes& datagram) {
        return std::count(queued.frames().begin(), queued.frames().end(), datagram);
    };

    const auto take = [&](Bytes datagram) {
        return bridge->processZorv(datagram.data(), static_cast<uint32_t>(datagram.size()));
    };

    // A long session: far more senders than the bound, each gone before the
    // next, then as many live at once as the bound.
    for (uint32_t sender = 0x1000; sender < 0x1000 + 400; ++sender) {
        ASSERT_TRUE(take(pairWith(sender, 3))) << sender;
        ASSERT_TRUE(take(frame(2, ZORV_MSG_CLIENT_DISCONNECT, 0xFFFB, sender)));
    }
    const uint32_t limit = Qiv::AbstractInterProcessConnection::kMaxLivePairs;
    for (uint32_t sender = 0x2000; sender < 0x2000 + limit - 1; ++sender) {
        ASSERT_TRUE(take(pairWith(sender, 3))) << sender;
    }
    ASSERT_TRUE(through(pairWith(0x2000 + limit - 1, 3)));
    EXPECT_EQ(reached(pairWith(0x2000 + limit - 1, 3)), 1);
    EXPECT_FALSE(mark.contains(" refused: ")) << mark.text();

    // At the bound: a pair already live still goes through; a new one, even
    // another virtual id of a live sender, does not, and is logged once.
    ASSERT_TRUE(through(pairWith(0x2000, 3)));
    EXPECT_EQ(reached(pairWith(0x2000, 3)), 1);
    for (const Bytes& refused : {pairWith(0x3000, 3), pairWith(0x2000, 4)}) {
        ASSERT_TRUE(through(refused));
        EXPECT_EQ(reached(refused), 0);
    }
    EXPECT_EQ(mark.count("Pair of sender 12288 with 4096 refused: the bridge of client 7 holds " +
                         std::to_string(limit) + " live pairs already."),
              1u)
        << mark.text();
    EXPECT_EQ(mark.count(" refused: "), 1u);

    // Once a pair ends there is room again.
    ASSERT_TRUE(through(frame(2, ZORV_MSG_UNPAIR, 4096, 0x2001, {3})));
    ASSERT_TRUE(through(pairWith(0x3000, 3)));
    EXPECT_EQ(reached(pairWith(0x3000, 3)), 1);
    ASSERT_TRUE(through(pairWith(0x3001, 3)));
    EXPECT_EQ(mark.count(" refused: "), 2u);

    const auto before = static_cast<std::ptrdiff_t>(queued.frames().size());
    bridge->stop();
    std::multiset<uint32_t> told;
    for (auto it = queued.frames().begin() + before; it != queued.frames().end(); ++it) {
        ASSERT_EQ((*it)[1], ZORV_MSG_CLIENT_DISCONNECT);
        told.insert(QivIpc::get32(it->data() + 8));
    }
    std::multiset<uint32_t> live;
    for (uint32_t sender = 0x2000; sender < 0x2000 + limit; ++sender) {
        if (sender != 0x2001) live.insert(sender);
    }
    live.insert(0x3000);
    EXPECT_EQ(told, live);
}

TEST_F(Bridge, AFailedSendInsideTheMediatorCallEndsTheBridgeWithoutBlocking) {
    QivTest::LogMark mark;
    bridge->initialize(7, 4096, proxy);
    ASSERT_TRUE(client.sendTo(port, frame(2, 1, 4096, 0x2001, {1, 2})));
    ASSERT_TRUE(waitUntil([&] { return !proxy->drain().empty(); }, 2s));
    EXPECT_TRUE(bridge->isValid());
    // Larger than any datagram: the send fails while the proxy holds its mediator lock.
    std::vector<char> huge(70000, 0x11);
    proxy->receiveRaw(huge.data(), static_cast<uint32_t>(huge.size()));
    EXPECT_TRUE(mark.contains("Exception during send - we need to reminate..."));
    EXPECT_FALSE(bridge->isValid());
    bridge->stop();
    EXPECT_TRUE(proxy->mediatorList().empty());
}

TEST_F(Bridge, InvalidProxyOrBusyPort) {
    bridge->initialize(7, 4096, proxy);
    EXPECT_TRUE(bridge->isValid());
    QivTest::LogMark mark;
    proxy->close();
    EXPECT_FALSE(bridge->isValid());
    EXPECT_TRUE(mark.contains("Proxy isn't valid: 4096, or thread was requested to close: 0"));

    EXPECT_THROW(InterProcessConnectionUDP(Qiv::ASIOBoost::getService(), port), boost::system::system_error);
}

// A bridge whose receive follows a script: E throws, F gives a frame; once
// the script is used up it blocks until stopped.
class ScriptedBridge : public Qiv::AbstractInterProcessConnection {
public:
    ~ScriptedBridge() override { stop(); }

    void add(const std::string& steps) {
        std::lock_guard<std::mutex> guard(scriptMutex);
        script.insert(script.end(), steps.begin(), steps.end());
        wake.notify_all();
    }
    bool usedUp() {
        std::lock_guard<std::mutex> guard(scriptMutex);
        return script.empty() && waiting;
    }
    bool forward(char*, uint32_t) override { return true; }
    uint32_t receive(unsigned char* buffer, uint32_t) override {
        std::unique_lock<std::mutex> guard(scriptMutex);
        waiting = true;
        wake.wait(guard, [&] { return !script.empty() || woken; });
        waiting = false;
        if (woken) return 0;
        const char step = script.front();
        script.pop_front();
        if (step == 'E') throw std::runtime_error("scripted failure");
        const Bytes f = frame(2, 1, 4096, 0x2001, {1, 2});
        std::copy(f.begin(), f.end(), buffer);
        return static_cast<uint32_t>(f.size());
    }

protected:
    void wakeReceiver() override {
        std::lock_guard<std::mutex> guard(scriptMutex);
        woken = true;
        wake.notify_all();
    }

private:
    std::mutex scriptMutex;
    std::condition_variable wake;
    std::deque<char> script;
    bool waiting = false;
    bool woken = false;
};

TEST(BridgeReceiveLoop, TwentyOneFailuresInARowEndItAFrameInBetweenStartsTheCountAgain) {
    QivTest::ScratchRoot::get();
    auto proxy = linktest::openProxy(4096);
    ScriptedBridge scripted;
    QivTest::LogMark mark;
    scripted.initialize(7, 4096, proxy);
    scripted.add(std::string(20, 'E') + "F" + std::string(20, 'E'));
    ASSERT_TRUE(waitUntil([&] { return scripted.usedUp(); }, 2s));
    EXPECT_TRUE(scripted.isValid());
    EXPECT_EQ(mark.count("Exception in receiver: scripted failure"), 40u);
    EXPECT_TRUE(mark.contains("exception counter: 19"));
    EXPECT_FALSE(mark.contains("exception counter: 20"));

    scripted.add("E");
    ASSERT_TRUE(mark.eventually("Connection failed - receive thread will quit."));
    EXPECT_TRUE(mark.contains("exception counter: 20"));
    EXPECT_TRUE(waitUntil([&] { return !scripted.isValid(); }, 2s));
    EXPECT_TRUE(mark.contains("or thread was requested to close: 1"));
    scripted.stop();
}

}  // namespace
