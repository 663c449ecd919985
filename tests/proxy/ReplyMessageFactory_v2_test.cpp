/*
 * Checks ReplyMessageFactory_v2 with the types it decodes: element lists (4 and 5), pair status (7
 * and 39) and settings changed (78). The header is the 13 bytes of version 1, but list elements
 * are longer and the pair status also yields a priority. Containers and wrappers are not taken, so
 * no call depends on an earlier one and run can build a new factory each time. An unknown type
 * throws, or in service mode gives null with both flags set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proxy/QivExceptions.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"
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

Outcome run(const std::vector<char>& bytes, bool service = false) {
    ReplyMessageFactory_v2 factory;
    return QivTest::runFactory(factory, bytes, service);
}

std::vector<char> v2(uint8_t type, const Body& body = {}, uint32_t sender = 0x1234, uint8_t seq = 0,
                     uint8_t ifVersion = 2) {
    return frame(QivTest::FrameSpec{ifVersion, type, 0x77, sender, seq}, body);
}

// The software version has three numbers here, 4, 5 and 6, and reads back as 4.5.6, where a
// version 1 element has two.
Body v2Element(uint32_t id, uint8_t slot, uint8_t subtype = 0, uint8_t paired = 0) {
    Body b;
    b.u8(2).u8(0).u16(1).u16(3).u16(0x10).u32(id).u8(slot).u8(subtype).u8(paired).u16(4).u16(5).u16(6).u8(1);
    return b;
}

}  // namespace

// Ids come from the elements: the controller is 0x40, not the sender 0x1234, and the children name
// 0x40 as their controller. Byte 0 of the frame is varied because the factory decodes 0, 2 and 3
// alike.
TEST(ReplyMessageFactory_v2, ElementListWithOwnIds) {
    Body body;
    body.u8(3).bytes(v2Element(0x40, 0).data).bytes(v2Element(0x50, 1, 3, 1).data).bytes(v2Element(0x60, 2).data);
    for (uint8_t ifVersion : {0, 2, 3}) {
        for (uint8_t type : {4, 5}) {
            SCOPED_TRACE("byte 0 = " + std::to_string(ifVersion) + ", type " + std::to_string(type));
            auto record = std::dynamic_pointer_cast<ConnectionInfoReply>(
                run(v2(type, body, 0x1234, 8, ifVersion)).record);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->getMsgType(), type);
            EXPECT_EQ(record->getSequenceNumber(), 8);
            EXPECT_EQ(record->getSender(), 65530u);
            EXPECT_EQ(record->getVirtualId(), ZORV_VID_NONE);
            ConnectionPoint point = record->getConnectionPoint();
            EXPECT_EQ(point.getId(), 0x40u) << "version 2 keeps element 0's own id";
            EXPECT_EQ(point.getType(), IConnectionPoint::POINT_CONTROLLER);
            EXPECT_EQ(point.getVersion().toString(), "4.5.6");
            std::vector<ConnectionEntry> children = point.getChildren();
            ASSERT_EQ(children.size(), 2u);
            EXPECT_EQ(children[0].getId(), 0x50u);
            EXPECT_EQ(children[0].getVirtualChannelsNo(), 16);
            EXPECT_EQ(children[1].getId(), 0x60u);
            for (const ConnectionEntry& child : children) {
                EXPECT_EQ(child.getType(), IConnectionPoint::POINT_CHILD);
                EXPECT_EQ(child.getControllerId(), 0x40u);
            }
        }
    }
}

// The four body bytes are the status, a 16-bit cause and the priority. Unlike the version 1 pair
// reply, this record also takes the sender from the frame.
TEST(ReplyMessageFactory_v2, PairStatusAndSettingsChanged) {
    for (uint8_t type : {7, 39}) {
        auto pair = std::dynamic_pointer_cast<PairStatusRecv>(run(v2(type, Body{1}.u16(0x0203).u8(60), 0x99, 4)).record);
        ASSERT_TRUE(pair);
        EXPECT_TRUE(pair->getReplyStatus());
        EXPECT_EQ(pair->getReplyCause(), 0x0203);
        EXPECT_EQ(pair->getPriority(), 60);
        EXPECT_EQ(pair->getSender(), 0x99u);
        EXPECT_EQ(pair->getSequenceNumber(), 4);
        EXPECT_EQ(pair->getMsgType(), type);
    }
    // A unit whose length field leaves out the priority byte it sends.
    std::vector<char> undercounted = v2(39, Body{1}.u16(0x0203).u8(60), 0x99, 4);
    // The body has 4 bytes, 17 with the header, but the field now says 3. The priority is still
    // read, so decoding goes by the bytes received.
    undercounted[2] = 3;
    ASSERT_EQ(undercounted.size(), 17u);
    auto status = std::dynamic_pointer_cast<PairStatusRecv>(run(undercounted).record);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->getPriority(), 60);

    // The same type in a version-1 frame is the plain pair reply.
    bool push = false, forward = false;
    std::vector<char> v1 = v2(7, Body{1}.u16(0x0203).u8(60), 0x99, 4, 1);
    auto plain = ReplyMessageFactory().create(static_cast<uint32_t>(v1.size()), v1.data(), false, push, forward);
    // typeid compares the exact class, while a dynamic_cast would also accept one derived from
    // DefaultReplyMessage.
    EXPECT_EQ(typeid(*plain), typeid(DefaultReplyMessage));

    // The body of type 78 plays no part: an empty one and three bytes give the same record, and
    // the sender 0x99 is not passed on.
    for (const Body& body : {Body{}, Body{1, 2, 3}}) {
        auto settings = run(v2(78, body, 0x99, 4)).record;
        ASSERT_TRUE(dynamic_cast<SettingsChangedRecv*>(settings.get()));
        EXPECT_EQ(settings->getMsgType(), 78);
        EXPECT_EQ(settings->getVirtualId(), ZORV_VID_NONE);
        EXPECT_EQ(settings->getSender(), 65530u);
    }
}

TEST(ReplyMessageFactory_v2, ParseFailuresCarryTheirCause) {
    auto cut = [](std::vector<char> f) {
        f.resize(12);
        return f;
    };
    struct Case {
        std::vector<char> bytes;
        std::string cause;
    };
    const Case cases[] = {
        {cut(v2(4)), "zorv_check_header(msg_size) FAILED"},
        {v2(4), "qiv_decode_create_con_init_reply() FAILED"},
        {v2(5, Body{2}.bytes(v2Element(1, 0).data)), "qiv_decode_create_con_init_reply() FAILED"},
        {v2(4, Body{0}), "if((reply.no_elements) && (reply.elements != NULL)) FAILED"},
        {v2(7, Body{1, 2}), "Decode message of 21zorv_pair_status_v2_t FAILED"},
        {cut(v2(39)), "Decode header of 21zorv_pair_status_v2_t FAILED"},
    };
    for (const Case& c : cases) {
        for (bool service : {false, true}) {
            const std::string text = thrownText<exception::msg_parse_error>([&] { run(c.bytes, service); });
            SCOPED_TRACE(text);
            // List errors name the _v2 source, pair status errors the version 1 source. The path
            // is compared up to ".cpp:", because without the extension the version 1 path would
            // also match the start of the _v2 one.
            const bool elementList = c.bytes[1] == 4 || c.bytes[1] == 5;
            const std::string where = elementList ? "../connectors/../proxy/ReplyMessageFactory_v2.cpp:"
                                                  : "../connectors/../proxy/ReplyMessageFactory.cpp:";
            EXPECT_EQ(text.rfind("msg_parse_error: Exception at: " + where, 0), 0u);
            EXPECT_TRUE(endsWith(text, ", what: " + c.cause));
        }
    }
}

// Types 1, 9, 38, 41 and 63 are taken by the version 1 factory but not here, among them the
// container and the wrapper. The text ends in the type alone, without the element id that version
// 1 adds.
TEST(ReplyMessageFactory_v2, TypesItDoesNotTake) {
    const uint8_t types[] = {0, 1, 2, 3, 9, 13, 38, 41, 63, 72, 79, 255};
    for (uint8_t type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::string text = thrownText<exception::msg_type_not_known>([&] { run(v2(type)); });
        EXPECT_EQ(text.rfind("msg_type_not_known: Exception at: ../connectors/../proxy/ReplyMessageFactory_v2", 0), 0u)
            << text;
        EXPECT_TRUE(endsWith(text, ", what: " + std::to_string(type))) << text;

        Outcome out = run(v2(type), true);
        EXPECT_FALSE(out.record);
        EXPECT_TRUE(out.push);
        EXPECT_TRUE(out.forward);
    }
    // One byte is too short to hold a type, so 0 is reported.
    EXPECT_TRUE(endsWith(thrownText<exception::msg_type_not_known>([] { run({2}); }), ", what: 0"));
}

// For these types the flags follow the mode alone. The version 1 factory decides by type in
// service mode and, for example, does not forward type 56.
TEST(ReplyMessageFactory_v2, ServiceModeSetsBothFlagsForEveryType) {
    const std::vector<char> frames[] = {v2(78), v2(7, Body{1}.u16(0).u8(1)), v2(4, Body{1}.bytes(v2Element(1, 0).data))};
    for (const auto& f : frames) {
        Outcome service = run(f, true);
        EXPECT_TRUE(service.record);
        EXPECT_TRUE(service.push);
        EXPECT_TRUE(service.forward);
        Outcome client = run(f, false);
        EXPECT_FALSE(client.push);
        EXPECT_FALSE(client.forward);
    }
}
