/*
 * Checks how reply records find their listeners in four registries: by sequence number, by message
 * type, by sender and then type, and by receiver for parameter records. The tests register
 * recording listeners, push a record in through triggerListener or the proxy's deliver, and
 * compare what arrived. For the parameter registry, small builders make the typed records, and the
 * listener notes its callbacks as lines of text, so one table row can state the expected calls as
 * a vector of strings.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/ListenerContainers.h"
#include "support/FakeConnection.h"

namespace {

using namespace QivTest;
using Qiv::IReplyMessage;

// A waiter registered under 0 is still not reached by a record numbered 0, so that number cannot
// be used to wait for a reply.
TEST(SeqRegistry, SequenceNumberZeroReachesNobody) {
    Qiv::ReplyListenerContainer seq("Seq listener Container");
    RecordingListener waiter;
    seq.add(&waiter, 0);
    EXPECT_FALSE(seq.triggerListener(record(7, 0)));
    EXPECT_TRUE(waiter.got().empty());
}

TEST(SeqRegistry, OnlyTheOldestWaiterOfASequenceNumberGetsTheReply) {
    Qiv::ReplyListenerContainer seq("Seq listener Container");
    RecordingListener first, second, other;
    // Registered first but under another number: if the registry picked the oldest entry without
    // comparing numbers, this listener would get the reply to 12.
    seq.add(&other, 9);
    seq.add(&first, 12);
    seq.add(&second, 12);
    auto reply = record(7, 12);
    EXPECT_TRUE(seq.triggerListener(reply));
    ASSERT_EQ(first.got().size(), 1u);
    EXPECT_EQ(first.got()[0], reply);
    EXPECT_TRUE(second.got().empty());
    EXPECT_TRUE(other.got().empty());
    EXPECT_EQ(seq.size(), 3u) << "the waiter removes its own entry";
    EXPECT_FALSE(seq.triggerListener(record(7, 13)));
}

// A null record is how a waiter learns that no reply will come. Cancelling leaves the three
// entries in place, so a woken waiter still has to remove itself, just as after a real reply.
TEST(SeqRegistry, CancelWakesEveryWaiterOnceWithNoRecordAndKeepsThem) {
    Qiv::ReplyListenerContainer seq("Seq listener Container");
    RecordingListener a, b, c;
    seq.add(&a, 200);
    seq.add(&b, 3);
    seq.add(&c, 3);
    seq.cancel();
    for (RecordingListener* l : {&a, &b, &c}) {
        ASSERT_EQ(l->got().size(), 1u);
        EXPECT_EQ(l->got()[0], nullptr);
    }
    EXPECT_EQ(seq.size(), 3u);
}

TEST(MessageTriggerRegistry, EveryListenerOfTheTypeGetsRecordsOfAnySender) {
    Qiv::UpdateListenerContainer triggers("MsgType listener Container");
    RecordingListener a, b;
    triggers.add(&a, 46);
    triggers.add(&b, 46);
    // The two matching records differ in sequence number (1 and 0) and in sender (100 and 200),
    // yet both arrive: the message type alone is the key here. Type 45 has no listener, so the
    // trigger reports false.
    EXPECT_TRUE(triggers.triggerListener(record(46, 1, 100)));
    EXPECT_TRUE(triggers.triggerListener(record(46, 0, 200)));
    EXPECT_FALSE(triggers.triggerListener(record(45, 0, 100)));
    ASSERT_EQ(a.got().size(), 2u);
    ASSERT_EQ(b.got().size(), 2u);
    EXPECT_EQ(a.got()[1]->getSender(), 200u);
}

// The exception passes through triggerListener to its caller. Afterwards the same container must
// still take a remove and another trigger, which returns false because the only listener is gone.
TEST(MessageTriggerRegistry, ListenerExceptionLeavesTheRegistryUsable) {
    struct Throwing : Qiv::IReplyListener {
        void reply(std::shared_ptr<IReplyMessage>) override { throw std::runtime_error("listener failed"); }
    } thrower;
    Qiv::UpdateListenerContainer triggers("MsgType listener Container");
    triggers.add(&thrower, 46);
    EXPECT_THROW(triggers.triggerListener(record(46, 0)), std::runtime_error);
    triggers.remove(&thrower);  // would hang on a mutex left locked
    EXPECT_FALSE(triggers.triggerListener(record(46, 0)));
}

TEST(MessageRegistry, BySenderThenTypeAndUnregisterDropsOnlyThatListener) {
    TestProxy proxy;
    RecordingListener a, b, c;
    proxy.registerMsgListener(&a, 7, 44);
    proxy.registerMsgListener(&b, 7, 46);
    proxy.registerMsgListener(&c, 8, 44);
    // The count is of senders, not of listeners: a and b share the entry for sender 7, and c has
    // the one for sender 8.
    EXPECT_EQ(proxy.messageElementCount(), 2u);

    proxy.deliver(record(44, 0, 7));
    proxy.deliver(record(44, 0, 9));  // no container for sender 9
    EXPECT_EQ(a.got().size(), 1u);
    EXPECT_TRUE(b.got().empty());
    EXPECT_TRUE(c.got().empty());

    proxy.unregisterMsgListener(&a, 7);  // b stays
    proxy.deliver(record(44, 0, 7));
    proxy.deliver(record(46, 0, 7));
    EXPECT_EQ(a.got().size(), 1u);
    EXPECT_EQ(b.got().size(), 1u);
    // Still 2 although a is gone, because b keeps the entry for sender 7 alive.
    EXPECT_EQ(proxy.messageElementCount(), 2u);
    proxy.unregisterMsgListener(&a, 99);  // nothing there: no effect
    proxy.unregisterMsgListener(&c, 7);   // registered for another element only
    EXPECT_EQ(proxy.messageElementCount(), 2u);
    proxy.deliver(record(44, 0, 8));
    EXPECT_EQ(c.got().size(), 1u);
    // The element's last listener takes the element with it.
    proxy.unregisterMsgListener(&b, 7);
    EXPECT_EQ(proxy.messageElementCount(), 1u);
}

// ---- parameter registry ----

std::shared_ptr<IReplyMessage> bulk(uint8_t type, std::vector<zorv_parameter_str> params, uint8_t vid) {
    // The virtual id belongs to the record as a whole here, since the plain parameter elements
    // have none. The count is narrowed to eight bits, so a list may hold at most 255 parameters.
    auto made = std::make_shared<Qiv::ParameterBulkRecv>();
    made->setMsgType(type);
    made->setReceiver(1000);
    made->setParams(params.data(), static_cast<uint8_t>(params.size()));
    made->setVirtualId(vid);
    return made;
}

// Here the elements carry their own vid, and the record's is left unset. What reaches the listener
// depends on the type: type 62 with {5, 1, 2} and {6, 3, 4} arrives as 1=2 and 3=4 under vid 250,
// while type 73 with {5, 8, 9} arrives as parameter 8, value 9, under vid 5.
std::shared_ptr<IReplyMessage> vidBulk(uint8_t type, std::vector<zorv_parameter_vid_str> params) {
    auto made = std::make_shared<Qiv::ParameterBulkRecv>();
    made->setMsgType(type);
    made->setReceiver(1000);
    made->setParams(params.data(), static_cast<uint8_t>(params.size()));
    return made;
}

// Builds a record around a body allocated by the caller. The header handed to setHeader lies
// inside that same body, so the body has to live as long as the record does. Type and receiver are
// written into the body's header rather than through setters.
template <typename Record, typename Body>
std::shared_ptr<IReplyMessage> adopting(uint8_t type, Body* body, uint8_t vid = ZORV_VID_NONE) {
    body->header.msg_type = type;
    body->header.receiver = 1000;
    auto made = std::make_shared<Record>(body);
    made->setHeader(&body->header);
    made->setVirtualId(vid);
    return made;
}

std::shared_ptr<IReplyMessage> event(uint8_t id, uint16_t value, uint8_t vid) {
    auto made = std::make_shared<Qiv::ParamterEventRecv>();
    made->setMsgType(ZORV_MSG_PARAMETER_EVENT);
    made->setReceiver(1000);
    made->setEventParamId(id);
    made->setParamEvent(value);
    made->setVirtualId(vid);
    return made;
}

TEST(ParamRegistry, DeliveryByMessageType) {
    // The return value and the listener calls are separate expectations, because neither follows
    // from the other.
    struct Case {
        const char* what;
        std::shared_ptr<IReplyMessage> rec;
        bool fired;
        std::vector<std::string> calls;
    };
    // One parameter leads to the single-parameter call, two lead to the list call. An empty bulk
    // returns true with no call, while a copy request for the client calls the listener and still
    // returns false. The event value 513 does not fit in one byte, so it shows that the full 16
    // bits get through.
    const Case cases[] = {
        {"one plain parameter takes the wrapper's vid", bulk(1, {{4, 200}}, 3), true, {"param 4 200 vid 3 kind 0"}},
        {"high parameter", bulk(32, {{4, 9}}, ZORV_VID_NONE), true, {"param 4 9 vid 250 kind 0"}},
        {"two parameters as a list", bulk(59, {{1, 10}, {2, 20}}, 6), true, {"params 1=10 2=20 vid 6 kind 1"}},
        {"vid bulk", vidBulk(62, {{5, 1, 2}, {6, 3, 4}}), true, {"params 1=2 3=4 vid 250 kind 1"}},
        {"extended vid bulk keeps the element's vid", vidBulk(73, {{5, 8, 9}}), true, {"param 8 9 vid 5 kind 2"}},
        {"empty bulk counts but calls nothing", bulk(1, {}, 250), true, {}},
        {"event", event(11, 513, 2), true, {"event 11 513 vid 2"}},
        {"setup", adopting<Qiv::ParametersSetSetup>(37, new zorv_parameters_set_setup_t{{}, 4}, 1), true,
         {"setup 4 vid 1"}},
        {"pair status", adopting<Qiv::PairStatusRecv>(39, new zorv_pair_status_v2_t{{}, false, 3, 60}), true,
         {"pair 1000 0 3"}},
        {"unit mode", adopting<Qiv::UnitModeSetRecv>(44, new zorv_set_unit_mode_t{{}, 2, 5}), true, {"mode 2 5"}},
        {"copy request", adopting<Qiv::CopyRequestRecv>(47, new zorv_copy_request_t{{}, 0, 7, 8}, 4), false,
         {"copy 7 8 vid 4"}},
        {"copy request not for the client", adopting<Qiv::CopyRequestRecv>(47, new zorv_copy_request_t{{}, 1, 7, 8}),
         false, {}},
        {"record of the wrong class", record(44, 0, 0, 1000), false, {}},
        {"type without parameter meaning", record(46, 0, 0, 1000), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new registry and listener for each row keep the calls of one case out of the next.
        Qiv::ParamListenerContainer params("Parameter listener container");
        RecordingParamListener listener;
        params.add(&listener, 1000);
        EXPECT_EQ(params.triggerListener(c.rec), c.fired);
        EXPECT_EQ(listener.got(), c.calls);
    }
}

TEST(ParamRegistry, KeyedByTheRecordsReceiver) {
    Qiv::ParamListenerContainer params("Parameter listener container");
    EXPECT_FALSE(params.triggerListener(bulk(1, {{1, 1}}, 250))) << "empty registry";
    RecordingParamListener mine, other;
    params.add(&mine, 1000);
    params.add(&other, 1001);
    // bulk addresses its records to 1000, so the receiver is changed afterwards to reach the other
    // listener.
    auto toOther = bulk(1, {{1, 1}}, 250);
    toOther->setReceiver(1001);
    EXPECT_TRUE(params.triggerListener(bulk(1, {{2, 2}}, 250)));
    EXPECT_TRUE(params.triggerListener(toOther));
    auto nobody = bulk(1, {{3, 3}}, 250);
    nobody->setReceiver(5);
    EXPECT_FALSE(params.triggerListener(nobody));
    // Comparing whole vectors also shows that the record for receiver 5 and the other listener's
    // record did not end up here.
    EXPECT_EQ(mine.got(), std::vector<std::string>{"param 2 2 vid 250 kind 0"});
    EXPECT_EQ(other.got(), std::vector<std::string>{"param 1 1 vid 250 kind 0"});
}

}  // namespace
