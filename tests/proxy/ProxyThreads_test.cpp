/*
 * Runs one connection under load from several threads and checks that nothing is lost or left
 * over. Three clients send requests, pair and unpair, while one thread registers and removes
 * listeners and another delivers records and replaces the element tree; a fake unit answers the
 * clients. The clients finish first, then the other two threads are told to stop, and the unit
 * stops last. After that all requests must have been answered and the registries must be empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/messages/SendMessages.h"
#include "core/LoggerQiv.h"
#include "support/FakeConnection.h"
#include "support/TempInstallRoot.h"

namespace {

using namespace QivTest;
using Qiv::ConnectionEntry;
using Qiv::ConnectionPoint;
using Qiv::IConnectionPoint;

// Returns a new tree on each call, so the updating thread hands over one that no other thread is
// using.
ConnectionPoint unitTree() {
    ConnectionPoint point(ConnectionEntry(1, 100, 21, 1, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    ConnectionEntry multi(1, 5, 11, 1, 2, 1, IConnectionPoint::POINT_CHILD);
    multi.setVirtualChannelsNo(16);
    point.addChild(multi);
    point.addChild(ConnectionEntry(1, 7, 3, 1, 2, 2, IConnectionPoint::POINT_CHILD));
    return point;
}

// Clients, a unit, registrations and element updates all at once on one
// connection; run under ThreadSanitizer as well.
TEST(ProxyThreads, ClientsUnitAndRegistriesInParallel) {
    // The log lines are part of what runs concurrently; the log is opened
    // before any thread starts.
    static QivTest::TempInstallRoot root;
    Qiv::LoggerQiv::GetInstance()->initialize("proxy_threads");
    QIV_LOG_INFO("start");

    auto proxy = std::make_shared<TestProxy>();
    RecordingDelegate delegate;
    proxy->setDelegate(&delegate);
    proxy->setRoot(unitTree());
    proxy->setTimeouts(1000, 5000);
    proxy->open();

    FakeUnit unit(*proxy, [](const Qiv::ConnectionDataBean& bean) -> std::shared_ptr<Qiv::IReplyMessage> {
        // A generic reply repeats the request's number so that it finds the right waiter. The
        // answer to an unpair has number 0, which wakes no waiter.
        const auto h = headerOf(bean);
        if (h.msg_type == ZORV_MSG_PAIR) return pairReplyV2(h.seq, true, 0, 55);
        if (h.msg_type == ZORV_MSG_UNPAIR) return record(46, 0, 5);  // goes to the trigger listeners
        return record(ZORV_MSG_GENERIC_REPLY, h.seq, h.receiver);
    });

    constexpr int rounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> paired{0};
    std::vector<std::thread> threads;

    for (uint32_t client = 0; client < 3; ++client) {
        // The client number is captured by value because the loop changes it while the threads
        // run. The rest is shared by reference and outlives the threads, which are joined below.
        // Each client has its own id and channel on the shared element 5, so their pairings do not
        // collide.
        threads.emplace_back([&, client] {
            for (int i = 0; i < rounds; ++i) {
                Qiv::EmptyMsg request(ZORV_ID_SERVICE, 100, ZORV_MSG_SW_UPGRADE_STOP);
                auto reply = proxy->send(request, 5000);
                // Three clients wait at the same time, so a reply counts only if it carries the
                // number of this very request.
                if (reply && reply->getSequenceNumber() == request.getSeq()) ++answered;
                const auto vid = static_cast<uint8_t>(client);
                if (proxy->pair(2000 + client, 5, ZORV_PRIORITY_DEFAULT, false, false, vid, 0) == 0) ++paired;
                proxy->isPaired(5, vid);
                proxy->unpair(2000 + client, 5);
            }
        });
    }

    // The listeners live on this thread's stack and must be unregistered before it ends. The flag
    // is tested only between full rounds, so a stop cannot leave one registered.
    threads.emplace_back([&] {  // registrations come and go
        RecordingListener trigger, message;
        RecordingParamListener param;
        RecordingMediator mediator;
        while (!done) {
            proxy->registerMsgTriggerListener(&trigger, 46);
            proxy->registerMsgListener(&message, 7, 46);
            proxy->registerParamListener(&param, 2000);
            proxy->registerMediator(&mediator);
            std::this_thread::yield();
            proxy->unregisterMsgTriggerListener(&trigger);
            proxy->unregisterMsgListener(&message, 7);
            proxy->unregisterParamListener(&param);
            proxy->unregisterMediator(&mediator);
        }
    });

    threads.emplace_back([&] {  // the receiver's own work on the proxy
        char frame[ZORV_HEADER_SIZE] = {2, 46};
        while (!done) {
            proxy->deliver(record(46, 0, 7));
            proxy->receiveRaw(frame, sizeof(frame));
            // Replaces the tree while clients are pairing. Element 5 is in each new tree, so their
            // pairings must survive the exchange.
            proxy->updateConnectionInfo(unitTree());
            proxy->getElements();
            proxy->getElement(5);
            proxy->isValid();
            std::this_thread::yield();
        }
    });

    // The clients are joined before the flag is set, which keeps the other two threads busy for as
    // long as the clients run. The unit has to answer until then, or the remaining calls would
    // time out.
    for (std::size_t i = 0; i < 3; ++i) threads[i].join();
    done = true;
    for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
    unit.stop();

    // Three clients with 40 rounds each make 120, so a single lost or mixed-up reply fails the
    // test.
    EXPECT_EQ(answered, 3 * rounds);
    EXPECT_EQ(paired, 3 * rounds);
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
    EXPECT_TRUE(proxy->pairList().empty());
    EXPECT_EQ(proxy->triggerListenerCount(), 0u);
    EXPECT_TRUE(proxy->mediatorList().empty());
    EXPECT_FALSE(delegate.messages().empty());
}

}  // namespace
