/*
 * Checks the connection data model without threads or a connector. Raw version-2 element records
 * are turned into ConnectionEntry objects, whose getters, per-channel pairing, priorities and
 * names are then read back. The later tests put such entries into a ConnectionPoint and check
 * child order, removal and the merge done by update. The hardware subtype matters throughout,
 * because it decides how many virtual channels an entry has and so how calls with ZORV_VID_NONE
 * behave.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "connectors/ConnectionPoint.h"

using namespace Qiv;

namespace {

// The fixed numbers differ from one another, so a getter that reads a neighbouring field returns a
// value the field test catches. Value-initialising the record leaves anything not assigned here at
// zero.
zorv_connection_element_v2_str element(uint32_t id, uint8_t subtype, uint16_t vendor = 1,
                                       uint16_t major = 1, uint16_t minor = 2, uint8_t status = 1) {
    zorv_connection_element_v2_str e{};
    e.if_version = 2;
    e.vendor_id = vendor;
    e.hw_version = 3;
    e.hw_type = 11;
    e.id = id;
    e.slot = 4;
    e.hw_subtype = subtype;
    e.paired = 0;
    e.sw_major = major;
    e.sw_minor = minor;
    e.sw_build = 7;
    e.sw_status = status;
    return e;
}

ConnectionEntry child(uint32_t id, uint8_t subtype) {
    zorv_connection_element_v2_str e = element(id, subtype);
    return ConnectionEntry(&e, IConnectionPoint::POINT_CHILD);
}

}  // namespace

// Subtype 2 means 2 virtual channels and subtype 3 means 16. The other subtypes in the table have
// none, which makes them single-channel elements.
TEST(ConnectionEntry, ElementV2Fields) {
    struct Case {
        uint8_t subtype;
        uint8_t channels;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 16}, {4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.subtype));
        ConnectionEntry e = child(9, c.subtype);
        EXPECT_EQ(e.getVirtualChannelsNo(), c.channels);
        EXPECT_EQ(e.getHWSubType(), c.subtype);
    }
    zorv_connection_element_v2_str raw = element(9, 0);
    // The byte counts as a flag: 5 reads as paired just as 1 would.
    raw.paired = 5;
    ConnectionEntry e(&raw, IConnectionPoint::POINT_CONTROLLER);
    EXPECT_EQ(e.getId(), 9u);
    EXPECT_EQ(e.getHWType(), 11);
    EXPECT_EQ(e.getHWVersion(), 3);
    EXPECT_EQ(e.getIFVersion(), 2);
    EXPECT_EQ(e.getSlotNumber(), 4);
    EXPECT_TRUE(e.getPaired(ZORV_VID_NONE));
    EXPECT_EQ(e.getVersion(), (ZorvVersion{1, 2, 7}));
    EXPECT_EQ(e.getPairPriority(ZORV_VID_NONE), 40);
    EXPECT_EQ(e.getControllerId(), ZORV_ID_DEFAULT_CONTROLLER);
    EXPECT_TRUE(e.isController());
    EXPECT_EQ(e.getPrintableContent(),
              "VendorId: 1, ID: 9, HWT: 11, HWV: 3, IF: 2, Slot: 4, Version: 1.2.7, SW status: 1");
}

// Vendor 0 becomes 1 only if both version parts are 0xFFFF and the status is 0. The second and
// third rows each break one of those conditions, and the last shows that a vendor already set is
// left alone.
TEST(ConnectionEntry, OldBootloaderVendorFixUp) {
    struct Case {
        uint16_t vendor, major, minor;
        uint8_t status;
        uint16_t expected;
    } cases[] = {
        {0, 0xFFFF, 0xFFFF, 0, 1},
        {0, 0xFFFF, 0xFFFF, 1, 0},
        {0, 0xFFFF, 3, 0, 0},
        {5, 0xFFFF, 0xFFFF, 0, 5},
    };
    for (const Case& c : cases) {
        zorv_connection_element_v2_str raw = element(1, 0, c.vendor, c.major, c.minor, c.status);
        EXPECT_EQ(ConnectionEntry(&raw, IConnectionPoint::POINT_CHILD).getVendorId(), c.expected);
    }
}

TEST(ConnectionEntry, DefaultExplicitAndClearedValues) {
    ConnectionEntry d;
    EXPECT_EQ(d.getId(), 0u);
    EXPECT_EQ(d.getVendorId(), 0xFFFF);
    EXPECT_EQ(d.getType(), IConnectionPoint::POINT_NONE);
    EXPECT_EQ(d.getHWSubType(), 0);
    EXPECT_FALSE(d.isController());

    ConnectionEntry x(1, 0x44, 21, 2, 1, 3, IConnectionPoint::POINT_CHILD);
    EXPECT_EQ(x.getHWSubType(), 0xFFFF);
    EXPECT_EQ(x.getSWStatus(), 0);
    // These values are set to show what clear leaves alone. Id, hardware version, interface
    // version and slot are reset, while version 4.5.0, status 1 and priority 70 survive.
    x.setSWInfo(4, 5, 0, 1);
    x.setPairPriority(zorv_priority_code_e(70), ZORV_VID_NONE);
    x.clear();
    EXPECT_EQ(x.getId(), ZORV_ID_DEFAULT_CONTROLLER);
    EXPECT_EQ(x.getHWVersion(), 1);
    EXPECT_EQ(x.getIFVersion(), 0xFF);
    EXPECT_EQ(x.getSlotNumber(), 0xFF);
    EXPECT_EQ(x.getSWStatus(), 1);
    EXPECT_TRUE(x.isController());  // controller id equals id once cleared
    EXPECT_EQ(x.getVersion(), (ZorvVersion{4, 5, 0}));
    EXPECT_EQ(x.getPairPriority(ZORV_VID_NONE), 70);
}

TEST(ConnectionEntry, PairingPerVirtualChannel) {
    ConnectionEntry e = child(7, 3);
    EXPECT_FALSE(e.getPaired(5));
    EXPECT_FALSE(e.getPaired(ZORV_VID_NONE));

    e.setPaired(true, 1);
    EXPECT_TRUE(e.getPaired(1));
    // Without a channel number the question is whether some channel is paired, so channel 1 is
    // enough.
    EXPECT_TRUE(e.getPaired(ZORV_VID_NONE));
    e.setPaired(true, ZORV_VID_NONE);  // refused on a multichannel element
    EXPECT_FALSE(e.getPaired(2));

    e.setPaired(true, ZORV_VID_ALL);
    EXPECT_TRUE(e.getPaired(5));  // no entry of its own
    // Clearing with ZORV_VID_ALL also overrides what was set for single channels, so channel 1
    // loses its own pairing.
    e.setPaired(false, ZORV_VID_ALL);
    EXPECT_FALSE(e.getPaired(1));
    EXPECT_FALSE(e.getPaired(5));
    EXPECT_FALSE(e.getPaired(ZORV_VID_NONE));
}

TEST(ConnectionEntry, PairPriorityPerVirtualChannel) {
    ConnectionEntry e = child(7, 3);
    EXPECT_EQ(e.getPairPriority(ZORV_VID_NONE), 40);
    EXPECT_EQ(e.getPairPriority(4), 40);
    e.setPairPriority(zorv_priority_code_e(30), 1);
    e.setPairPriority(zorv_priority_code_e(50), 2);
    e.setPairPriority(zorv_priority_code_e(99), ZORV_VID_NONE);  // refused
    // Without a channel number the highest priority set on a channel wins: 50 out of 30 and 50.
    EXPECT_EQ(e.getPairPriority(ZORV_VID_NONE), 50);
    EXPECT_EQ(e.getPairPriority(1), 30);

    ConnectionEntry z = child(8, 2);
    z.setPairPriority(zorv_priority_code_e(0), 0);
    // Only channel 0 has a priority, and it is 0. The result 1 is a lower bound; had the unset
    // channel 1 counted with its default, this would be 40.
    EXPECT_EQ(z.getPairPriority(ZORV_VID_NONE), 1);
}

TEST(ConnectionEntry, ChannelNamesAndCExtStatus) {
    ConnectionEntry e = child(7, 3);
    char buffer[8];
    // The filler shows that a failed lookup leaves the caller's buffer untouched.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_FALSE(e.getChannelName(0, buffer, sizeof(buffer)));
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(e.getChannelNameSize(0), 0);
    EXPECT_TRUE(e.getChannelCExtStatus(0));

    char name[] = {'V', 'o', 'c', 'a', 'l'};  // not terminated
    e.setChannelName(0, name, 5);
    // The stored size includes the terminator: five letters plus one.
    EXPECT_EQ(e.getChannelNameSize(0), 6);
    // A short buffer truncates but still terminates: size 4 holds three letters and the zero.
    ASSERT_TRUE(e.getChannelName(0, buffer, 4));
    EXPECT_STREQ(buffer, "Voc");
    ASSERT_TRUE(e.getChannelName(0, buffer, 6));
    EXPECT_STREQ(buffer, "Vocal");

    char zeroInside[] = {'A', 0, 'B'};
    e.setChannelName(1, zeroInside, 3);
    // The name ends at the first zero byte, leaving "A" and its terminator.
    EXPECT_EQ(e.getChannelNameSize(1), 2);

    std::string longName(255, 'n');
    e.setChannelName(2, longName.data(), 255);
    EXPECT_EQ(e.getChannelNameSize(2), 0);  // 256 does not fit in a byte

    // Channel 3 was never given a name, so the status is kept independently of names.
    e.setChannelCExtStatus(3, false);
    EXPECT_FALSE(e.getChannelCExtStatus(3));
}

TEST(ConnectionPoint, ChildrenKeepOrderAndRemoveFirstMatchOnly) {
    ConnectionPoint p;
    p.addChild(ConnectionEntry(1, 10, 1, 1, 1, 1, IConnectionPoint::POINT_CHILD));
    p.addChild(ConnectionEntry(1, 11, 1, 1, 1, 2, IConnectionPoint::POINT_CHILD));
    p.addChild(ConnectionEntry(1, 10, 1, 1, 1, 3, IConnectionPoint::POINT_CHILD));

    p.removeChild(11, 9);  // right id, other slot
    EXPECT_EQ(p.getChildren().size(), 3u);
    // Without a slot the first entry with id 10 goes, the one in slot 1. Its twin in slot 3 stays
    // behind id 11.
    p.removeChild(10);
    std::vector<ConnectionEntry> left = p.getChildren();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].getId(), 11u);
    EXPECT_EQ(left[1].getSlotNumber(), 3);
    p.removeChild(99);
    EXPECT_EQ(p.getChildren().size(), 2u);
    EXPECT_EQ(p.getChild(99), nullptr);
    p.getChild(11)->setControllerId(5);  // in place
    EXPECT_EQ(p.getChildren()[0].getControllerId(), 5u);
}

// The new list decides which children exist and their order: 8 disappears and 9 arrives with
// defaults. For ids in both lists, priority and controller id carry over. Channel pairing carries
// over too, but a single-channel element takes its paired flag from the new record, so 10 ends up
// unpaired.
TEST(ConnectionPoint, UpdateKeepsPairingOfChildrenThatStay) {
    ConnectionPoint stored(ConnectionEntry(1, 100, 1, 1, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    ConnectionEntry multi = child(7, 3);
    multi.setPaired(true, 1);
    multi.setPairPriority(zorv_priority_code_e(60), 1);
    multi.setControllerId(100);
    ConnectionEntry plain = child(10, 0);
    plain.setPairPriority(zorv_priority_code_e(70), ZORV_VID_NONE);
    plain.setPaired(true, ZORV_VID_NONE);
    plain.setControllerId(100);
    stored.addChild(multi);
    stored.addChild(child(8, 0));
    stored.addChild(plain);

    ConnectionPoint fresh(ConnectionEntry(1, 100, 1, 5, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    fresh.addChild(child(7, 3));
    fresh.addChild(child(9, 0));
    fresh.addChild(child(10, 0));  // paired byte 0 in the new list

    ConnectionPoint::update(stored, fresh);

    EXPECT_EQ(stored.getHWVersion(), 5);
    std::vector<ConnectionEntry> children = stored.getChildren();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].getId(), 7u);
    EXPECT_EQ(children[1].getId(), 9u);
    EXPECT_EQ(children[2].getId(), 10u);

    ConnectionEntry* seven = stored.getChild(7);
    EXPECT_TRUE(seven->getPaired(1));
    EXPECT_EQ(seven->getPairPriority(1), 60);
    // Carrying channel 1 over must not spread its pairing or priority 60 to the others; 15 is the
    // last of the 16 channels.
    for (uint8_t vid : {0, 2, 15}) {
        EXPECT_FALSE(seven->getPaired(vid));
        EXPECT_EQ(seven->getPairPriority(vid), 40);
    }
    EXPECT_EQ(seven->getControllerId(), 100u);

    ConnectionEntry* nine = stored.getChild(9);
    EXPECT_EQ(nine->getControllerId(), ZORV_ID_DEFAULT_CONTROLLER);

    ConnectionEntry* ten = stored.getChild(10);
    EXPECT_EQ(ten->getPairPriority(ZORV_VID_NONE), 70);
    EXPECT_FALSE(ten->getPaired(ZORV_VID_NONE));
    EXPECT_EQ(ten->getControllerId(), 100u);

    // An update that emptied the target before reading the source would lose the children here.
    ConnectionPoint::update(stored, stored);  // same object: children stay
    EXPECT_EQ(stored.getChildren().size(), 3u);
}

TEST(ConnectionPoint, DeletersFreeSinglesAndArrays) {
    // Memory from new[] must be released with delete[] and a single object with delete, so the two
    // pointers need different deleters.
    std::shared_ptr<ConnectionEntry> one(new ConnectionEntry(child(1, 3)), CustomDeleter());
    std::shared_ptr<ConnectionEntry> many(new ConnectionEntry[3], CustomArrayDeleter());
    many.get()[2].setChannelName(0, const_cast<char*>("x"), 1);
    EXPECT_EQ(one->getVirtualChannelsNo(), 16);
}
