/*
 * Checks a connection proxy without a real connection: what it queues for sending, how a
 * synchronous send meets its reply, and how the element tree and pair list change. Messages are
 * pushed into the proxy, and drain() hands back the queued frames for inspection. A new proxy
 * refuses messages until open(), and endSender() makes it refuse them again, so the position of
 * these calls decides what a test expects. Synchronous sends register a listener by sequence
 * number, and the tests check that none stays behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "proxy/messages/SendMessages.h"
#include "support/FakeConnection.h"

namespace {

using namespace QivTest;
using Clock = std::chrono::steady_clock;
using Qiv::ConnectionEntry;
using Qiv::ConnectionPoint;
using Qiv::IConnectionPoint;

// A message with a scripted frame; sequence number from the frame.
class FakeMessage : public Qiv::DefaultMessage {
public:
    FakeMessage(uint32_t from, uint8_t type, uint8_t sequence, uint32_t frameSize = ZORV_HEADER_SIZE) {
        sender = from;
        receiver = 100;
        msgType = type;
        seq = sequence;
        size = frameSize;
    }
    // The payload length in the header is the frame size less the header, computed only when the
    // header fits: a smaller size would wrap the unsigned subtraction. Such short frames stay all
    // zero.
    std::shared_ptr<char> getMessage(uint32_t& out) override {
        out = size;
        if (size == 0 && nullFrame) return nullptr;
        // Allocates at least one byte, so a size of 0 can still give a non-null pointer. The array
        // deleter is needed because a plain shared_ptr<char> would call delete on memory from
        // new[].
        std::shared_ptr<char> frame(new char[size > 0 ? size : 1](), std::default_delete<char[]>());
        if (size >= ZORV_HEADER_SIZE) {
            zorv_header_str h{2, msgType, static_cast<uint16_t>(size - ZORV_HEADER_SIZE), receiver, sender, seq};
            zorv_write_header(frame.get(), h);
        }
        return frame;
    }
    uint32_t size;
    bool nullFrame = true;
};

class ConnectionProxyTest : public ::testing::Test {
protected:
    ConnectionProxyTest() { proxy->setTimeouts(1000, 1000); }

    // The root has id 100, the receiver of each FakeMessage, with children 5 and 7. The root type
    // is a parameter because getElement() finds the root only when it is a controller.
    static ConnectionPoint tree(IConnectionPoint::POINTTYPE rootType = IConnectionPoint::POINT_CONTROLLER) {
        ConnectionPoint point(ConnectionEntry(1, 100, 21, 1, 2, 0, rootType));
        point.addChild(ConnectionEntry(1, 5, 11, 1, 2, 1, IConnectionPoint::POINT_CHILD));
        point.addChild(ConnectionEntry(1, 7, 3, 1, 2, 2, IConnectionPoint::POINT_CHILD));
        return point;
    }

    std::shared_ptr<TestProxy> proxy = std::make_shared<TestProxy>();
    RecordingDelegate delegate;
};

TEST_F(ConnectionProxyTest, PushMessageQueuesOnlyWhileOpenAndMirrorsToTheDelegate) {
    proxy->setDelegate(&delegate);
    FakeMessage beforeOpen(1000, 1, 0);
    EXPECT_FALSE(proxy->pushMessage(beforeOpen));
    EXPECT_TRUE(proxy->drain().empty());

    proxy->open();
    FakeMessage client(1000, 6, 9, 20);
    FakeMessage surface(ZORV_ID_HUI, 1, 0);
    EXPECT_TRUE(proxy->pushMessage(client));
    EXPECT_TRUE(proxy->pushMessage(surface));
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].size, 20u);
    EXPECT_EQ(queued[0].sender, 1000u);
    EXPECT_EQ(queued[0].msgType, 6);
    EXPECT_EQ(queued[0].timeStamp, client.getTimeStamp());
    EXPECT_EQ(headerOf(queued[0]).seq, 9);
    EXPECT_EQ(queued[1].sender, ZORV_ID_HUI);

    proxy->endSender();
    FakeMessage afterSender(1000, 1, 0);
    EXPECT_FALSE(proxy->pushMessage(afterSender));
    EXPECT_TRUE(proxy->drain().empty());

    // every message but the surface's own reached the delegate, queued or not
    const std::vector<std::pair<uint32_t, uint8_t>> expected{{1000, 1}, {1000, 6}, {1000, 1}};
    // In push order: the message refused before open(), the queued client message, and the one
    // refused after endSender(). The ZORV_ID_HUI message was queued but is absent.
    EXPECT_EQ(delegate.messages(), expected);
}

// True here means only that nothing failed: no frame is queued and the delegate hears nothing.
TEST_F(ConnectionProxyTest, MessageWithoutFrameIsAcceptedAndGoesNowhere) {
    proxy->setDelegate(&delegate);
    proxy->open();
    FakeMessage nullFrame(1000, 1, 0, 0);
    FakeMessage emptyFrame(1000, 1, 0, 0);
    // Gives a real pointer with length 0, so testing the pointer alone would let an empty frame
    // into the queue.
    emptyFrame.nullFrame = false;
    EXPECT_TRUE(proxy->pushMessage(nullFrame));
    EXPECT_TRUE(proxy->pushMessage(emptyFrame));
    EXPECT_TRUE(proxy->drain().empty());
    EXPECT_TRUE(delegate.messages().empty());
}

TEST_F(ConnectionProxyTest, FailuresOfMessageOrDelegateAreContained) {
    struct ThrowingDelegate : RecordingDelegate {
        bool pushZorvMsg(Qiv::IMessage& message) override {
            RecordingDelegate::pushZorvMsg(message);
            throw std::runtime_error("engine failed");
        }
    } failing;
    struct BrokenMessage : FakeMessage {
        BrokenMessage() : FakeMessage(1000, 1, 0) {}
        std::shared_ptr<char> getMessage(uint32_t&) override { throw std::runtime_error("no frame"); }
    } broken;
    proxy->setDelegate(&failing);
    proxy->open();
    FakeMessage fine(1000, 1, 0);
    EXPECT_TRUE(proxy->pushMessage(fine)) << "queued although the delegate threw";
    // A throwing getMessage() yields false, unlike a missing frame, which yields true.
    EXPECT_FALSE(proxy->pushMessage(broken));
    EXPECT_EQ(proxy->drain().size(), 1u);
    EXPECT_EQ(failing.messages().size(), 1u) << "a message without frame skips the delegate";
}

TEST_F(ConnectionProxyTest, OneByteFrameIsQueuedWithoutAType) {
    proxy->open();
    FakeMessage tiny(1000, 1, 0, 1);
    EXPECT_TRUE(proxy->pushMessage(tiny));
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 1u);
    // The message has type 1, but the type sits in the second byte of a frame, which this one
    // lacks, so 0 is reported.
    EXPECT_EQ(queued[0].msgType, 0);
}

TEST_F(ConnectionProxyTest, PushMessageWithTimeoutIsNotImplemented) {
    proxy->open();
    FakeMessage msg(1000, 1, 0);
    try {
        proxy->pushMessage(msg, 100);
        FAIL() << "no exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "The method or operation is not implemented.");
    }
    EXPECT_TRUE(proxy->drain().empty());
}

TEST_F(ConnectionProxyTest, SendReturnsTheReplyOfItsSequenceNumberAndUnregisters) {
    proxy->open();
    // Echoes the request's sequence number, by which send() finds its reply. The unit has to exist
    // before send(), which blocks this thread.
    FakeUnit unit(*proxy, [](const Qiv::ConnectionDataBean& bean) {
        return record(ZORV_MSG_GENERIC_REPLY, headerOf(bean).seq, 100);
    });
    Qiv::EmptyMsg request(ZORV_ID_SERVICE, 100, ZORV_MSG_SW_UPGRADE_STOP);
    auto reply = proxy->send(request, 5000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getSequenceNumber(), request.getSeq());
    EXPECT_EQ(reply->getMsgType(), ZORV_MSG_GENERIC_REPLY);
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
}

TEST_F(ConnectionProxyTest, ReplyWithSequenceNumberZeroNeverReachesTheWaiter) {
    proxy->open();
    // Request and answer both carry 0, yet they are not matched: 0 does not identify a waiting
    // caller.
    FakeUnit unit(*proxy, [](const Qiv::ConnectionDataBean&) { return record(7, 0); });
    FakeMessage request(1000, 6, 0);
    const auto start = Clock::now();
    EXPECT_EQ(proxy->send(request, 150), nullptr);
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(unit.frames().size(), 1u) << "the request went out and was answered";
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
}

TEST_F(ConnectionProxyTest, SendOnAClosedQueueTimesOutAndLeavesNoListener) {
    FakeMessage request(1000, 6, 33);
    const auto start = Clock::now();
    // The queue was never opened, so the request cannot go out, but send() still waits out its 120
    // ms before returning null.
    EXPECT_EQ(proxy->send(request, 120), nullptr);
    EXPECT_GE(Clock::now() - start, 120ms);
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
    EXPECT_TRUE(proxy->drain().empty());
}

TEST_F(ConnectionProxyTest, LostConnectionWakesEverySynchronousCallerAtOnce) {
    proxy->open();
    std::vector<std::thread> callers;
    std::atomic<int> nulls{0};
    const auto start = Clock::now();
    for (uint8_t seq = 40; seq < 43; ++seq) {
        // seq is captured by value because the loop changes it while the threads start; the
        // distinct numbers 40 to 42 give each caller its own listener.
        callers.emplace_back([&, seq] {
            FakeMessage request(1000, 6, seq);
            if (proxy->send(request, 20000) == nullptr) ++nulls;
        });
    }
    while (proxy->seqListenerCount() < 3) std::this_thread::sleep_for(1ms);
    // Comes only after all three listeners are registered; a caller that registered later could
    // miss the wake-up and sit out its 20 seconds.
    proxy->connectionLost();
    for (auto& t : callers) t.join();
    EXPECT_EQ(nulls, 3);
    // Ten seconds is half the callers' timeout, so a caller that merely timed out would fail here.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
}

TEST_F(ConnectionProxyTest, RestartOfTheRootQueuesTheRequestAndClosesTheConnection) {
    proxy->setRoot(tree());
    proxy->open();
    EXPECT_TRUE(proxy->isValid());
    proxy->restartUnit(100);
    EXPECT_FALSE(proxy->isValid());
    // The queue can still be drained after the close, so the restart request is not lost although
    // later messages are refused.
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 1u);
    const auto h = headerOf(queued[0]);
    EXPECT_EQ(h.msg_type, ZORV_MSG_RESTART_UNIT);
    EXPECT_EQ(h.receiver, 100u);
    EXPECT_EQ(h.sender, ZORV_ID_SERVICE);
    FakeMessage later(1000, 1, 0);
    EXPECT_FALSE(proxy->pushMessage(later));
}

TEST_F(ConnectionProxyTest, RestartOfAChildForgetsItAndItsPairings) {
    proxy->setRoot(tree());
    proxy->open();
    proxy->addToPairList(1000, 7, 250);
    proxy->addToPairList(1001, 5, 1);
    proxy->restartUnit(7);
    EXPECT_TRUE(proxy->isValid());
    EXPECT_EQ(proxy->getElement(7), nullptr);
    ASSERT_EQ(proxy->getElements().getChildren().size(), 1u);
    auto pairs = proxy->pairList();
    // Client 1000 was paired with element 7 and goes with it; client 1001 is paired with element 5
    // and stays.
    EXPECT_EQ(pairs.count(1000), 0u);
    EXPECT_EQ(pairs.count(1001), 1u);
    ASSERT_EQ(proxy->drain().size(), 1u);
}

TEST_F(ConnectionProxyTest, GetElementCopiesAChildOrAControllerRoot) {
    proxy->setRoot(tree());
    auto child = proxy->getElement(7);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getHWType(), 3);
    auto rootCopy = proxy->getElement(100);
    ASSERT_NE(rootCopy, nullptr);
    EXPECT_EQ(rootCopy->getHWType(), 21);
    EXPECT_EQ(proxy->getElement(8), nullptr);

    proxy->setRoot(tree(IConnectionPoint::POINT_CHILD));
    EXPECT_EQ(proxy->getElement(100), nullptr);
    EXPECT_EQ(proxy->getElements().getId(), 100u);
}

TEST_F(ConnectionProxyTest, ChannelNameGoesOutAsAServiceMessage) {
    proxy->open();
    char name[] = "Vox";
    char shortName[] = "V";
    proxy->setChannelName(5, 2, name, 3, shortName, 1);
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 1u);
    const auto h = headerOf(queued[0]);
    EXPECT_EQ(h.msg_type, ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF);
    EXPECT_EQ(h.sender, ZORV_ID_SERVICE);
    EXPECT_EQ(h.receiver, 5u);
}

TEST_F(ConnectionProxyTest, ExecutorNeedsAProxyHeldBySharedPointer) {
    EXPECT_NE(proxy->getConnectionExecutor(5), nullptr);
    // On the stack no shared_ptr owns the proxy, so obtaining one from inside it throws
    // std::bad_weak_ptr.
    TestProxy unowned;
    EXPECT_THROW(unowned.getConnectionExecutor(5), std::bad_weak_ptr);
}

TEST_F(ConnectionProxyTest, MediatorsGetRawFramesInRegistrationOrderWithoutDuplicates) {
    RecordingMediator first, second, never;
    proxy->registerMediator(&first);
    proxy->registerMediator(&second);
    // A second registration neither adds an entry nor moves the first one to the end.
    proxy->registerMediator(&first);
    proxy->unregisterMediator(&never);
    const std::vector<Qiv::IConnectionMediator*> expected{&first, &second};
    EXPECT_EQ(proxy->mediatorList(), expected);

    char frame[] = {2, 10, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 0};
    proxy->receiveRaw(frame, sizeof(frame));
    proxy->unregisterMediator(&first);
    // Only five of the 13 bytes arrive, yet they are passed on as they come; first is gone by then
    // and has just the whole frame.
    proxy->receiveRaw(frame, 5);
    const std::vector<char> whole(frame, frame + sizeof(frame));
    const std::vector<char> part(frame, frame + 5);
    EXPECT_EQ(first.got(), std::vector<std::vector<char>>{whole});
    EXPECT_EQ(second.got(), (std::vector<std::vector<char>>{whole, part}));
}

// Who frees the buffer depends on the proxy's state, not on the result alone. With no proxy, or
// one not yet opened, the callback returns false and the caller keeps it. After open() the proxy
// takes it over, and after endSender() the proxy releases it even though the result is false.
TEST_F(ConnectionProxyTest, FragmentCallbackQueuesOnlyOnAnOpenProxyAndOwnsTheBuffer) {
    auto make = [] {
        char* data = new char[ZORV_HEADER_SIZE]();
        data[1] = ZORV_MSG_DFU_UPGRADE;
        return data;
    };
    char* kept = make();
    EXPECT_FALSE(Qiv::ConnectionProxy::fragmentSendCallback(kept, ZORV_HEADER_SIZE, nullptr));
    EXPECT_FALSE(Qiv::ConnectionProxy::fragmentSendCallback(kept, ZORV_HEADER_SIZE, proxy.get()));
    delete[] kept;  // still the caller's

    proxy->open();
    EXPECT_TRUE(Qiv::ConnectionProxy::fragmentSendCallback(make(), ZORV_HEADER_SIZE, proxy.get()));
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].sender, ZORV_ID_SERVICE);
    EXPECT_EQ(queued[0].msgType, ZORV_MSG_DFU_UPGRADE);
    EXPECT_EQ(queued[0].size, ZORV_HEADER_SIZE);

    proxy->endSender();  // the proxy releases it; the leak checker tells otherwise
    EXPECT_FALSE(Qiv::ConnectionProxy::fragmentSendCallback(make(), ZORV_HEADER_SIZE, proxy.get()));
    EXPECT_TRUE(proxy->drain().empty());
}

}  // namespace
