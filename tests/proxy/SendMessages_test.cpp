/*
 * Builds outgoing messages and compares the resulting frames byte by byte with hand-written hex. A
 * frame has a 13-byte header, holding version, type, 16-bit body length, receiver, sender and
 * sequence number, followed by the body; numbers are little-endian. A table of cases drives the
 * main encoding test, and a second table tells which constructors draw a sequence number. The
 * remaining tests cover sharing of frames, header filling, the cutting of long channel names, and
 * the sequence generator alone and under several threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/messages/SendMessages.h"

using namespace Qiv;

namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string tok;
    while (in >> tok) {
        // The bar only separates header fields and body parts for the reader.
        if (tok == "|") continue;
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return out;
}

std::vector<uint8_t> frameOf(IMessage& msg) {
    uint32_t size = 0;
    // The shared pointer must stay in scope until the bytes are copied, since it may be the
    // frame's last owner.
    std::shared_ptr<char> frame = msg.getMessage(size);
    const auto* p = reinterpret_cast<const uint8_t*>(frame.get());
    return std::vector<uint8_t>(p, p + size);
}

// These arrays sit at namespace scope so that the capture-free lambdas in the table can use them.
zorv_parameter_str params8[] = {{7, 0x80}, {9, 0x01}};
zorv_parameter_high_str params16[] = {{5, 0x1234}};
uint8_t modes[] = {1, 2};
uint8_t subModes[] = {0, 3};

struct EncodeCase {
    const char* name;
    // A factory instead of a finished object: the message, and with it any sequence number, is
    // created when the test runs and not during static initialisation.
    std::function<std::unique_ptr<IMessage>()> make;
    std::string expected;  // byte 12 is checked against getSeq()
    // For a message wrapped for a virtual id, byte 1 of the frame is 29, while getMsgType() gives
    // the inner type. The two therefore have to be listed separately.
    uint8_t reportedType;
};

// receiver 0x11223344, sender 0xFFFC unless a case says otherwise
const EncodeCase kCases[] = {
    {"pair", [] { return std::make_unique<PairMsg>(0x1000, 0x11223344, zorv_priority_code_e(60), true, false, 3, 9); },
     "02 06 05 00 | 44 33 22 11 | 00 10 00 00 | 00 | 3c 00 01 03 09", ZORV_MSG_PAIR},
    {"unpair", [] { return std::make_unique<UnpairMsg>(0x1000, 0x11223344, 4); },
     "02 08 01 00 | 44 33 22 11 | 00 10 00 00 | 00 | 04", ZORV_MSG_UNPAIR},
    {"empty restart", [] { return std::make_unique<EmptyMsg>(0xFFFC, 0x11223344, ZORV_MSG_RESTART_UNIT); },
     "01 1b 00 00 | 44 33 22 11 | fc ff 00 00 | 00", ZORV_MSG_RESTART_UNIT},
    {"param 8-bit", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, uint8_t(7), uint8_t(0x80)); },
     "01 01 04 00 | 44 33 22 11 | fc ff 00 00 | 00 | 01 00 07 80", ZORV_MSG_PARAMETER_CHANGE},
    {"param 8-bit vid 3", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, uint8_t(3), uint8_t(7), uint8_t(0x80)); },
     "01 29 06 00 | 44 33 22 11 | fc ff 00 00 | 00 | 03 01 01 00 07 80", ZORV_MSG_PARAMETER_CHANGE},
    {"param 8-bit array", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, params8, uint8_t(2)); },
     "01 01 06 00 | 44 33 22 11 | fc ff 00 00 | 00 | 02 00 07 80 09 01", ZORV_MSG_PARAMETER_CHANGE},
    {"param 8-bit empty array", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, params8, uint8_t(0)); },
     "01 01 02 00 | 44 33 22 11 | fc ff 00 00 | 00 | 00 00", ZORV_MSG_PARAMETER_CHANGE},
    {"param 16-bit", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, uint8_t(5), uint16_t(0x1234)); },
     "01 20 05 00 | 44 33 22 11 | fc ff 00 00 | 00 | 01 00 05 34 12", ZORV_MSG_PARAMETER_CHANGE_HIGH},
    {"param 16-bit array vid 2", [] { return std::make_unique<ParamChangeMsg>(0xFFFC, 0x11223344, uint8_t(2), params16, uint8_t(1)); },
     "01 29 07 00 | 44 33 22 11 | fc ff 00 00 | 00 | 02 20 01 00 05 34 12", ZORV_MSG_PARAMETER_CHANGE_HIGH},
    {"param 16-bit retyped 57", [] {
         auto m = std::make_unique<ParamChangeMsg>(0xFFFE, 0x11223344, uint8_t(5), uint16_t(0x1234));
         // Retyping changes byte 1 from 20 to 39, which is 57, and leaves the 16-bit body layout
         // alone.
         m->updateMsgType(ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH);
         return m; },
     "01 39 05 00 | 44 33 22 11 | fe ff 00 00 | 00 | 01 00 05 34 12", ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH},
    {"param 16-bit retyped 56 wrapped", [] {
         auto m = std::make_unique<ParamChangeMsg>(0xFFFE, 0x11223344, uint8_t(1), uint8_t(5), uint16_t(0x1234));
         // With a virtual id the new type goes into the body: 01 is the virtual id and 38 is type
         // 56, while byte 1 stays 29. These two bytes raise the body length from 5 to 7.
         m->updateMsgType(ZORV_MSG_HUI_PARAMETER_CHANGE);
         return m; },
     "01 29 07 00 | 44 33 22 11 | fe ff 00 00 | 00 | 01 38 01 00 05 34 12", ZORV_MSG_HUI_PARAMETER_CHANGE},
    {"unit mode", [] { return std::make_unique<UnitModeSetSend>(0xFFFC, 0x11223344, 2, 5); },
     "01 2c 02 00 | 44 33 22 11 | fc ff 00 00 | 00 | 02 05", ZORV_MSG_SET_UNIT_MODE},
    {"unit mode list", [] { return std::make_unique<UnitModeSetSend>(0xFFFC, 0x11223344, modes, subModes, 2); },
     "01 2e 05 00 | 44 33 22 11 | fc ff 00 00 | 00 | 02 01 00 02 03", ZORV_MSG_UNIT_MODE_STATUS},
    {"unit mode empty list", [] { return std::make_unique<UnitModeSetSend>(0xFFFC, 0x11223344, modes, subModes, 0); },
     "01 2e 01 00 | 44 33 22 11 | fc ff 00 00 | 00 | 00", ZORV_MSG_UNIT_MODE_STATUS},
    {"channel names map", [] {
         // Names from a map go out with their zero byte, so "Bass" has length 5. The short name
         // does not appear at all: its length is 0. The body is 6 + 9 = 15 bytes, or 0f.
         return std::make_unique<ChannelInfoSend>(0xFFFC, 0x11223344, std::map<uint8_t, std::string>{{2, "Bass"}},
                                                  std::map<uint8_t, std::string>{{2, "ignored"}}); },
     "01 42 0f 00 | 44 33 22 11 | fc ff 00 00 | 00 | 44 33 22 11 01 01 | 02 05 42 61 73 73 00 00 01",
     ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF},
    {"channel one name", [] {
         // Static storage keeps the arrays valid after the lambda returns. Here the given lengths
         // 4 and 1 are sent as they are, with no zero byte added, unlike the names from a map.
         static char name[] = "Kick";
         static char shortName[] = "K";
         return std::make_unique<ChannelInfoSend>(0xFFFC, 0x11223344, 6, name, 4, shortName, 1); },
     "01 42 0f 00 | 44 33 22 11 | fc ff 00 00 | 00 | 44 33 22 11 01 01 | 06 04 4b 69 63 6b 01 4b 01",
     ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF},
    {"event", [] { return std::make_unique<ParameterEventMsg>(0xFFFC, 0x11223344, 12, 0x0201); },
     "01 0e 03 00 | 44 33 22 11 | fc ff 00 00 | 00 | 0c 01 02", ZORV_MSG_PARAMETER_EVENT},
    {"event vid 1 retyped 58", [] {
         // The wrapped event body is the virtual id 01, type 3a (58), event 0c and the value 01
         // 02. It has no count byte, unlike the parameter messages.
         auto m = std::make_unique<ParameterEventMsg>(0xFFFE, 0x11223344, 1, 12, 0x0201);
         m->updatMsgType(ZORV_MSG_HUI_PARAMETER_EVENT);
         return m; },
     "01 29 05 00 | 44 33 22 11 | fe ff 00 00 | 00 | 01 3a 0c 01 02", ZORV_MSG_HUI_PARAMETER_EVENT},
    {"sw set", [] { return std::unique_ptr<IMessage>(SendMsgFactory::createSWSet(0xFFFC, 0x11223344, 18, 0, 5322)); },
     "01 0f 06 00 | 44 33 22 11 | fc ff 00 00 | 00 | 12 00 00 00 ca 14", ZORV_MSG_SW_SET},
    {"notification solo", [] { return std::make_unique<GenericNotificationMsg>(0xFFFE, 0x11223344, ZORV_MSG_EXTERNAL_SOLO, true); },
     "01 47 01 00 | 44 33 22 11 | fe ff 00 00 | 00 | 01", ZORV_MSG_EXTERNAL_SOLO},
    {"connection init", [] { return std::make_unique<DefaultSendMsg>(0xFFFC, 0xFFFB, ZORV_MSG_CONNECTION_INIT, 2, true); },
     "02 03 00 00 | fb ff 00 00 | fc ff 00 00 | 00", ZORV_MSG_CONNECTION_INIT},
    {"client disconnect", [] { return std::make_unique<DefaultSendMsg>(0x2000, 0xFFFB, ZORV_MSG_CLIENT_DISCONNECT, 2, false); },
     "02 28 00 00 | fb ff 00 00 | 00 20 00 00 | 00", ZORV_MSG_CLIENT_DISCONNECT},
    {"hw config get vid 7", [] { return std::make_unique<DefaultSendMsg>(0xFFFC, 0x11223344, 7, ZORV_MSG_HW_CONFIG_GET, 1, true); },
     "01 29 02 00 | 44 33 22 11 | fc ff 00 00 | 00 | 07 30", ZORV_MSG_HW_CONFIG_GET},
    {"generic reply client state", [] { return std::make_unique<ZorvGenericReply>(0xFFFE, 0xFFFC, ZORV_MSG_CLIENT_STATE, 1, true, 1); },
     "01 43 03 00 | fc ff 00 00 | fe ff 00 00 | 00 | 01 01 00", ZORV_MSG_CLIENT_STATE},
};

}  // namespace

TEST(SendMessages, EncodesEveryClassByteExact) {
    for (const EncodeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IMessage> msg = c.make();
        std::vector<uint8_t> expected = bytes(c.expected);
        // The sequence number is drawn at run time, so the placeholder in byte 12, the last header
        // byte, is replaced before comparing.
        expected[12] = msg->getSeq();
        EXPECT_EQ(frameOf(*msg), expected);
        EXPECT_EQ(msg->getMsgType(), c.reportedType);
        // Receiver and sender sit at offsets 4 and 8, so this ties the getters to the bytes on the
        // wire.
        EXPECT_EQ(msg->getReceiver(), zorv_get_u32(expected.data() + 4));
        EXPECT_EQ(msg->getSender(), zorv_get_u32(expected.data() + 8));
    }
}

TEST(SendMessages, FreshSequenceNumbersOnlyWhereAsked) {
    // Pairs a constructor call with whether it should draw a number. The two event cases differ:
    // the form with a virtual id stays at 0, the one without draws a number.
    struct SeqCase {
        const char* name;
        std::function<std::unique_ptr<IMessage>()> make;
        bool fresh;
    };
    const SeqCase cases[] = {
        {"pair", [] { return std::make_unique<PairMsg>(1, 2, zorv_priority_code_e(40), false, false, 250, 0); }, true},
        {"unpair", [] { return std::make_unique<UnpairMsg>(1, 2, 250); }, true},
        {"empty", [] { return std::make_unique<EmptyMsg>(1, 2, 27); }, true},
        {"sw set", [] { return std::make_unique<SWSetMsg>(1, 2, 1, 2, 3); }, true},
        {"event unwrapped", [] { return std::make_unique<ParameterEventMsg>(1, 2, 3, 4); }, true},
        {"event with vid", [] { return std::make_unique<ParameterEventMsg>(1, 2, 250, 3, 4); }, false},
        {"default fresh", [] { return std::make_unique<DefaultSendMsg>(1, 2, 25, 1, true); }, true},
        {"default not fresh", [] { return std::make_unique<DefaultSendMsg>(1, 2, 55, 1, false); }, false},
        {"param change", [] { return std::make_unique<ParamChangeMsg>(1, 2, uint8_t(3), uint8_t(4)); }, false},
        {"unit mode", [] { return std::make_unique<UnitModeSetSend>(1, 2, 3, 4); }, false},
        {"notification", [] { return std::make_unique<GenericNotificationMsg>(1, 2, 71, false); }, false},
        {"generic reply", [] { return std::make_unique<ZorvGenericReply>(1, 2, 67, 1, false, 1); }, false},
    };
    for (const SeqCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IMessage> msg = c.make();
        // Zero stands for "none drawn". The generator skips 0, so a nonzero value is enough to
        // show a fresh number.
        if (c.fresh) EXPECT_NE(msg->getSeq(), 0);
        else EXPECT_EQ(msg->getSeq(), 0);
        EXPECT_EQ(frameOf(*msg)[12], msg->getSeq());
    }
}

TEST(SendMessages, PrebuiltFrameIsSharedAndItsHeaderReported) {
    // A wrapped frame with sequence number 7, whose body names the virtual id 02 and the inner
    // type 25.
    const std::vector<uint8_t> raw = bytes("01 29 03 00 | 05 00 00 00 | 00 30 00 00 | 07 | 02 25 01");
    // The memory comes from malloc to go with the CustomFree deleter, which runs when the last
    // owner lets go.
    std::shared_ptr<char> frame(static_cast<char*>(std::malloc(raw.size())), CustomFree());
    std::memcpy(frame.get(), raw.data(), raw.size());

    DefaultSendMsg msg(frame, static_cast<uint32_t>(raw.size()));
    uint32_t size = 0;
    // Equal addresses show that the message hands out the given frame itself and not a copy.
    EXPECT_EQ(msg.getMessage(size).get(), frame.get());
    EXPECT_EQ(size, raw.size());
    // For a frame passed in ready-made the outer header type is reported, not the inner 25.
    // Messages that do their own wrapping report the inner type instead.
    EXPECT_EQ(msg.getMsgType(), ZORV_MSG_VIRTUAL_HEADER);
    EXPECT_EQ(msg.getSeq(), 7);
    EXPECT_EQ(msg.getReceiver(), 5u);
    EXPECT_EQ(msg.getSender(), 0x3000u);
}

TEST(SendMessages, BuildOnceClassesShareOneFrameOthersBuildAnew) {
    ChannelInfoSend names(0xFFFC, 9, std::map<uint8_t, std::string>{{0, "A"}}, {});
    uint32_t s1 = 0, s2 = 0;
    // Both returned pointers live until the end of the statement, so equal addresses mean one
    // shared frame and not memory that was freed and used again.
    EXPECT_EQ(names.getMessage(s1).get(), names.getMessage(s2).get());

    ParamChangeMsg change(0xFFFC, 9, uint8_t(1), uint8_t(2));
    // Both frames are held at once; otherwise the second could land at the address of the first
    // and the comparison would mean nothing.
    std::shared_ptr<char> a = change.getMessage(s1);
    std::shared_ptr<char> b = change.getMessage(s2);
    EXPECT_NE(a.get(), b.get());
    ASSERT_EQ(s1, s2);
    // The bytes agree completely, sequence number included, so building again does not draw a new
    // number.
    EXPECT_EQ(std::memcmp(a.get(), b.get(), s1), 0);
}

TEST(SendMessages, HeaderKeepsTargetLength) {
    EmptyMsg msg(0x10, 0x20, 27);
    zorv_header_str header{};
    // A marker that getHeader must leave alone: the length is not filled in, so whoever needs it
    // has to set it.
    header.length = 0xBEEF;
    msg.getHeader(&header);
    EXPECT_EQ(header.length, 0xBEEF);
    EXPECT_EQ(header.msg_type, 27);
    EXPECT_EQ(header.sender, 0x10u);
    EXPECT_EQ(header.receiver, 0x20u);
    EXPECT_EQ(header.if_version, 1);
    EXPECT_EQ(header.seq, msg.getSeq());
}

TEST(SendMessages, ChannelNamesAreCutToTheirLimits) {
    // A map name of 300 characters goes out as 254 characters and its zero byte.
    ChannelInfoSend msg(0xFFFC, 9, std::map<uint8_t, std::string>{{1, std::string(300, 'x')}}, {});
    std::vector<uint8_t> frame = frameOf(msg);
    // After the header come 6 bytes of element id, one further byte and channel count. The channel
    // then takes 4 bytes for its virtual id, two length bytes and the last byte, plus 255 name
    // bytes: 278 in total.
    ASSERT_EQ(frame.size(), 13u + 6 + 4 + 255);
    // The virtual id is at 13 + 6 = 19, so the name length follows at 20 and the name starts at
    // 21. 255 is the largest value this one-byte length can hold.
    EXPECT_EQ(frame[20], 255);  // name length
    EXPECT_EQ(frame[21 + 253], 'x');
    EXPECT_EQ(frame[21 + 254], 0);

    // 255 channels of 254 characters would overflow the 16-bit body length.
    std::map<uint8_t, std::string> many;
    // The keys 0 to 254 are distinct after the cast, so the map really holds 255 channels.
    for (int i = 0; i < 255; ++i) many[static_cast<uint8_t>(i)] = std::string(254, 'n');
    // A channel takes 4 + 255 = 259 bytes, so all of them would need 6 + 255 * 259 = 66051, more
    // than 65535. At most 253 fit, for a length of 65533.
    ChannelInfoSend full(0xFFFC, 9, many, {});
    std::vector<uint8_t> big = frameOf(full);
    const uint16_t length = zorv_get_u16(big.data() + 2);
    EXPECT_EQ(big.size(), 13u + length);
    // The count byte must agree with the channels actually written, or a receiver would read past
    // the end of the body.
    EXPECT_EQ(big[18], (length - 6) / 259);  // whole channels only
    EXPECT_LT(big[18], 255);
}

// Own counter, so the process-wide generator is left alone.
TEST(SequenceGenerator, SkipsZeroAndWrapsTo1) {
    SimpleSeqGenerator gen;
    // The first number from a new generator is 2; 1 appears only after the wrap.
    EXPECT_EQ(gen.generate(), 2);
    for (int i = 3; i <= 255; ++i) ASSERT_EQ(gen.generate(), i);
    // The step after 255 would be 0 in eight bits, but 0 is skipped.
    EXPECT_EQ(gen.generate(), 1);
    EXPECT_EQ(gen.generate(), 2);
}

TEST(SequenceGenerator, ConcurrentCallersGetDistinctSteps) {
    SimpleSeqGenerator gen;
    std::vector<int> seen(256, 0);
    // The outer vector has its final size before the threads start and thread t appends only to
    // got[t], so the lists need no lock. Only the generator is shared.
    std::vector<std::vector<uint8_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&gen, &got, t] {
            for (int i = 0; i < 50; ++i) got[t].push_back(gen.generate());
        });
    // The lists may be read only once the threads have finished.
    for (std::thread& th : threads) th.join();
    for (const auto& list : got)
        for (uint8_t v : list) ++seen[v];
    // 200 draws from 2..201: each value exactly once, never 0
    EXPECT_EQ(seen[0], 0);
    // 4 * 50 = 200 draws stay short of the wrap at 255, so a value seen twice or not at all would
    // mean that two callers got in each other's way.
    for (int v = 2; v <= 201; ++v) EXPECT_EQ(seen[v], 1) << v;
}
