/*
 * Drives ConnectionExecutor through a TestProxy and compares the frames it queues, the answers it
 * returns and the lines it logs with fixed expectations. Where answers are needed, a simulated
 * unit sits behind the proxy; tests without one read the queue with drain() or let requests run
 * into their time-outs. Executors are built from an element id, the proxy and a time-out, then
 * given a client id with initialize() and, for channel work, paired. Logging and some deliveries
 * lag behind the call, so such results are polled with waitUntil() before exact counts are
 * compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExecutorTestSupport.h"
#include "connectors/ConnectionEntry.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/IControllerExecutor.h"
#include "proxy/IMultiChannelManager.h"
#include "proxy/IParametersState.h"
#include "proxy/IUnitModeSetup.h"
#include "proxy/messages/ReplyInterfaces.h"
#include "proxy/messages/SendMessages.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace {

using namespace QivTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Qiv::ConnectionExecutor;

// Passed to each pair() call here; no expectation depends on its value.
constexpr auto kPriority = zorv_priority_code_e(60);

// Splits the text at whitespace and reads each token as base 16, except "ss", which becomes the
// given number. With seq 7, "34 12 ss" gives the bytes 34 12 07. A token that is not hexadecimal
// makes std::stoul throw, and one above FF would be cut to its low byte by the cast.
QivSim::Bytes parseHex(const std::string& text, uint8_t seq) {
    QivSim::Bytes out;
    std::istringstream in(text);
    for (std::string token; in >> token;) {
        out.push_back(token == "ss" ? seq : static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

// A complete request frame as a caller builds it, with a fresh sequence number.
std::unique_ptr<Qiv::DefaultSendMsg> callerFrame(const std::string& text) {
    // A number is drawn on each call, so a test that sends two requests has to build two frames;
    // reusing one would repeat its number.
    const QivSim::Bytes bytes = parseHex(text, Qiv::DefaultMessage::generator.generate());
    // The array deleter is spelled out because shared_ptr<char> would otherwise release the buffer
    // with plain delete, which does not match new[].
    std::shared_ptr<char> frame(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(frame.get(), bytes.data(), bytes.size());
    return std::make_unique<Qiv::DefaultSendMsg>(frame, static_cast<uint32_t>(bytes.size()));
}

// Gives each test its own TestProxy, opened on the simulated chassis tree. No unit is attached
// here: a test that wants answers adds a SimBehindProxy, and one that doesn't finds its frames
// still queued in the proxy.
class ConnectionExecutorTest : public ::testing::Test {
protected:
    // The install root and the log capture come before the proxy reads its settings.
    ConnectionExecutorTest() : root(ScratchRoot::get()) {}

    // Root and time-outs are set before open(). Tests that build a further proxy repeat the same
    // three steps in this order.
    void SetUp() override {
        proxy->setRoot(chassisTree());
        proxy->setTimeouts(1000, 1000);
        proxy->open();
    }

    // Declared ahead of the proxy because members are initialised in declaration order:
    // ScratchRoot::get() has to run before the TestProxy is constructed.
    ScratchRoot& root;
    std::shared_ptr<TestProxy> proxy = std::make_shared<TestProxy>();
};

// Every push and request of the executor and its two extensions, on the wire.
// "ss" stands for the request's fresh sequence number, which the unit's
// answer echoes; each call also checks what the answer gave.
TEST_F(ConnectionExecutorTest, EveryPushAndRequestQueuesItsFrame) {
    // One row of the table: how to pair, what to call and which bytes must follow. The call
    // returns true only if the executor's result was right as well, so a row can fail on the
    // answer even when its frame matches.
    struct Case {
        const char* what;
        // Compared with ZORV_VID_NONE in the loop. With any other value the executor is paired to
        // that channel first, which puts one extra frame ahead of the one under test.
        uint8_t pairedVid;  // 250: not paired
        std::function<bool(ConnectionExecutor&)> call;
        const char* bytes;
    };
    // Header parts: receiver 0x1234, sender the client 0x42 or the service 0xFFFC.
#define TO_UNIT "34 12 00 00 "
// Macros rather than constants, because the compiler joins adjacent string literals only. Ids go
// low byte first, so 0x42 becomes 42 00 00 00 and 0x1234 becomes 34 12 00 00.
#define FROM_CLIENT "42 00 00 00 "
#define FROM_SERVICE "FC FF 00 00 "
    // How to read the rows: byte 1 is the message type, bytes 2 and 3 the payload length low byte
    // first, then receiver, sender, and the sequence number at index 12, followed by the payload.
    // A wrapped message has type 29 and puts the channel and the inner type before the inner
    // payload, so it is two bytes longer: 01 00 05 64 with length 4 becomes 03 01 01 00 05 64 with
    // length 6.
    const std::vector<Case> cases = {
        {"8-bit change, unpaired: the caller's vid is not used", 250,
         [](auto& e) { return e.pushParameter(5, 100, 3, ZORV_MSG_PARAMETER_CHANGE); },
         "01 01 04 00 " TO_UNIT FROM_CLIENT "00 01 00 05 64"},
        {"8-bit change, paired with vid 2: wrapped for the caller's vid 3", 2,
         [](auto& e) { return e.pushParameter(5, 100, 3, ZORV_MSG_PARAMETER_CHANGE); },
         "01 29 06 00 " TO_UNIT FROM_CLIENT "00 03 01 01 00 05 64"},
        {"8-bit change of the caller's type 59", 250,
         [](auto& e) { return e.pushParameter(5, 100, 250, ZORV_MSG_PARAMETER_BULK); },
         "01 3B 04 00 " TO_UNIT FROM_CLIENT "00 01 00 05 64"},
        {"8-bit change of type 59, paired", 0,
         [](auto& e) { return e.pushParameter(5, 100, 0, ZORV_MSG_PARAMETER_BULK); },
         "01 29 06 00 " TO_UNIT FROM_CLIENT "00 00 3B 01 00 05 64"},
        {"8-bit bulk", 250,
         [](auto& e) {
             // The list is preceded by its count as two bytes, low byte first, then come id and
             // value in turn: 02 00 01 02 03 04, which is six bytes.
             zorv_parameter_str list[] = {{1, 2}, {3, 4}};
             return e.pushParameters(list, 2, 250, ZORV_MSG_PARAMETER_CHANGE);
         },
         "01 01 06 00 " TO_UNIT FROM_CLIENT "00 02 00 01 02 03 04"},
        {"8-bit bulk, paired", 5,
         [](auto& e) {
             // The same six bytes follow channel 05 and inner type 01, so the length grows from 6
             // to 8.
             zorv_parameter_str list[] = {{1, 2}, {3, 4}};
             return e.pushParameters(list, 2, 5, ZORV_MSG_PARAMETER_CHANGE);
         },
         "01 29 08 00 " TO_UNIT FROM_CLIENT "00 05 01 02 00 01 02 03 04"},
        {"16-bit change", 250, [](auto& e) { return e.pushParameterHigh(7, 0xABCD, 3); },
         "01 20 05 00 " TO_UNIT FROM_CLIENT "00 01 00 07 CD AB"},
        {"16-bit change, paired", 2, [](auto& e) { return e.pushParameterHigh(7, 0xABCD, 3); },
         "01 29 07 00 " TO_UNIT FROM_CLIENT "00 03 20 01 00 07 CD AB"},
        {"16-bit bulk", 250,
         [](auto& e) {
             // Each value is sent low byte first, so {1, 0x0102} gives 01 02 01 and an item takes
             // three bytes. Two items and the two-byte count make the length 8.
             zorv_parameter_high_str list[] = {{1, 0x0102}, {3, 0x0304}};
             return e.pushParametersHigh(list, 2, 250);
         },
         "01 20 08 00 " TO_UNIT FROM_CLIENT "00 02 00 01 02 01 03 04 03"},
        {"16-bit bulk, paired", 1,
         [](auto& e) {
             // Even a single item keeps its two-byte count: 2 + 3 bytes, plus 2 for the wrapper,
             // give length 7.
             zorv_parameter_high_str list[] = {{1, 0x0102}};
             return e.pushParametersHigh(list, 1, 1);
         },
         "01 29 07 00 " TO_UNIT FROM_CLIENT "00 01 20 01 00 01 02 01"},
        {"parameter event", 250, [](auto& e) { return e.pushParameterEvent(9, 0x0102, 3); },
         "01 0E 03 00 " TO_UNIT FROM_CLIENT "00 09 02 01"},
        {"parameter event, paired", 1, [](auto& e) { return e.pushParameterEvent(9, 0x0102, 4); },
         "01 29 05 00 " TO_UNIT FROM_CLIENT "00 04 0E 09 02 01"},
        {"maintenance mode on", 250, [](auto& e) { return e.setMaintenanceMode(true); },
         "01 44 01 00 " TO_UNIT FROM_CLIENT "00 01"},
        {"maintenance mode off, paired (never wrapped)", 3, [](auto& e) { return e.setMaintenanceMode(false); },
         "01 44 01 00 " TO_UNIT FROM_CLIENT "00 00"},
        {"maintenance operation", 250, [](auto& e) { return e.setMaintenanceOperation(0x0102, 0x0304); },
         "01 45 04 00 " TO_UNIT FROM_CLIENT "00 02 01 04 03"},
        {"parameters setup", 250, [](auto& e) { return e.setParametersSetup(1, 9); },
         "01 25 01 00 " TO_UNIT FROM_CLIENT "00 01"},
        {"parameters setup, paired: the executor's vid", 3, [](auto& e) { return e.setParametersSetup(7, 9); },
         "01 29 03 00 " TO_UNIT FROM_CLIENT "00 03 25 07"},
        {"configuration get", 250,
         [](auto& e) {
             // The bytes 10 20 are what the simulated unit holds for item 1 from the start;
             // nothing in this row writes them.
             auto reply = e.getConfigExt();
             uint8_t data[2] = {};
             return reply && reply->getData(1, data, 2) && data[0] == 0x10 && data[1] == 0x20;
         },
         "01 19 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"configuration set (the caller's frame, the unit's per-item result)", 250,
         [](auto& e) {
             // The caller supplies the complete frame, number included, and the executor sends it
             // as it stands instead of building its own.
             auto request = callerFrame("01 17 0B 00 " TO_UNIT FROM_SERVICE "ss 01 00 04 00 78 56 34 12 00 00 00");
             auto reply = e.setConfigExt(*request, 1000);
             return reply && reply->getResult(0);
         },
         "01 17 0B 00 " TO_UNIT FROM_SERVICE "ss 01 00 04 00 78 56 34 12 00 00 00"},
        {"parameters configuration", 250, [](auto& e) { return e.getParametersConfig() != nullptr; },
         "01 23 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"parameters state of the whole unit", 250,
         [](auto& e) {
             // 250 asks for the whole unit, so the request goes out bare as type 21. The next row
             // passes 3 and gets the same type inside a wrapper, although neither executor is
             // paired.
             auto state = e.getParametersState(250);
             uint8_t id = 0;
             uint8_t value = 0;
             return state && state->getSetupsSize() == 2 && state->getParameter(0, 0, id, value) && id == 1 &&
                    value == 10;
         },
         "01 21 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"parameters state of channel 3, whatever the pairing", 250,
         [](auto& e) { return e.getParametersState(3) != nullptr; },
         "01 29 02 00 " TO_UNIT FROM_SERVICE "ss 03 21"},
        {"hardware configuration", 250,
         [](auto& e) {
             // The flag picks the request type: false gives type 30 here, true gives 3D in the
             // next row. The reply says which of the two kinds it holds through parametersHigh().
             auto reply = e.getHWConfig(250, false);
             return reply && !reply->parametersHigh() && reply->parametersCount() == 2;
         },
         "01 30 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"hardware configuration, 16-bit, channel 2", 250,
         [](auto& e) {
             auto reply = e.getHWConfig(2, true);
             return reply && reply->parametersHigh();
         },
         "01 29 02 00 " TO_UNIT FROM_SERVICE "ss 02 3D"},
        {"plug-in hardware configuration, channel 4", 250, [](auto& e) { return e.getPluginHWConfig(4) != nullptr; },
         "01 29 02 00 " TO_UNIT FROM_SERVICE "ss 04 4A"},
        {"software set before an upgrade: version 18.0.5322", 250,
         [](auto& e) {
             // Starts at a value the unit does not send, so finding 0 afterwards proves that the
             // answer was written into it. The version travels as three 16-bit numbers, low byte
             // first: 18 is 12 00, 0 is 00 00 and 5322 is CA 14.
             uint16_t cause = 99;
             return e.startSWUpgrade(cause) && cause == 0;
         },
         "01 0F 06 00 " TO_UNIT FROM_SERVICE "ss 12 00 00 00 CA 14"},
        {"tunnelled upgrade request (the caller's frame)", 250,
         [](auto& e) {
             // The unit sends the payload back, so three bytes ending in CC show that the reply's
             // buffer holds the payload without the header.
             auto request = callerFrame("01 13 03 00 " TO_UNIT FROM_SERVICE "ss AA BB CC");
             auto reply = e.sendSWUpgradeMsg(request.get(), 1000);
             return reply && reply->getStatus() && reply->getBufferSize() == 3 && reply->getBuffer()[2] == 0xCC;
         },
         "01 13 03 00 " TO_UNIT FROM_SERVICE "ss AA BB CC"},
        {"restart", 250,
         [](auto& e) {
             // Gives no result to check, so the row rests on the frame alone.
             e.restartUnit();
             return true;
         },
         "01 1B 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"unpair, paired with vid 6", 6, [](auto& e) { return e.unpair(); }, "02 08 01 00 " TO_UNIT FROM_CLIENT "ss 06"},
        {"switch state", 250,
         [](auto& e) {
             // A missing extension fails the row through its return value instead of crashing the
             // whole table.
             auto controller = e.getControllerExtension();
             if (!controller) return false;
             controller->setSwitchState(zorv_switch_type_enum(2), 5, true);
             return true;
         },
         "01 1D 03 00 " TO_UNIT FROM_SERVICE "00 02 05 01"},
        {"switches state", 250,
         [](auto& e) {
             auto controller = e.getControllerExtension();
             auto reply = controller ? controller->getSwitchesState() : nullptr;
             return reply && reply->getSwitchesSize() == 2 && reply->getSwitchStatus(1);
         },
         "01 1E 00 00 " TO_UNIT FROM_SERVICE "ss"},
        {"unit mode, paired with vid 0: from the client, never wrapped", 0,
         [](auto& e) {
             // The manager exists only once pair() has set a channel, which is why the unit-mode
             // rows are paired, with channel 0. Their messages still go out bare.
             auto manager = e.getMultiChannelManager();
             if (!manager) return false;
             manager->setUnitMode(1, 2);
             return true;
         },
         "01 2C 02 00 " TO_UNIT FROM_CLIENT "00 01 02"},
        {"unit-mode setup", 0,
         [](auto& e) {
             auto manager = e.getMultiChannelManager();
             // Two parallel arrays are woven together on the wire: the count 02 in one byte, then
             // mode and sub-mode in turn, 01 03 and 02 04.
             uint8_t modes[] = {1, 2};
             uint8_t subModes[] = {3, 4};
             return manager && manager->setUnitModeSetup(modes, subModes, 2);
         },
         "01 2E 05 00 " TO_UNIT FROM_CLIENT "00 02 01 03 02 04"},
        {"empty unit-mode setup", 0,
         [](auto& e) {
             // Null arrays are accepted when the count is 0; the payload is then just the count
             // byte.
             auto manager = e.getMultiChannelManager();
             return manager && manager->setUnitModeSetup(nullptr, nullptr, 0);
         },
         "01 2E 01 00 " TO_UNIT FROM_CLIENT "00 00"},
        {"unit-mode setup request", 0,
         [](auto& e) {
             auto manager = e.getMultiChannelManager();
             auto setup = manager ? manager->getUnitModeSetup() : nullptr;
             return setup && setup->getSetupsNo() == 1;
         },
         "01 2D 00 00 " TO_UNIT FROM_SERVICE "ss"},
    };
#undef TO_UNIT
#undef FROM_CLIENT
#undef FROM_SERVICE

    // Each row gets a proxy, a simulated unit and an executor of its own. Pairings, frame counts
    // and the connection ended by the restart row therefore can't leak into the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto caseProxy = std::make_shared<TestProxy>();
        caseProxy->setRoot(chassisTree());
        caseProxy->setTimeouts(1000, 1000);
        caseProxy->open();
        SimBehindProxy sim(*caseProxy);
        ConnectionExecutor executor(kChassis, caseProxy, 1000);
        // Has to come before pair(), which refuses with 4 while no client id is set.
        executor.initialize(kClient);
        if (c.pairedVid != ZORV_VID_NONE) {
            ASSERT_EQ(executor.pair(kPriority, false, false, c.pairedVid, 0), 0);
        }
        // The pairing's own frame must have been counted before the baseline is taken; arriving
        // later, it would pass for the frame of the call. Unpaired rows expect no frame at all up
        // to here.
        ASSERT_TRUE(waitUntil([&] { return sim.frames().size() == (c.pairedVid != ZORV_VID_NONE ? 1u : 0u); }, 2s));
        const std::size_t before = sim.frames().size();

        EXPECT_TRUE(c.call(executor));
        // Pushes only queue their frame and return, so the simulated unit may see it a little
        // later. Waiting for "more than before" and then comparing the exact count catches both a
        // missing and a surplus frame.
        ASSERT_TRUE(waitUntil([&] { return sim.frames().size() > before; }, 2s));
        std::this_thread::sleep_for(60ms);  // anything queued after it would show by now
        const std::vector<QivSim::Bytes> frames = sim.frames();
        ASSERT_EQ(frames.size(), before + 1);
        const QivSim::Bytes& got = frames.back();
        // Index 12 is read below, so the frame must reach at least through the sequence number.
        ASSERT_GE(got.size(), 13u);
        const std::string text = c.bytes;
        if (text.find("ss") != std::string::npos) {
            EXPECT_NE(got[12], 0) << "a request carries a fresh number";
        }
        // The number found in the frame is filled in for "ss". Rows for pushes have a literal 00
        // in that place instead, so a push carrying a number other than zero fails here.
        EXPECT_EQ(hexOf(got), hexOf(parseHex(text, got[12])));
    }
}

// No unit is attached, so whatever gets sent stays in the proxy's queue until drain() takes it
// out. An empty drain therefore proves that the refused calls queued nothing.
TEST_F(ConnectionExecutorTest, WithoutClientIdTheClientSideSendsRefuseAndTheRestGoesOut) {
    LogMark log;
    ConnectionExecutor executor(kChassis, proxy, 1000);
    zorv_parameter_str list[] = {{1, 2}};
    zorv_parameter_high_str listHigh[] = {{1, 2}};
    EXPECT_FALSE(executor.pushParameter(5, 100, 250, ZORV_MSG_PARAMETER_CHANGE));
    EXPECT_FALSE(executor.pushParameters(list, 1, 250, ZORV_MSG_PARAMETER_CHANGE));
    EXPECT_FALSE(executor.pushParameterHigh(5, 100, 250));
    EXPECT_FALSE(executor.pushParametersHigh(listHigh, 1, 250));
    EXPECT_FALSE(executor.pushParameterEvent(5, 100, 250));
    EXPECT_FALSE(executor.setParametersSetup(1, 0));
    // Refused before anything is sent, and the channel stays unset. That differs from a pairing
    // the unit turns down or leaves unanswered, where the channel is kept.
    EXPECT_EQ(executor.pair(kPriority, false, false, 3, 0), 4);
    EXPECT_EQ(executor.getVirtualId(), ZORV_VID_NONE);
    EXPECT_EQ(executor.getMultiChannelManager(), nullptr);
    EXPECT_TRUE(proxy->drain().empty());
    // Six refused sends and the refused pairing make seven lines; asking for the manager adds
    // none.
    EXPECT_TRUE(waitUntil([&] { return log.count("Plugin ID is not set!") == 7; }, 2s)) << log.text();

    // Maintenance goes out all the same, from the unset id.
    EXPECT_TRUE(executor.setMaintenanceMode(true));
    // The earlier drain() emptied the queue, so the one frame found here belongs to the
    // maintenance call.
    auto queued = proxy->drain();
    ASSERT_EQ(queued.size(), 1u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(queued[0].data.get());
    // The sender bytes FA FF 00 00 are 65530 with the low byte first, the id an executor holds
    // until it is given one.
    EXPECT_EQ(hexOf(QivSim::Bytes(bytes, bytes + queued[0].size)),
              "01 44 01 00 34 12 00 00 FA FF 00 00 00 01");

    // Listeners go under the id held: 65530 until one is set.
    RecordingParamListener listener;
    executor.registerParamListener(&listener);
    deliverFrame(*proxy, QivSim::paramBulk(QivSim::PARAMETER_CHANGE, 0xFFFA, kChassis, 0, {{4, 44}}));
    // The message came unwrapped, and the listener is told channel 250 for it.
    EXPECT_EQ(listener.got(), std::vector<std::string>{"param 4 44 vid 250 kind 0"});
    executor.unregisterParamListener(&listener);
    EXPECT_EQ(proxy->paramListenerCount(), 0u);

    // Setting 65530 again unsets the id.
    executor.initialize(kClient);
    EXPECT_TRUE(executor.pushParameter(5, 100, 250, ZORV_MSG_PARAMETER_CHANGE));
    executor.initialize(0xFFFA);
    EXPECT_FALSE(executor.pushParameter(5, 100, 250, ZORV_MSG_PARAMETER_CHANGE));
    // Only the push made under kClient was queued; the one after the id was unset left nothing.
    EXPECT_EQ(proxy->drain().size(), 1u);
}

// A null proxy is a valid constructor argument. Calls then report failure through false or
// nullptr, even with a client id set, and none of them may throw or crash.
TEST_F(ConnectionExecutorTest, WithoutProxyNothingIsSentAndNothingFails) {
    LogMark log;
    ConnectionExecutor executor(kChassis, nullptr, 1000);
    executor.initialize(kClient);
    EXPECT_FALSE(executor.pushParameter(5, 100, 250, ZORV_MSG_PARAMETER_CHANGE));
    EXPECT_FALSE(executor.pushParameterHigh(5, 100, 250));
    EXPECT_FALSE(executor.pushParameterEvent(5, 100, 250));
    EXPECT_FALSE(executor.setParametersSetup(1, 0));
    EXPECT_FALSE(executor.pushParameters(nullptr, 0, 250, ZORV_MSG_PARAMETER_CHANGE));
    EXPECT_FALSE(executor.setMaintenanceMode(true));
    EXPECT_FALSE(executor.setMaintenanceOperation(1, 2));
    EXPECT_EQ(executor.getHWConfig(250, false), nullptr);
    EXPECT_EQ(executor.getPluginHWConfig(250), nullptr);
    EXPECT_EQ(executor.getConfigExt(), nullptr);
    EXPECT_EQ(executor.getParametersState(250), nullptr);
    // Must still be 9 afterwards: without an answer the caller's variable is not written.
    uint16_t cause = 9;
    EXPECT_FALSE(executor.startSWUpgrade(cause));
    EXPECT_EQ(cause, 9);
    EXPECT_FALSE(executor.isValid());
    EXPECT_FALSE(executor.unpair());
    EXPECT_EQ(executor.getInfo(), nullptr);
    EXPECT_EQ(executor.getControllerExtension(), nullptr);
    EXPECT_EQ(executor.getConnectionProxy(), nullptr);
    // An exact count: only some of the calls above log this line, and a further one doing so would
    // fail the test.
    EXPECT_TRUE(waitUntil([&] { return log.count("Proxy in NULL!") == 4; }, 2s)) << log.text();
}

// Nobody answers: each request waits its own time, then returns nothing with
// its line, and leaves no listener behind. The requests run at once, as
// several clients' requests may.
TEST_F(ConnectionExecutorTest, RequestsWithoutAnswerWaitTheirTimeAndLeaveNoListener) {
    using Call = std::function<bool(ConnectionExecutor&)>;
    // One unanswered request: its expected wait and the log line it leaves. An empty line means
    // that no log check is made for the row.
    struct Case {
        const char* what;
        // The rows whose line names the element use different ids, so a line in the shared log can
        // be traced to its own request. The switches row needs the real chassis, since other
        // elements have no controller extension.
        uint32_t element;
        uint32_t executorTimeoutMs;
        Call call;  // true when it gave nothing
        std::chrono::milliseconds wait;
        std::string line;  // "#" stands for the element id
        // Runs on the row's own thread before the clock starts, so the time it takes is not
        // measured. By default it does nothing.
        std::function<void(ConnectionExecutor&)> prepare = [](ConnectionExecutor&) {};
    };
    // A frame with no payload, built anew for each call so that requests running side by side
    // never share a sequence number.
    auto request = [] { return callerFrame("01 13 00 00 34 12 00 00 FC FF 00 00 ss"); };
    // The plug-in request waits a third of the executor's time-out: 1000 / 3 gives 333 ms and 1500
    // / 3 gives 500 ms. The other rows wait the whole time-out, the caller's own, or a fixed
    // second, as their names say.
    const std::vector<Case> cases = {
        {"plug-in hardware configuration", 1001, 1000, [](auto& e) { return !e.getPluginHWConfig(250); }, 333ms,
         "Element # didn't reply with HWConfigReply for plugin config"},
        {"plug-in hardware configuration, longer time-out", 1002, 1500,
         [](auto& e) { return !e.getPluginHWConfig(2); }, 500ms,
         "Element # didn't reply with HWConfigReply for plugin config"},
        {"configuration", 1003, 1000, [](auto& e) { return !e.getConfigExt(); }, 1000ms,
         "Element # didn't responde with config_ext_reply"},
        {"parameters configuration", 1004, 1000, [](auto& e) { return !e.getParametersConfig(); }, 1000ms,
         "Element # didn't responde with ParametersConfigReply"},
        {"parameters state", 1005, 1000, [](auto& e) { return !e.getParametersState(3); }, 1000ms,
         "Element # didn't responde with ParametersStateReply"},
        {"hardware configuration", 1006, 1000, [](auto& e) { return !e.getHWConfig(250, true); }, 1000ms,
         "Element # didn't reply with HWConfigReply"},
        {"software set", 1007, 1000,
         [](auto& e) {
             // A request that ends without an answer must leave the caller's value as it was.
             uint16_t cause = 77;
             return !e.startSWUpgrade(cause) && cause == 77;
         },
         1000ms, "There was no reply for SWSet for remote #."},
        {"configuration set: the caller's time-out is not used", 1008, 1000,
         [request](auto& e) { return !e.setConfigExt(*request(), 5000); }, 1000ms, "No reply has been received."},
        {"tunnelled upgrade request: the caller's time-out", 1009, 1000,
         [request](auto& e) { return !e.sendSWUpgradeMsg(request().get(), 200); }, 200ms, ""},
        {"switches: one second whatever the executor's time-out", kChassis, 300,
         [](auto& e) { return !e.getControllerExtension()->getSwitchesState(); }, 1000ms, ""},
        {"unit-mode setup: the manager's time-out", 1010, 1500,
         [](auto& e) { return !e.getMultiChannelManager()->getUnitModeSetup(); }, 1500ms,
         "Element # didn't responde with UnitModeSetupReply",
         [](auto& e) {
             // pair() needs the client id, or it would return at once without setting the channel.
             e.initialize(kClient);
             // Unanswered too, yet it sets the channel the manager needs.
             EXPECT_EQ(e.pair(kPriority, false, false, 1, 0), 5);
         }},
    };
    // The unit-mode row expects 1500 ms, its executor's time-out, so neither of the proxy's values
    // can be mistaken for it.
    proxy->setTimeouts(1000, 100);
    LogMark log;
    std::vector<std::future<std::pair<bool, Clock::duration>>> runs;
    for (const Case& c : cases) {
        // std::launch::async forces a thread per row; a deferred run would only start in get() and
        // the waits would add up. The proxy gets an init-capture because a member can't be
        // captured by its bare name. The rows are captured by reference, which holds because such
        // futures block when destroyed and runs is destroyed before cases.
        runs.push_back(std::async(std::launch::async, [&proxy = proxy, &c] {
            ConnectionExecutor executor(c.element, proxy, c.executorTimeoutMs);
            c.prepare(executor);
            const auto began = Clock::now();
            const bool empty = c.call(executor);
            return std::make_pair(empty, Clock::now() - began);
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // The time was taken inside the thread, so collecting the results one after the other does
        // not distort it.
        const auto [empty, took] = runs[i].get();
        EXPECT_TRUE(empty);
        std::cout << "[ measured ] " << c.what << ": "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (expected "
                  << c.wait.count() << " ms)\n";
        // Coming back early would mean the request gave up, or used a shorter time-out than its
        // own.
        EXPECT_GE(took, c.wait);
        // Room for a loaded machine (eleven waits end at about the same time),
        // yet below every longer wait a fault could pick: the nearest is the
        // whole executor time-out instead of a third of it (667 ms more).
        EXPECT_LT(took, c.wait + 600ms);
        std::string line = c.line;
        // Row 1003, for example, looks for "Element 1003 didn't responde with config_ext_reply".
        // The spelling has to match the logged text.
        if (auto at = line.find('#'); at != std::string::npos) line.replace(at, 1, std::to_string(c.element));
        if (!line.empty()) {
            EXPECT_TRUE(log.eventually(line)) << line;
        }
    }
    // Read only after each run has been collected, when no request can still be waiting.
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
}

// Answers the executor does not take: the unit's refusal, and records of
// another kind under the request's number.
TEST_F(ConnectionExecutorTest, RefusalsAndForeignAnswers) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor executor(kChassis, proxy, 1000);
    {
        LogMark log;
        uint16_t cause = 0;
        EXPECT_TRUE(executor.startSWUpgrade(cause));
        // The log gives the element in decimal: 4660 is 0x1234.
        EXPECT_TRUE(log.eventually("SW set MSG successful for remote: 4660"));
        // From here the unit refuses with cause 7. Unlike a missing answer, a refusal does write
        // the cause.
        sim.unit->setSWSetAnswer(false, 7);
        EXPECT_FALSE(executor.startSWUpgrade(cause));
        EXPECT_EQ(cause, 7);
        EXPECT_TRUE(log.eventually("SW set MSG failed for remote: 4660 , cause: 7."));
    }
    sim.fake.stop();

    // A unit that answers every request with a record of the wrong kind.
    auto other = std::make_shared<TestProxy>();
    other->setRoot(chassisTree());
    other->setTimeouts(1000, 1000);
    other->open();
    // Captured by reference, so assigning it between requests changes the kind of the unit's next
    // answers. The number is copied from the request, which is what makes these records reach the
    // waiting call.
    uint8_t answerType = ZORV_MSG_CONFIG_EXT_GET_REPLY;
    FakeUnit foreign(*other, [&answerType](const Qiv::ConnectionDataBean& bean) {
        return record(answerType, headerOf(bean).seq, kChassis);
    });
    ConnectionExecutor confused(kChassis, other, 1000);
    LogMark log;
    auto request = callerFrame("01 17 00 00 34 12 00 00 FC FF 00 00 ss");
    const auto began = Clock::now();
    // The type is checked first: this answer fails there, and the log names the type received. The
    // next one has the expected type and gets as far as the cast of the record, which logs a
    // different line.
    EXPECT_EQ(confused.setConfigExt(*request, 1000), nullptr);
    EXPECT_TRUE(log.eventually("Wrong msg type received: 26"));
    answerType = ZORV_MSG_CONFIG_EXT_SET_REPLY;  // the right type, not the right record
    request = callerFrame("01 17 00 00 34 12 00 00 FC FF 00 00 ss");
    EXPECT_EQ(confused.setConfigExt(*request, 1000), nullptr);
    EXPECT_TRUE(log.eventually("Dynamic cast failed!"));
    request = callerFrame("01 13 00 00 34 12 00 00 FC FF 00 00 ss");
    EXPECT_EQ(confused.sendSWUpgradeMsg(request.get(), 1000), nullptr);
    EXPECT_TRUE(log.eventually("Dynamic pointer cast failed for UPGRADE REPLY!"));
    // Stays 5: a record of another kind is not a refusal and carries no cause to hand over.
    uint16_t cause = 5;
    EXPECT_FALSE(confused.startSWUpgrade(cause));
    EXPECT_EQ(cause, 5);
    // The unit still answers with the configuration-set type, which none of the following requests
    // asks for.
    EXPECT_EQ(confused.getConfigExt(), nullptr);
    EXPECT_EQ(confused.getParametersConfig(), nullptr);
    EXPECT_EQ(confused.getParametersState(250), nullptr);
    EXPECT_EQ(confused.getHWConfig(250, false), nullptr);
    EXPECT_EQ(confused.getPluginHWConfig(250), nullptr);
    EXPECT_EQ(confused.getControllerExtension()->getSwitchesState(), nullptr);
    // Answered at once, and without the lines of a missing answer.
    EXPECT_LT(Clock::now() - began, 2s);
    // Both texts belong to the lines logged when a time-out passes. Their absence, with ten
    // requests done in under 2 s, shows that a foreign answer ends the wait at once.
    EXPECT_FALSE(log.contains("didn't"));
    EXPECT_FALSE(log.contains("There was no reply"));
    foreign.stop();
    EXPECT_EQ(other->seqListenerCount(), 0u);
}

// Follows the channel through a refused pairing, an accepted one and its end. getVirtualId() tells
// the channel last asked for, isPaired() whether a pairing is in force.
TEST_F(ConnectionExecutorTest, PairSetsTheChannelFirstAndUnpairKeepsIt) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor executor(kModule, proxy, 1000);
    executor.initialize(kClient);
    EXPECT_EQ(executor.getMultiChannelManager(), nullptr);

    sim.unit->setPairAnswer(false, 3);
    // Returns the unit's cause, 3. Channel 2 is kept all the same, so getVirtualId() alone must
    // not be read as "paired".
    EXPECT_EQ(executor.pair(kPriority, true, false, 2, 9), 3);
    EXPECT_EQ(executor.getVirtualId(), 2);
    EXPECT_FALSE(executor.isPaired(2));

    sim.unit->setPairAnswer(true, 0);
    EXPECT_EQ(executor.pair(kPriority, true, false, 4, 9), 0);
    EXPECT_EQ(executor.getVirtualId(), 4);
    EXPECT_TRUE(executor.isPaired(4));
    // ZORV_VID_ALL matches the pairing on channel 4, while another single channel such as 5 does
    // not.
    EXPECT_TRUE(executor.isPaired(ZORV_VID_ALL));
    EXPECT_FALSE(executor.isPaired(5));
    EXPECT_NE(executor.getMultiChannelManager(), nullptr);
    const auto pairings = sim.unit->pairings();
    ASSERT_EQ(pairings.count(kClient), 1u);
    // The unit files a pairing under the client's id, with the element and the channel as its
    // value.
    EXPECT_EQ(pairings.at(kClient), std::make_pair(kModule, uint8_t{4}));

    EXPECT_TRUE(executor.unpair());
    EXPECT_EQ(executor.getVirtualId(), 4);
    EXPECT_FALSE(executor.isPaired(4));
    // Polled, because the unit may handle the message after unpair() has returned.
    EXPECT_TRUE(waitUntil([&] { return sim.unit->pairings().empty(); }, 2s));
    EXPECT_FALSE(executor.unpair());  // nothing left to end

    ASSERT_NE(executor.getInfo(), nullptr);
    EXPECT_EQ(executor.getInfo()->getHWType(), 11);
    EXPECT_EQ(executor.getConnectionProxy(), proxy);
    EXPECT_TRUE(executor.discover(false));
    EXPECT_TRUE(executor.isValid());
    // isValid() follows the proxy's state: closing the proxy is enough, without any call on the
    // executor.
    proxy->close();
    EXPECT_FALSE(executor.isValid());
}

TEST_F(ConnectionExecutorTest, OnlyAChassisHasAControllerExtension) {
    ConnectionExecutor chassis(kChassis, proxy, 1000);
    chassis.initialize(kClient);
    SimBehindProxy sim(*proxy);
    ASSERT_EQ(chassis.pair(kPriority, false, false, 2, 0), 0);
    auto controller = chassis.getControllerExtension();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->getElementId(), kChassis);
    // Although the chassis is paired on channel 2, its controller extension reports no channel;
    // switch messages go out unwrapped.
    EXPECT_EQ(controller->getVirtualId(), ZORV_VID_NONE);
    // Callers that need one listener slot over time must hold on to the object they got, since
    // asking again gives another.
    EXPECT_NE(chassis.getControllerExtension(), controller);  // a new one every time

    // The u suffix matters: a braced list in a range-for needs a single element type, and a plain
    // int beside the unsigned ids would not compile.
    for (uint32_t element : {kHostInterface, kModule, 0x777u}) {
        EXPECT_EQ(ConnectionExecutor(element, proxy, 1000).getControllerExtension(), nullptr) << element;
    }
}

// Notes each change as type/id=state, so switch 1 of type 4 turned on reads "4/1=1". Reports may
// arrive while the test polls, hence the lock around the list, and got() hands out a copy taken
// under it.
class SwitchRecorder : public Qiv::IControllerSwitchStateListener {
public:
    void switchStateChanged(zorv_switch_type_enum type, uint8_t id, uint8_t state) override {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(std::to_string(type) + "/" + std::to_string(id) + "=" + std::to_string(state));
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }

private:
    std::mutex mutex;
    std::vector<std::string> changes;
};

TEST_F(ConnectionExecutorTest, SwitchListenerGetsExactlyTheChassisChanges) {
    SimBehindProxy sim(*proxy);
    // No initialize() here: switch messages carry the service's sender id, so the controller works
    // without a client id.
    ConnectionExecutor executor(kChassis, proxy, 1000);
    auto controller = executor.getControllerExtension();
    ASSERT_NE(controller, nullptr);
    SwitchRecorder first;
    SwitchRecorder second;

    // Before any listener the chassis' reports go nowhere.
    deliverFrame(*proxy, sim.unit->switchReport(3, 3, true));
    ASSERT_TRUE(controller->registerSwitchListener(&first));
    // A controller holds one listener at a time; a second is refused rather than replacing the
    // first.
    EXPECT_FALSE(controller->registerSwitchListener(&second));

    deliverFrame(*proxy, sim.unit->switchReport(4, 1, true));
    // The chassis reports the switch a client set, once it has changed.
    controller->setSwitchState(zorv_switch_type_enum(1), 1, true);
    // The repeated set still sends a frame but changes nothing, so no report follows. That is why
    // two frames and two entries are awaited below: 4/1=1 from the delivered report and 1/1=1 from
    // the first set.
    controller->setSwitchState(zorv_switch_type_enum(1), 1, true);
    ASSERT_TRUE(waitUntil([&] { return sim.frames().size() == 2 && first.got().size() == 2; }, 2s));
    // Another element's switch message, and another type from the chassis.
    deliverFrame(*proxy, QivSim::switchChange(0xFFFC, kModule, 5, 5, true));
    deliverFrame(*proxy, QivSim::paramBulk(QivSim::PARAMETER_CHANGE, kClient, kChassis, 0, {{1, 1}}));
    // A genuine report after the two foreign messages: once 4/1=0 is in the list, an entry for
    // either of them would stand before it.
    deliverFrame(*proxy, sim.unit->switchReport(4, 1, false));
    const std::vector<std::string> expected{"4/1=1", "1/1=1", "4/1=0"};
    EXPECT_TRUE(waitUntil([&] { return first.got().size() >= expected.size(); }, 2s));
    // Leaves time for a surplus report to show up before the exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.got(), expected);
    EXPECT_TRUE(second.got().empty());

    auto states = controller->getSwitchesState();
    ASSERT_NE(states, nullptr);
    const auto held = sim.unit->switchStates();
    // Equal sizes together with the lookup of each reported switch below tie the reply to what the
    // unit holds.
    ASSERT_EQ(states->getSwitchesSize(), held.size());
    for (uint8_t i = 0; i < states->getSwitchesSize(); ++i) {
        const std::pair<uint8_t, uint8_t> key{static_cast<uint8_t>(states->getSwitchType(i)), states->getSwitchId(i)};
        ASSERT_EQ(held.count(key), 1u);
        EXPECT_EQ(held.at(key), states->getSwitchStatus(i));
    }

    // Frees the slot, so the same controller can take another listener. The report for 4/2 arrives
    // in between and must reach neither recorder.
    controller->unregisterSwitchListener();
    EXPECT_EQ(proxy->messageElementCount(), 0u);
    deliverFrame(*proxy, sim.unit->switchReport(4, 2, true));
    ASSERT_TRUE(controller->registerSwitchListener(&second));
    deliverFrame(*proxy, sim.unit->switchReport(4, 3, true));
    EXPECT_EQ(first.got(), expected);
    EXPECT_EQ(second.got(), std::vector<std::string>{"4/3=1"});

    // Dropping the executor unregisters it; later reports reach nobody.
    controller.reset();
    // Destroying the controller does the same as unregisterSwitchListener(): the proxy keeps no
    // entry that could call into it.
    EXPECT_EQ(proxy->messageElementCount(), 0u);
    deliverFrame(*proxy, sim.unit->switchReport(4, 4, true));
    EXPECT_EQ(second.got().size(), 1u);
}

// Two clients with a controller executor each on one chassis: dropping one
// leaves the other's switch reports in place.
TEST_F(ConnectionExecutorTest, DroppingOneSwitchListenerLeavesTheOtherOnTheSameChassis) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor firstExecutor(kChassis, proxy, 1000);
    ConnectionExecutor secondExecutor(kChassis, proxy, 1000);
    auto leaving = firstExecutor.getControllerExtension();
    auto staying = secondExecutor.getControllerExtension();
    ASSERT_NE(leaving, nullptr);
    ASSERT_NE(staying, nullptr);
    SwitchRecorder first;
    SwitchRecorder second;
    ASSERT_TRUE(leaving->registerSwitchListener(&first));
    ASSERT_TRUE(staying->registerSwitchListener(&second));
    deliverFrame(*proxy, sim.unit->switchReport(4, 1, true));
    // Both must have received the first report before one of them goes, so that the later
    // difference comes from the drop alone.
    ASSERT_TRUE(waitUntil([&] { return first.got().size() == 1 && second.got().size() == 1; }, 2s));

    leaving.reset();
    deliverFrame(*proxy, sim.unit->switchReport(4, 2, true));
    EXPECT_TRUE(waitUntil([&] { return second.got().size() == 2; }, 2s));
    EXPECT_EQ(second.got(), (std::vector<std::string>{"4/1=1", "4/2=1"}));
    EXPECT_EQ(first.got(), std::vector<std::string>{"4/1=1"});
    // The entry for the chassis must survive as long as the remaining controller listens, and go
    // with it.
    EXPECT_EQ(proxy->messageElementCount(), 1u);
    staying.reset();
    EXPECT_EQ(proxy->messageElementCount(), 0u);
}

// Writes unit modes through the manager and reads them back from the unit, first as a whole list,
// then as a single change, then as an empty list.
TEST_F(ConnectionExecutorTest, UnitModesAndSetupsRoundTripThroughTheUnit) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor executor(kModule, proxy, 1000);
    executor.initialize(kClient);
    ASSERT_EQ(executor.pair(kPriority, false, false, 1, 0), 0);
    auto manager = executor.getMultiChannelManager();
    ASSERT_NE(manager, nullptr);

    uint8_t modes[] = {1, 2, 3};
    uint8_t subModes[] = {4, 5, 6};
    EXPECT_TRUE(manager->setUnitModeSetup(modes, subModes, 3));
    auto setup = manager->getUnitModeSetup();
    ASSERT_NE(setup, nullptr);
    ASSERT_EQ(setup->getSetupsNo(), 3);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(setup->getUnitMode(i), modes[i]);
        EXPECT_EQ(setup->getUnitSubMode(i), subModes[i]);
    }

    // A single mode lands in the active setup of the unit.
    ASSERT_TRUE(executor.setParametersSetup(1, 0));  // of the paired channel: the unit's own stays 0
    // Changes entry 0, since setup 0 is still the unit's active one; entry 1 keeps its mode 2 from
    // the list above. Setup 1 was chosen for channel 1 only.
    manager->setUnitMode(7, 8);
    setup = manager->getUnitModeSetup();
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getUnitMode(0), 7);
    EXPECT_EQ(setup->getUnitSubMode(0), 8);
    EXPECT_EQ(setup->getUnitMode(1), 2);
    EXPECT_EQ(sim.unit->activeSetup(1), 1);
    for (const QivSim::Bytes& f : sim.frames()) {
        const QivSim::Header h = QivSim::headerOf(f);
        // Only the two messages that change modes are checked. The request that reads them back
        // comes from the service's id and would not match kClient.
        if (h.type == QivSim::SET_UNIT_MODE || h.type == QivSim::UNIT_MODE_STATUS) {
            EXPECT_EQ(h.sender, kClient);
        }
    }

    // An empty list is not ignored: it replaces the three entries, and the unit then reports none.
    EXPECT_TRUE(manager->setUnitModeSetup(nullptr, nullptr, 0));
    setup = manager->getUnitModeSetup();
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getSetupsNo(), 0);
}

// The unit reads a chosen kind of request, wrapped or not, and never answers
// it; the executor's other requests go on being answered meanwhile.
TEST_F(ConnectionExecutorTest, UnitThatLeavesOneRequestUnanswered) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor executor(kModule, proxy, 1000);
    // Matches the request inside the wrapper too: the call below is for channel 2 and so goes out
    // wrapped.
    sim.unit->leaveUnanswered(QivSim::HW_CONFIG_GET);
    auto began = Clock::now();
    EXPECT_EQ(executor.getHWConfig(2, false), nullptr);
    EXPECT_GE(Clock::now() - began, 1000ms);
    began = Clock::now();
    // The 16-bit variant is a request type of its own, so it is answered although the 8-bit one is
    // not. Both requests together must take under 500 ms, half of one time-out.
    ASSERT_NE(executor.getHWConfig(2, true), nullptr);
    ASSERT_NE(executor.getParametersState(2), nullptr);
    EXPECT_LT(Clock::now() - began, 500ms);

    sim.unit->leaveUnanswered(QivSim::HW_CONFIG_GET, false);
    auto reply = executor.getHWConfig(2, false);
    ASSERT_NE(reply, nullptr);
    uint8_t count = 0;
    Qiv::ZorvGenericParam* params = reply->getConfigParams(count);
    ASSERT_EQ(count, 2);
    // The simulated unit puts the channel it was asked for into this value, so 2 shows that it
    // unpacked the wrapper.
    EXPECT_EQ(params[1].value, 2) << "the unit saw the channel of the wrapper";
    // A cast across to another interface of the same reply object, which only dynamic_cast can do
    // without naming the concrete class.
    auto* record = dynamic_cast<Qiv::IReplyMessage*>(reply.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getVirtualId(), 2);
    // The unanswered request counts as well: two 8-bit requests, one 16-bit and one for the
    // parameters state were wrapped for channel 2.
    EXPECT_EQ(sim.unit->count(QivSim::VIRTUAL_HEADER), 4u);
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
}

// What the unit keeps of the executor's settings, as it reports it back.
TEST_F(ConnectionExecutorTest, SettingsReachTheUnit) {
    SimBehindProxy sim(*proxy);
    ConnectionExecutor executor(kChassis, proxy, 1000);
    executor.initialize(kClient);

    auto request = callerFrame("01 17 0B 00 34 12 00 00 FC FF 00 00 ss 01 00 04 00 78 56 34 12 00 00 00");
    ASSERT_NE(executor.setConfigExt(*request, 1000), nullptr);
    auto config = executor.getConfigExt();
    ASSERT_NE(config, nullptr);
    uint8_t data[4] = {};
    ASSERT_TRUE(config->getData(0, data, 4));
    EXPECT_EQ(hexOf(QivSim::Bytes(data, data + 4)), "78 56 34 12");

    // Comes before the pushes because they land in the active setup: parameter 2 and parameter 3
    // are then changed in setup 1, and setup 0 stays as it was.
    EXPECT_TRUE(executor.setParametersSetup(1, 0));
    EXPECT_TRUE(executor.pushParameter(2, 99, 250, ZORV_MSG_PARAMETER_CHANGE));
    EXPECT_TRUE(executor.pushParameterHigh(3, 4321, 250));
    auto state = executor.getParametersState(250);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getActiveSetup(), 1);
    uint8_t id = 0;
    uint8_t value = 0;
    // The arguments are setup and position, not the parameter's id: position 1 holds the parameter
    // with id 2.
    ASSERT_TRUE(state->getParameter(1, 1, id, value));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(value, 99);
    uint16_t high = 0;
    ASSERT_TRUE(state->getParameterHigh(1, 0, id, high));
    EXPECT_EQ(high, 4321);
    ASSERT_TRUE(state->getParameter(0, 1, id, value));
    EXPECT_EQ(value, 20) << "the other setup keeps its value";

    EXPECT_TRUE(executor.setMaintenanceMode(true));
    EXPECT_TRUE(executor.setMaintenanceOperation(0x0102, 0x0304));
    // Last, because restarting the chassis, the root of the tree, ends the connection the calls
    // above depend on.
    executor.restartUnit();
    EXPECT_TRUE(waitUntil([&] { return sim.unit->restartCount() == 1; }, 2s));
    EXPECT_TRUE(sim.unit->inMaintenance());
    EXPECT_EQ(sim.unit->maintenanceOperations(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0102, 0x0304}}));
    EXPECT_FALSE(executor.isValid()) << "restarting the root ends the connection";
}

}  // namespace
