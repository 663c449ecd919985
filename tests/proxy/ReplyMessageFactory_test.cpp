/*
 * Feeds hand-built frames to ReplyMessageFactory and checks what comes out: a record, the push and
 * forward flags, or an exception. A frame is a 13-byte header, with the type in byte 1 and the
 * length from byte 2 on, followed by the body. A single frame needs no history, so one run
 * overload makes a fresh factory for it. The container tests keep one factory across calls,
 * because the pieces of a split frame stay in it until the last one arrives; pendingContainers
 * counts such unfinished frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/QivExceptions.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/messages/ReplyMessages.h"
#include "support/FactoryRun.h"
#include "support/ZorvFrames.h"

using namespace Qiv;
using QivTest::Body;
using QivTest::endsWith;
using QivTest::frame;
using QivTest::thrownText;
using Outcome = QivTest::FactoryOutcome;

namespace {

Outcome run(ReplyMessageFactory& factory, const std::vector<char>& bytes, bool service = false) {
    return QivTest::runFactory(factory, bytes, service);
}

// Builds a factory for this one call, so nothing carries over between frames. Fragments need the
// overload above, which keeps the caller's factory.
Outcome run(const std::vector<char>& bytes, bool service = false) {
    ReplyMessageFactory factory;
    return run(factory, bytes, service);
}

// Gives a check whether a record is an R. dynamic_cast also accepts classes derived from R and
// yields false for a null record, so the check does not show the exact class.
template <typename R>
std::function<bool(IReplyMessage*)> is() {
    return [](IReplyMessage* r) { return dynamic_cast<R*>(r) != nullptr; };
}

// One 15-byte list element: vendor 1, hardware version 3, hardware type, id, slot, software
// version 2 and 5, status 1. ElementListBecomesControllerWithChildren reads these back, the
// version as 2.5.0.
Body v1Element(uint32_t id, uint8_t slot, uint16_t hwType = 0x10) {
    Body b;
    b.u8(1).u16(3).u16(hwType).u32(id).u8(slot).u16(2).u16(5).u8(1);
    return b;
}

// The count goes into one byte before the elements, so a list of more than 255 would have its
// count cut to the low byte.
Body elementList(std::initializer_list<Body> elements) {
    Body b;
    b.u8(static_cast<uint8_t>(elements.size()));
    for (const Body& e : elements) b.bytes(e.data);
    return b;
}

// One valid frame body of every type that makes a record.
struct RecordCase {
    uint8_t type;
    Body body;
    std::function<bool(IReplyMessage*)> recordIs;
};

// Types 1, 56 and 59 carry a count, a zero byte and then pairs of id and value, so {2, 0, 1, 10,
// 2, 20} is id 1 with value 10 and id 2 with value 20. Types 32 and 57 use a 16-bit value, and 62
// and 73 put a vid before each pair. Type 7 is compared by typeid, since a cast would also let a
// derived record through.
std::vector<RecordCase> recordCases() {
    return {
        {1, Body{2, 0, 1, 10, 2, 20}, is<ParameterBulkRecv>()},
        {56, Body{1, 0, 1, 10}, is<ParameterBulkRecv>()},
        {59, Body{1, 0, 1, 10}, is<ParameterBulkRecv>()},
        {32, Body{1, 0}.u8(5).u16(300), is<ParameterBulkRecv>()},
        {57, Body{1, 0}.u8(5).u16(300), is<ParameterBulkRecv>()},
        {62, Body{1, 0, 3, 5, 7}, is<ParameterBulkRecv>()},
        {73, Body{1, 0, 3, 5, 7}, is<ParameterBulkRecv>()},
        {4, elementList({v1Element(7, 0)}), is<ConnectionInfoReply>()},
        {5, elementList({v1Element(7, 0)}), is<ConnectionInfoReply>()},
        {7, Body{1}.u16(0x0102), [](IReplyMessage* r) { return typeid(*r) == typeid(DefaultReplyMessage); }},
        {14, Body{5}.u16(9), is<ParamterEventRecv>()},
        {16, Body{1}.u16(7), is<DefaultReplyCauseRecv>()},
        {18, Body{1}, is<DefaultReplyCauseRecv>()},
        {21, Body{1, 2, 1}.u16(3).bytes(std::vector<uint8_t>{9, 8, 7}), is<DFUUpgradeReply>()},
        {24, Body{1, 4, 1}, is<SetConfigExtReply>()},
        {26, Body{1, 4}.u16(2).bytes(std::vector<uint8_t>{1, 2}), is<ConfigExtGetReply>()},
        {29, Body{2, 3, 1}, is<SetSwitchState>()},
        {31, Body{1, 2, 3, 1}, is<GetSwitchesReply>()},
        {34, Body{0, 0, 0, 0, 0}, is<ParametersStateReply>()},
        {36, Body{0, 0}, is<ParametersConfigReply>()},
        {37, Body{4}, is<ParametersSetSetup>()},
        {43, Body{}.u32(0x1234).u8(0), is<ConnectionInfoExt>()},
        {44, Body{1, 2}, is<UnitModeSetRecv>()},
        {46, Body{1, 1, 2}, is<UnitModeSetupReply>()},
        {47, Body{0, 1, 2}, is<CopyRequestRecv>()},
        {49, Body{1, 0, 1, 200}, is<HWConfigReply>()},
        {75, Body{1, 0, 1, 200}, is<HWConfigReply>()},
        {60, Body{1, 0}.u8(1).u16(300), is<HWConfigReply>()},
        {51, Body{1}.u16(3), is<GenericReply>()},
        {67, Body{1}.u16(3), is<GenericReply>()},
        {54, Body{1}.bytes(std::vector<uint8_t>(14, 0)).u16(0), is<QivMinorUpgradeReadReply>()},
        {66, Body{}.u32(0x1234).u8(2).u8(0), is<ChannelDescriptionExt>()},
    };
}

}  // namespace

// Service mode changes the flags, not the decoding of these types, so both modes must give the
// same class. Without a wrapper the record's virtual id is ZORV_VID_NONE.
TEST(ReplyMessageFactory, EveryBodyBecomesItsRecord) {
    for (const RecordCase& c : recordCases()) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        for (bool service : {false, true}) {
            Outcome out = run(frame(c.type, c.body, 0x1234, 9), service);
            ASSERT_TRUE(out.record);
            EXPECT_TRUE(c.recordIs(out.record.get()));
            EXPECT_EQ(out.record->getMsgType(), c.type);
            EXPECT_EQ(out.record->getVirtualId(), ZORV_VID_NONE);
        }
    }
}

// Which header fields reach the record depends on the type. Types 4 and 7 keep the sequence number
// but show 65530 as sender and receiver; types 1, 32, 62 and 14 do the reverse; 16, 21, 29 and 51
// take all three. Code that reads getSender from a pair reply therefore gets 65530, not the
// frame's 0x1234.
TEST(ReplyMessageFactory, HeaderFieldsEachConversionGivesItsRecord) {
    struct Case {
        uint8_t type;
        Body body;
        bool senderAndReceiver;
        bool seq;
    };
    const Case cases[] = {
        {4, elementList({v1Element(7, 0)}), false, true},
        {7, Body{1}.u16(2), false, true},
        {1, Body{1, 0, 1, 10}, true, false},
        {32, Body{1, 0}.u8(1).u16(10), true, false},
        {62, Body{1, 0, 1, 2, 3}, true, false},
        {14, Body{5}.u16(9), true, false},
        {16, Body{1}.u16(7), true, true},
        {21, Body{1, 2, 1}.u16(0), true, true},
        {29, Body{2, 3, 1}, true, true},
        {51, Body{1}.u16(3), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        // The order is version, type, receiver, sender, sequence number. Receiver 0x77 and sender
        // 0x1234 differ, so a swap would be noticed.
        auto record = run(frame(QivTest::FrameSpec{1, c.type, 0x77, 0x1234, 9}, c.body)).record;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getSender(), c.senderAndReceiver ? 0x1234u : 65530u);
        EXPECT_EQ(record->getReceiver(), c.senderAndReceiver ? 0x77u : 65530u);
        EXPECT_EQ(record->getSequenceNumber(), c.seq ? 9 : 0);
    }
}

TEST(ReplyMessageFactory, BodyValuesReachTheRecords) {
    // The two bytes of 0x0102 differ, so reading them in the wrong order would give 0x0201.
    auto pair = run(frame(7, Body{1}.u16(0x0102))).record;
    EXPECT_TRUE(pair->getReplyStatus());
    EXPECT_EQ(pair->getReplyCause(), 0x0102);

    // Two entries of vid, id and value: {3, 5, 7} and {4, 6, 8}. Checking the second one also
    // covers the step from one entry to the next.
    auto bulk = std::dynamic_pointer_cast<ParameterBulkRecv>(run(frame(62, Body{2, 0, 3, 5, 7, 4, 6, 8})).record);
    uint8_t n = 0;
    ZorvGenericParam* params = bulk->getParams(n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(params[1].vid, 4);
    EXPECT_EQ(params[1].id, 6);
    EXPECT_EQ(params[1].value, 8);

    auto event = std::dynamic_pointer_cast<ParamterEventRecv>(run(frame(14, Body{5}.u16(900))).record);
    EXPECT_EQ(event->getEventParamId(), 5);
    EXPECT_EQ(event->getParamEvent(), 900);

    auto sw = run(frame(18, Body{1, 0xAA, 0xBB})).record;
    EXPECT_TRUE(sw->getReplyStatus());
    EXPECT_EQ(sw->getReplyCause(), 0) << "the upgrade-start reply carries no cause";

    // Status 1, 4 parts, part id 2, a 16-bit size of 3, then the three data bytes.
    auto dfu = std::dynamic_pointer_cast<DFUUpgradeReply>(
        run(frame(21, Body{1, 4, 2}.u16(3).bytes(std::vector<uint8_t>{9, 8, 7}))).record);
    EXPECT_TRUE(dfu->getStatus());
    EXPECT_EQ(dfu->getPartsNo(), 4);
    EXPECT_EQ(dfu->getPartId(), 2);
    ASSERT_EQ(dfu->getBufferSize(), 3);
    EXPECT_EQ(dfu->getBuffer()[2], 7);

    // One entry with id 4 and two bytes of data; getData finds it by that id and fills the
    // caller's buffer.
    auto get = std::dynamic_pointer_cast<ConfigExtGetReply>(
        run(frame(26, Body{1, 4}.u16(2).bytes(std::vector<uint8_t>{1, 2}))).record);
    uint8_t data[2] = {};
    EXPECT_TRUE(get->getData(4, data, 2));
    EXPECT_EQ(data[1], 2);
}

// Element 0 becomes the controller and the elements after it its children, in list order. Three
// elements thus give two children, 0x50 in slot 2 and 0x60 in slot 3, both with the controller id
// 0x1234 from the frame header.
TEST(ReplyMessageFactory, ElementListBecomesControllerWithChildren) {
    Body body = elementList({v1Element(7, 0, 0x10), v1Element(0x50, 2, 0x20), v1Element(0x60, 3, 0x30)});
    auto record = std::dynamic_pointer_cast<ConnectionInfoReply>(run(frame(4, body, 0x1234, 5)).record);
    ASSERT_TRUE(record);
    ConnectionPoint point = record->getConnectionPoint();
    EXPECT_EQ(point.getId(), 0x1234u) << "the controller takes the sender's id, not element 0's";
    EXPECT_EQ(point.getType(), IConnectionPoint::POINT_CONTROLLER);
    EXPECT_EQ(point.getVendorId(), 1);
    EXPECT_EQ(point.getHWType(), 0x10);
    EXPECT_EQ(point.getHWVersion(), 3);
    EXPECT_EQ(point.getSWStatus(), 1);
    EXPECT_EQ(point.getVersion().toString(), "2.5.0");
    std::vector<ConnectionEntry> children = point.getChildren();
    ASSERT_EQ(children.size(), 2u);
    const uint32_t ids[] = {0x50, 0x60};
    const uint8_t slots[] = {2, 3};
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(children[i].getId(), ids[i]);
        EXPECT_EQ(children[i].getSlotNumber(), slots[i]);
        EXPECT_EQ(children[i].getType(), IConnectionPoint::POINT_CHILD);
        EXPECT_EQ(children[i].getControllerId(), 0x1234u);
        EXPECT_EQ(children[i].getVendorId(), 1);
    }
    EXPECT_EQ(record->getSequenceNumber(), 5);
}

// A frame of 12 bytes fails the header check; from 13 bytes on the body is tried and its decoder
// gives the cause. Service mode throws just the same here, although it lets unknown types pass.
TEST(ReplyMessageFactory, ParseFailuresCarryTheirCause) {
    const std::string bulk = "zorv_decode_parameter_bulk() FAILED";
    const std::string header = "zorv_check_header(msg_size) FAILED";
    auto shortOf = [](uint8_t type, size_t size) {
        std::vector<char> f = frame(type);
        f.resize(size);
        return f;
    };
    struct Case {
        std::vector<char> bytes;
        std::string cause;
    };
    // The digits before a type name are its length, the form typeid names have in the Itanium C++
    // ABI: zorv_set_switch_state_t has 23 characters. Many bodies hold less than their count
    // claims: {3, 1, 2, 3, 1, 2, 3, 1, 2} for type 31 announces three entries of three bytes but
    // brings eight bytes, not nine. An element list with count 0 gets a cause of its own.
    const Case cases[] = {
        {shortOf(29, 12), "Decode header of 23zorv_set_switch_state_t FAILED"},
        {frame(29, Body{1, 2}), "Decode message of 23zorv_set_switch_state_t FAILED"},
        {shortOf(31, 12), "Decode header of 31zorv_get_switches_state_reply_t FAILED"},
        {frame(31, Body{3, 1, 2, 3, 1, 2, 3, 1, 2}), "Decode message of 31zorv_get_switches_state_reply_t FAILED"},
        {frame(34, Body{0, 0, 0, 0}), "Decode message of 29zorv_parameters_state_reply_t FAILED"},
        {frame(36), "Decode message of 30zorv_parameters_config_reply_t FAILED"},
        {frame(37), "Decode message of 27zorv_parameters_set_setup_t FAILED"},
        {frame(43, Body{}.u32(1).u8(1)), "Decode message of 32zorv_connection_info_ext_notif_t FAILED"},
        {frame(44, Body{1}), "Decode message of 20zorv_set_unit_mode_t FAILED"},
        {frame(46, Body{2, 1, 1}), "Decode message of 23zorv_unit_mode_status_t FAILED"},
        {frame(47, Body{0}), "Decode message of 19zorv_copy_request_t FAILED"},
        {frame(49, Body{2, 0, 1, 1}), "Decode message of 23zorv_parameter_bulk_str FAILED"},
        {frame(60, Body{1, 0, 1, 1}), "Decode message of 28zorv_parameter_high_bulk_str FAILED"},
        {frame(51, Body{1}), "Decode message of 22zorv_generic_reply_str FAILED"},
        {frame(54, Body{1}), "Decode message of 37zorv_qiv_minor_upgrade_read_reply_str FAILED"},
        {frame(66, Body{}.u32(1).u8(1).u8(1).u8(1).u8(200)),
         "Decode message of 36zorv_channel_description_ext_notif_t FAILED"},
        {shortOf(4, 12), header},
        {frame(4), "qiv_decode_create_con_init_reply() FAILED"},
        {frame(5, Body{2}.bytes(v1Element(1, 0).data)), "qiv_decode_create_con_init_reply() FAILED"},
        {frame(4, Body{0}), "if((reply.no_elements) && (reply.elements != NULL)) FAILED"},
        {shortOf(7, 12), header},
        {shortOf(1, 12), header},
        {frame(1), bulk},
        {frame(56, Body{2, 0, 1, 1, 2}), bulk},
        {frame(32), bulk},
        {frame(57, Body{1, 0, 1}), bulk},
        {frame(62), bulk},
        {frame(73, Body{1, 0, 1, 1}), bulk},
        {shortOf(11, 12), header},
        {frame(11), "zorv_decode_custom_payload() FAILED"},
        {frame(11, Body{3, 'a'}), "zorv_decode_custom_payload() FAILED"},
        {shortOf(14, 12), header},
        {shortOf(16, 12), header},
        {shortOf(18, 12), header},
        {shortOf(21, 12), header},
        {shortOf(24, 12), "zorv_decode_config_ext_set_reply(msg_size) FAILED"},
        {frame(24), "zorv_decode_config_ext_set_reply() FAILED"},
        {shortOf(26, 12), "zorv_decode_config_ext_get_reply(msg_size) FAILED"},
        {frame(26), "zorv_decode_config_ext_get_reply() FAILED"},
        {frame(26, Body{2, 1}.u16(1).u8(5).u8(2).u16(9).u8(1)), "zorv_decode_config_ext_get_reply() FAILED"},
    };
    // Only the start and the end of the text are compared; what stands between the source path and
    // the cause is left open.
    const std::string prefix = "msg_parse_error: Exception at: ../connectors/../proxy/ReplyMessageFactory";
    for (const Case& c : cases) {
        // The cast to uint8_t matters because a plain char may be signed and would show types
        // above 127 as negative.
        SCOPED_TRACE("type " + std::to_string(static_cast<uint8_t>(c.bytes[1])) + ", size " +
                     std::to_string(c.bytes.size()));
        for (bool service : {false, true}) {
            const std::string text = thrownText<exception::msg_parse_error>([&] { run(c.bytes, service); });
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            EXPECT_TRUE(endsWith(text, ", what: " + c.cause)) << text;
        }
    }
}

// These frames raise no exception and still give no record, so null can also be the result of a
// successful call. Type 11 is decoded all the same: {3, 'o', 'k', 0} has the three bytes it
// announces, while {3, 'a'} above throws. A bulk inside two wrappers yields nothing, although
// inside one it gives a record.
TEST(ReplyMessageFactory, TypesWithoutRecord) {
    struct Case {
        std::vector<char> bytes;
        bool push;  // outside service mode
        bool forward;
    };
    const Case cases[] = {
        {frame(9), false, false},
        {frame(10), false, false},
        {frame(11, Body{3, 'o', 'k', 0}), false, false},
        {frame(11, Body{0}), false, false},
        {frame(63, Body{1, 2, 3}), true, false},
        {QivTest::wrap(QivTest::wrap(frame(1, Body{1, 0, 1, 1}), 3), 4), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(static_cast<uint8_t>(c.bytes[1])));
        Outcome out = run(c.bytes);
        EXPECT_FALSE(out.record);
        EXPECT_EQ(out.push, c.push);
        EXPECT_EQ(out.forward, c.forward);
    }
}

// The flags depend on the type, and for a frame wrapped once on the type inside: 56 is pushed but
// not forwarded, bare or wrapped. Type 11 gets neither flag, and the unknown type 99 gets both
// instead of an exception.
TEST(ReplyMessageFactory, ServiceModeFlagsByType) {
    struct Case {
        std::vector<char> bytes;
        bool push;
        bool forward;
    };
    const Case cases[] = {
        {frame(1, Body{1, 0, 1, 1}), true, true},
        {frame(56, Body{1, 0, 1, 1}), true, false},
        {frame(57, Body{1, 0}.u8(1).u16(1)), true, false},
        {frame(63), true, false},
        {frame(11, Body{1, 0}), false, false},
        {frame(9), true, true},
        {frame(99), true, true},
        {QivTest::wrap(QivTest::wrap(frame(1, Body{1, 0, 1, 1}), 3), 4), true, true},
        {QivTest::wrap(frame(56, Body{1, 0, 1, 1}), 2), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(static_cast<uint8_t>(c.bytes[1])));
        Outcome out = run(c.bytes, true);
        EXPECT_EQ(out.push, c.push);
        EXPECT_EQ(out.forward, c.forward);
    }
}

// Outside service mode an unknown type throws, and the text names the sender in decimal:
// 0xABCDEF01 is 2882400001. That is above the signed 32-bit range, so printing it as a signed
// number would fail here.
TEST(ReplyMessageFactory, TypesThatNameNoMessage) {
    // Numbers that name no message, and types this factory does not take.
    const uint8_t types[] = {0, 2, 13, 20, 28, 42, 70, 72, 79, 99, 255, 3, 6, 8, 12, 39, 58, 78};
    for (uint8_t type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::string text = thrownText<exception::msg_type_not_known>([&] { run(frame(type, {}, 0xABCDEF01)); });
        EXPECT_EQ(text.rfind("msg_type_not_known: Exception at: ../connectors/../proxy/ReplyMessageFactory", 0), 0u)
            << text;
        EXPECT_TRUE(endsWith(text, ", what: msg_type: " + std::to_string(type) + " Element: 2882400001")) << text;

        Outcome out = run(frame(type), true);
        EXPECT_FALSE(out.record);
        EXPECT_TRUE(out.push);
        EXPECT_TRUE(out.forward);
    }
}

// The type comes from byte 1 if there is one and counts as 0 otherwise; the sender is given as the
// largest 32-bit value. Type 99 is unknown, so {1, 99, 0} ends up here, whereas a known type cut
// short throws msg_parse_error.
TEST(ReplyMessageFactory, FramesTooShortForAHeader) {
    // No header to read a sender from: the exception names no element.
    struct Case {
        std::vector<char> bytes;
        std::string tail;
    };
    const Case cases[] = {
        {{}, "msg_type: 0 Element: 4294967295"},
        {{1}, "msg_type: 0 Element: 4294967295"},
        {{1, 99, 0}, "msg_type: 99 Element: 4294967295"},
    };
    for (const Case& c : cases) {
        const std::string text = thrownText<exception::msg_type_not_known>([&] { run(c.bytes); });
        EXPECT_TRUE(endsWith(text, c.tail)) << text;
    }
    // Both flags start false, so a true push can only come from create. Size 0 with a null pointer
    // gives null in service mode and an exception outside it.
    bool push = false, forward = false;
    ReplyMessageFactory factory;
    EXPECT_FALSE(factory.create(0, nullptr, true, push, forward));
    EXPECT_TRUE(push);
    const std::string text =
        thrownText<exception::msg_type_not_known>([&] { factory.create(0, nullptr, false, push, forward); });
    EXPECT_TRUE(endsWith(text, "msg_type: 0 Element: 4294967295")) << text;
}

// A type 41 wrapper puts the virtual id and the inner type before the inner body. The record takes
// its type, 1, from inside and its virtual id, 5, from the wrapper.
TEST(ReplyMessageFactory, VirtualHeaderGivesTheRecordItsChannel) {
    const std::vector<char> bulk = frame(1, Body{1, 0, 4, 40});
    auto wrapped = run(QivTest::wrap(bulk, 5)).record;
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->getVirtualId(), 5);
    EXPECT_EQ(wrapped->getMsgType(), 1);
    EXPECT_EQ(run(bulk).record->getVirtualId(), ZORV_VID_NONE);

    // The inner length field is the wrapper's less two: a bulk whose list the
    // wrapper's length covers only with the two wrapper bytes fails.
    std::vector<char> lying = QivTest::wrap(frame(1, Body{1, 0, 4, 40}), 5);
    // The bulk body has 4 bytes, 6 with the wrapper's two. Lowering the field to 5 leaves an inner
    // length of 3, one byte short of the single entry.
    lying[2] = static_cast<char>(lying[2] - 1);
    EXPECT_THROW(run(lying), exception::msg_parse_error);
}

// A wrapper needs the 13 header bytes and its own two, 15 in all, so sizes 2 to 14 throw in both
// modes. Size 2 is the smallest that still contains the type byte.
TEST(ReplyMessageFactory, ShortVirtualHeaderIsAParseError) {
    std::vector<char> wrapper = frame(41, Body{5, 1});
    for (size_t size = 2; size < 15; ++size) {
        std::vector<char> cut(wrapper.begin(), wrapper.begin() + size);
        for (bool service : {false, true})
            EXPECT_THROW(run(cut, service), exception::msg_parse_error) << "size " << size;
    }
    // The length field bounds no body: a wrapper whose length field does not
    // even cover its own two bytes still carries the inner body it holds.
    std::vector<char> noLength = QivTest::wrap(frame(44, Body{1, 2}), 7);
    // The field now says 1 although four bytes follow the header. Type 44 is decoded from the
    // bytes received, while the bulk in the test above is held to the length field.
    noLength[2] = 1;
    auto mode = std::dynamic_pointer_cast<UnitModeSetRecv>(run(noLength).record);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->getVirtualId(), 7);
    EXPECT_EQ(mode->getMsgType(), ZORV_MSG_SET_UNIT_MODE);
    EXPECT_EQ(mode->getSubMode(), 2);
    // Exactly the wrapper fields: an inner frame with no body.
    EXPECT_FALSE(run(frame(41, Body{5, 9})).record);
}

// ---- containers ----

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with no stored fragments,
// while all feeds within it share one factory.
struct Containers : ::testing::Test {
    ReplyMessageFactory factory;

    Outcome feed(const std::vector<char>& bytes) { return run(factory, bytes); }

    // Every fragment but the last yields nothing; returns the last outcome.
    Outcome feedAll(const std::vector<std::vector<char>>& list) {
        // The list must not be empty, since back() would then have no element to return.
        for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_FALSE(feed(list[i]).record) << "fragment " << i;
        return feed(list.back());
    }
};

// A bulk of n entries with id i and value 2 * i takes 15 + 2 * n bytes: 35 for 10, 215 for 100. Up
// to n = 128 the values fit in a byte; beyond that they wrap.
std::vector<char> bigBulk(uint8_t n) {
    Body b{n, 0};
    for (uint8_t i = 0; i < n; ++i) b.u8(i).u8(static_cast<uint8_t>(i * 2));
    return frame(1, b);
}

}  // namespace

// Type 29 needs three body bytes; the four zeros fill the frame up to 20, which is cut into 10 and
// 10. The container is pending after the first piece and gone once the second completes it.
TEST_F(Containers, TwoFragmentsMakeOneRecord) {
    const std::vector<char> whole = frame(29, Body{1, 2, 1, 0, 0, 0, 0}, 3);  // 20 bytes
    ASSERT_EQ(whole.size(), 20u);
    auto parts = QivTest::fragments(whole, 7, 10, 3);
    EXPECT_FALSE(feed(parts[0]).record);
    EXPECT_EQ(factory.pendingContainers(), 1u);
    auto record = feed(parts[1]).record;
    ASSERT_TRUE(record);
    EXPECT_TRUE(is<SetSwitchState>()(record.get()));
    EXPECT_EQ(record->getSender(), 3u);
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

// Pieces of 22 make nine full ones, 198 bytes, and a tenth of 17. The last entry, id 99 with value
// 198, arrives in that short piece.
TEST_F(Containers, TenFragmentsOfABigBulk) {
    const std::vector<char> whole = bigBulk(100);  // 215 bytes
    auto parts = QivTest::fragments(whole, 1, 22);
    ASSERT_EQ(parts.size(), 10u);
    auto record = std::dynamic_pointer_cast<ParameterBulkRecv>(feedAll(parts).record);
    ASSERT_TRUE(record);
    uint8_t n = 0;
    ZorvGenericParam* params = record->getParams(n);
    ASSERT_EQ(n, 100);
    EXPECT_EQ(params[99].id, 99);
    EXPECT_EQ(params[99].value, 198);
}

// A container is known by its id together with its sender. The three finish in the order c, a, b,
// not the order they began in, and the mode in each record shows whose bytes it was built from.
TEST_F(Containers, InterleavedContainersStaySeparate) {
    auto a = QivTest::fragments(frame(44, Body{1, 2}, 3), 7, 8, 3);
    auto b = QivTest::fragments(frame(44, Body{3, 4}, 3), 8, 8, 3);   // same sender, other id
    auto c = QivTest::fragments(frame(44, Body{5, 6}, 4), 7, 8, 4);   // same id, other sender
    EXPECT_FALSE(feed(a[0]).record);
    EXPECT_FALSE(feed(b[0]).record);
    EXPECT_FALSE(feed(c[0]).record);
    EXPECT_EQ(factory.pendingContainers(), 3u);
    struct Expect {
        const std::vector<char>* last;
        uint8_t mode;
    };
    const Expect order[] = {{&c[1], 5}, {&a[1], 1}, {&b[1], 3}};
    for (const Expect& e : order) {
        auto record = std::dynamic_pointer_cast<UnitModeSetRecv>(feed(*e.last).record);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getMode(), e.mode);
    }
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

// The fragments are wrapped for virtual id 6 and the frame inside for 9, and the record shows 6.
// Fragments without a wrapper give ZORV_VID_NONE, so the inner 9 is lost either way.
TEST_F(Containers, WrappedFragmentGivesItsChannelToTheRecord) {
    // The reassembled frame's own wrapper is replaced by the fragment's.
    auto parts = QivTest::fragments(QivTest::wrap(frame(1, Body{1, 0, 1, 1}), 9), 2, 10);
    for (auto& p : parts) p = QivTest::wrap(p, 6);
    auto record = feedAll(parts).record;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getMsgType(), 1);
    EXPECT_EQ(record->getVirtualId(), 6);

    auto plain = QivTest::fragments(QivTest::wrap(frame(1, Body{1, 0, 1, 1}), 9), 3, 10);
    EXPECT_EQ(feedAll(plain).record->getVirtualId(), ZORV_VID_NONE);
}

// The 15-byte frame fits into one fragment, which would be complete at once outside service mode.
// Here the fragment is passed on as it is and nothing is stored.
TEST_F(Containers, ServiceModeForwardsWithoutReassembly) {
    auto parts = QivTest::fragments(frame(44, Body{1, 2}), 7, 15);
    ASSERT_EQ(parts.size(), 1u);
    Outcome out = run(factory, parts[0], true);
    EXPECT_FALSE(out.record);
    EXPECT_TRUE(out.push);
    EXPECT_TRUE(out.forward);
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

// A joined frame goes through the factory again, so it may itself be a fragment. Container 5 holds
// the whole type 44 frame in one piece, and that piece is split again for container 6.
TEST_F(Containers, ContainerInsideAContainer) {
    auto inner = QivTest::fragments(frame(44, Body{1, 2}), 5, 100);
    auto outer = QivTest::fragments(inner[0], 6, 20);
    auto record = feedAll(outer).record;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getMsgType(), 44);

    // Nesting without end is refused.
    std::vector<char> deep = frame(44, Body{1, 2});
    // Each level adds some two dozen bytes, so 20 levels stay below 1000 and [0] holds the whole
    // frame each time. A single feed thus meets the full depth.
    for (int level = 0; level < 20; ++level) deep = QivTest::fragments(deep, level, 1000)[0];
    EXPECT_THROW(feed(deep), exception::msg_parse_error);
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

// Both containers are completed and only the joined frame is bad: type 29 has one body byte of
// three, and type 99 is unknown. The entry must go even though the call throws, or later fragments
// with the same id and sender would be added to it.
TEST_F(Containers, BadReassembledFrameLeavesNoState) {
    auto parts = QivTest::fragments(frame(29, Body{1}), 7, 8);
    EXPECT_FALSE(feed(parts[0]).record);
    EXPECT_THROW(feed(parts[1]), exception::msg_parse_error);
    EXPECT_EQ(factory.pendingContainers(), 0u);
    auto unknown = QivTest::fragments(frame(99), 7, 8);
    EXPECT_FALSE(feed(unknown[0]).record);
    EXPECT_THROW(feed(unknown[1]), exception::msg_type_not_known);
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

namespace {

// Rewrites the fields of a container fragment.
std::vector<char> withFields(std::vector<char> f, int total, int fragmentSize) {
    // A negative argument leaves its field as it is. The total stands after the 13-byte header,
    // the 4-byte id and two more bytes, low byte first, so 36 is written as 36, 0. The frame must
    // reach byte 22, as the indexes are not checked.
    if (total >= 0) {
        f[19] = static_cast<char>(total);
        f[20] = static_cast<char>(total >> 8);
    }
    if (fragmentSize >= 0) {
        f[21] = static_cast<char>(fragmentSize);
        f[22] = static_cast<char>(fragmentSize >> 8);
    }
    return f;
}

}  // namespace

// Each second fragment conflicts with good[0], which brought 12 of 35 bytes. The container has to
// go along with it, so that the next series is joined from its own first piece. A total of 30
// would still have room for 12 + 12 bytes; it is refused because it differs from the 35 announced
// first.
TEST_F(Containers, ContradictingFragmentsAreDroppedWithTheirContainer) {
    const std::vector<char> whole = bigBulk(10);  // 35 bytes
    const auto good = QivTest::fragments(whole, 7, 12);  // 12 + 12 + 11
    struct Case {
        const char* name;
        std::vector<char> second;  // follows good[0]
    };
    const Case cases[] = {
        {"other total size", withFields(good[1], 36, -1)},
        {"smaller total size", withFields(good[1], 30, -1)},
        {"data past the frame", withFields(good[1], -1, 13)},
        {"fragment larger than the total", withFields(good[1], -1, 40)},
        {"overruns the buffer", [&] {
             Body b;
             // Consistent in itself, with total 35 and the 24 bytes from whole[11] to whole[34],
             // but 12 bytes are already stored and 12 + 24 = 36 is one too many.
             b.u32(7).u8(2).u8(2).u16(35).u16(24).bytes(std::vector<char>(whole.begin() + 11, whole.end()));
             b.u8(0);
             return frame(38, b);
         }()},
        {"too short for the fragment fields", std::vector<char>(good[1].begin(), good[1].begin() + 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(feed(good[0]).record);
        EXPECT_THROW(feed(c.second), exception::msg_parse_error);
        EXPECT_EQ(factory.pendingContainers(), 0u);
        // The next complete series starts afresh.
        auto record = feedAll(good).record;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getMsgType(), 1);
    }
}

// A total of 12 is less than the 13 bytes of a header. In the fourth row 20 data bytes are really
// there, but the total says 15. The cuts at 22 and 15 bytes end in the middle of the fragment size
// and of the id.
TEST_F(Containers, FirstFragmentThatCannotBeRightStartsNothing) {
    const std::vector<char> first = QivTest::fragments(bigBulk(10), 7, 12)[0];
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    const Case cases[] = {
        {"total below a header", withFields(first, 12, 12)},
        {"zero total", withFields(first, 0, 0)},
        {"data past the frame", withFields(first, -1, 100)},
        {"fragment larger than the total", withFields(QivTest::fragments(bigBulk(10), 7, 20)[0], 15, -1)},
        {"fields cut off", std::vector<char>(first.begin(), first.begin() + 22)},
        {"id cut off", std::vector<char>(first.begin(), first.begin() + 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(feed(c.bytes), exception::msg_parse_error);
        EXPECT_EQ(factory.pendingContainers(), 0u);
    }
}

TEST_F(Containers, RepeatedFragmentIsAppendedAgain) {
    // Fragments count in arrival order: a repeat shifts the rest.
    const std::vector<char> whole = frame(44, Body{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // 23 bytes
    // The pieces are 10, 10 and 3 bytes. The repeat takes the place of the second piece unnoticed,
    // and only the next fragment brings the error, which also drops the container.
    auto parts = QivTest::fragments(whole, 7, 10);
    EXPECT_FALSE(feed(parts[0]).record);
    EXPECT_FALSE(feed(parts[0]).record);
    EXPECT_THROW(feed(parts[1]), exception::msg_parse_error) << "20 + 10 bytes overrun 23";
    EXPECT_EQ(factory.pendingContainers(), 0u);
}

// The constructor argument limits how many unfinished containers are kept. With 2, the arrival of
// c pushes out a, while b and c can still be completed.
TEST(ContainerLimits, OldestUnfinishedContainerMakesWay) {
    ReplyMessageFactory factory(2);
    auto a = QivTest::fragments(frame(44, Body{1, 2}), 1, 8);
    auto b = QivTest::fragments(frame(44, Body{3, 4}), 2, 8);
    auto c = QivTest::fragments(frame(44, Body{5, 6}), 3, 8);
    EXPECT_FALSE(run(factory, a[0]).record);
    EXPECT_FALSE(run(factory, b[0]).record);
    EXPECT_FALSE(run(factory, c[0]).record);
    EXPECT_EQ(factory.pendingContainers(), 2u);
    EXPECT_TRUE(run(factory, b[1]).record);
    EXPECT_TRUE(run(factory, c[1]).record);
    // a was dropped: its last fragment starts a container of its own.
    EXPECT_FALSE(run(factory, a[1]).record);
    // Seven of the 15 announced bytes are there, so this new container stays pending.
    EXPECT_EQ(factory.pendingContainers(), 1u);
}

// The second constructor argument is how long an unfinished container may stay silent, here 30 ms;
// the sleep of 80 ms lies well past it.
TEST(ContainerLimits, SilentContainerExpires) {
    ReplyMessageFactory factory(16, std::chrono::milliseconds(30));
    auto a = QivTest::fragments(frame(44, Body{1, 2}), 1, 8);
    EXPECT_FALSE(run(factory, a[0]).record);
    EXPECT_EQ(factory.pendingContainers(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Any frame lets the factory notice.
    EXPECT_TRUE(run(factory, frame(44, Body{1, 2})).record);
    EXPECT_EQ(factory.pendingContainers(), 0u);
    // Had the old piece remained, this one would have been added to it, and 8 + 8 bytes would
    // overrun the 15.
    EXPECT_FALSE(run(factory, a[0]).record);
    EXPECT_TRUE(run(factory, a[1]).record);
}
