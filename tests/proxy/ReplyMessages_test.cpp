/*
 * Turns short hex strings into wire frames, runs them through the zorv_decode_* functions and
 * checks what the record classes report about the result. The path is the same for the decoded
 * records: frame() puts a header in front of the body bytes, decoded() parses a private copy into
 * a new structure, and the record's constructor takes that structure. Other records are filled
 * through constructors or setters. Besides plain values, the checks pin down the fixed answers for
 * bad indexes and empty bodies, and the conversions between 8-bit, 16-bit, signed and unsigned
 * parameters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/messages/ReplyMessages.h"

using namespace Qiv;

namespace {

// Header (receiver 5, sender 0x1234, seq 9) followed by the body bytes.
std::vector<uint8_t> frame(uint8_t type, const std::string& body) {
    // The first 13 bytes are kept free for the header, which is written last because its length
    // field depends on the body.
    std::vector<uint8_t> f(13);
    std::istringstream in(body);
    std::string tok;
    // A "|" token only groups bytes for the reader and adds nothing to the frame.
    while (in >> tok)
        if (tok != "|") f.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    // The length counts body bytes without the header, so the body "02 01 00 02 03" gives 18 - 13
    // = 5.
    zorv_header_str h{1, type, static_cast<uint16_t>(f.size() - 13), 5, 0x1234, 9};
    zorv_write_header(reinterpret_cast<char*>(f.data()), h);
    return f;
}

// Decodes an exact-size heap copy into a new structure for a record to adopt.
template <typename T>
T* decoded(bool (*decoder)(const char*, uint32_t, T*), const std::vector<uint8_t>& bytes) {
    // With no spare room after the last byte, a decoder that reads too far leaves the allocation,
    // where a memory checker can see it. The copy is freed on return, so the structure must not
    // keep pointers into it.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    auto* out = new T;
    // A failed decode marks the test as failed but does not stop it; the caller goes on with a
    // null pointer.
    if (!decoder(copy.get(), static_cast<uint32_t>(bytes.size()), out)) {
        delete out;
        ADD_FAILURE() << "frame did not decode";
        return nullptr;
    }
    return out;
}

}  // namespace

TEST(ReplyMessages, DefaultRecordAndHeader) {
    SettingsChangedRecv settings;
    EXPECT_EQ(settings.getMsgType(), ZORV_MSG_SETTINGS_CHANGED);
    EXPECT_EQ(settings.getSender(), 65530u);
    EXPECT_EQ(settings.getReceiver(), 65530u);
    EXPECT_EQ(settings.getVirtualId(), ZORV_VID_NONE);
    EXPECT_TRUE(settings.getReplyStatus());

    DefaultReplyMessage record;
    // The values differ from each other, so two header fields swapped in setHeader would show up
    // below.
    zorv_header_str h{2, 7, 0x55, 3, 4, 8};
    record.setHeader(&h);
    EXPECT_EQ(record.getMsgType(), 7);
    EXPECT_EQ(record.getReceiver(), 3u);
    EXPECT_EQ(record.getSender(), 4u);
    EXPECT_EQ(record.getSequenceNumber(), 8);

    // This record starts with a false status, unlike the settings record above, which starts with
    // true.
    DefaultReplyCauseRecv cause;
    EXPECT_FALSE(cause.getReplyStatus());
    cause.setReplyStatus(true, 12);
    EXPECT_TRUE(cause.getReplyStatus());
    EXPECT_EQ(cause.getReplyCause(), 12);
}

TEST(ReplyMessages, OutOfRangeIndexesYieldFixedValues) {
    // The body is a count of 2 and two three-byte entries, the second starting with type 3. Index
    // 2 is therefore the first one past the end. Its type 65534 cannot be mistaken for a wire
    // value, since a type takes one byte there.
    GetSwitchesReply switches(decoded(zorv_decode_get_switches_state_reply, frame(31, "02 01 02 01 03 04 00")));
    ASSERT_EQ(switches.getSwitchesSize(), 2);
    EXPECT_EQ(switches.getSwitchType(1), 3);
    EXPECT_EQ(switches.getSwitchType(2), 65534);
    EXPECT_EQ(switches.getSwitchId(2), 0);
    EXPECT_FALSE(switches.getSwitchStatus(2));

    // Element id 9 comes first, little-endian, and the sixth byte is the channel count, 1. The
    // channel has virtual id 4, the two-byte name 41 42, a short name of length 0 and the status
    // byte 01.
    ChannelDescriptionExt channels(
        decoded(zorv_decode_channel_description_ext, frame(66, "09 00 00 00 02 01 | 04 02 41 42 00 01")));
    // Starting at 99 proves that the getter writes the length even when it returns null.
    uint8_t length = 99;
    EXPECT_EQ(channels.getVirtualId(0), 4);
    EXPECT_EQ(channels.getVirtualId(1), ZORV_VID_NONE);
    EXPECT_EQ(channels.getName(1, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(channels.getShortName(0, &length), nullptr);  // empty short name
    EXPECT_FALSE(channels.getCExtStatus(1));
    EXPECT_TRUE(channels.getCExtStatus(0));

    ChannelDescriptionExt none;
    EXPECT_EQ(none.getElementId(), 65530u);
    EXPECT_EQ(none.getChannelsNo(), 0);
    EXPECT_EQ(none.getVirtualId(0), ZORV_VID_NONE);

    ConnectionInfoExt info(decoded(zorv_decode_con_info_ext,
                                   frame(43, "05 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(info.getElementId(), 5u);
    EXPECT_TRUE(info.getPairStatus(0));
    EXPECT_FALSE(info.getPairStatus(1));

    // two 8-bit entries, one 16-bit entry
    ParametersConfigReply config(decoded(zorv_decode_parameters_config_reply,
                                         frame(36, "02 01 02 03 04 00 00 00 00 05 06 07 08 00 00 00 00 | "
                                                   "01 09 01 00 02 00 0a 00 00 00 00")));
    // Each 8-bit entry takes eight bytes, so entry 1 is 05 06 07 08 with four zero bytes after it.
    // The 16-bit entry holds 09, then 01 00 and 02 00 as little-endian words, then 0a.
    uint8_t a = 0, b = 0, c = 0, d = 0;
    uint16_t b16 = 0, c16 = 0;
    ASSERT_TRUE(config.getConfig(1, a, b, c, d));
    EXPECT_EQ(d, 8);
    EXPECT_FALSE(config.getConfig(2, a, b, c, d));
    ASSERT_TRUE(config.getConfigHigh(0, a, b16, c16, d));
    EXPECT_EQ(b16, 1);
    EXPECT_EQ(c16, 2);
    // A marker value, to show that a failed call leaves the output argument as it was.
    a = 77;
    EXPECT_FALSE(config.getConfigHigh(1, a, b16, c16, d));  // below the 8-bit count only
    EXPECT_EQ(a, 77);

    UnitModeSetup empty;
    EXPECT_EQ(empty.getUnitMode(0), 255);
    EXPECT_EQ(empty.getUnitSubMode(0), 255);
}

TEST(ReplyMessages, UnitModeSetupReplyKeepsWirePairs) {
    // The count 2 is followed by the pairs (1, 0) and (2, 3). Index 2 is past the end and yields
    // 255.
    UnitModeSetupReply reply(decoded(zorv_decode_unit_mode_status, frame(46, "02 01 00 02 03")));
    EXPECT_EQ(reply.getSetupsNo(), 2);
    EXPECT_EQ(reply.getUnitMode(1), 2);
    EXPECT_EQ(reply.getUnitSubMode(1), 3);
    EXPECT_EQ(reply.getUnitMode(2), 255);

    UnitModeSetupReply none(decoded(zorv_decode_unit_mode_status, frame(46, "00")));
    EXPECT_EQ(none.getSetupsNo(), 0);
}

TEST(ReplyMessages, ConfigurationExtensionLookUps) {
    // id 1 twice: 8 data bytes, then 4
    ConfigExtGetReply get(decoded(zorv_decode_config_ext_get_reply,
                                  frame(26, "02 01 08 00 01 02 03 04 05 06 07 08 | 01 04 00 0a 0b 0c 0d")));
    uint8_t out[8] = {};
    // Both entries have id 1. The first would give 01 to 04 in its leading bytes, so 0a to 0d can
    // only come from the four-byte entry.
    ASSERT_TRUE(get.getData(1, out, 4));
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[3], 0x0d);
    EXPECT_FALSE(get.getData(2, out, 8));

    // Three id and result pairs: (1, 0), (2, 1), (1, 1). Id 3 is absent and also gives false, so
    // false alone does not tell a failed result from a missing one.
    SetConfigExtReply set(decoded(zorv_decode_config_ext_set_reply, frame(24, "03 01 00 02 01 01 01")));
    EXPECT_FALSE(set.getResult(1));  // first occurrence
    EXPECT_TRUE(set.getResult(2));
    EXPECT_FALSE(set.getResult(3));
}

TEST(ReplyMessages, ParametersStateGenericView) {
    // one setup: 8-bit (5, 10), 16-bit (5, 300)
    ParametersStateReply state(
        decoded(zorv_decode_parameters_state_info, frame(34, "00 01 01 01 07 | 00 05 0a 05 2c 01")));
    EXPECT_EQ(state.getFlags(), 7);
    EXPECT_EQ(state.getGenericParametersSize(), 1);
    ZorvGenericParam p;
    // Id 5 arrives in both widths, as 0a and as 2c 01, which is 0x012C or 300. The generic view
    // merges them into one entry and the 16-bit value wins.
    ASSERT_TRUE(state.getGenericParameter(0, 0, p));
    EXPECT_EQ(p.id, 5);
    EXPECT_EQ(p.value, 300);
    EXPECT_TRUE(p.high);
    EXPECT_EQ(p.vid, ZORV_VID_NONE);
    EXPECT_FALSE(state.getGenericParameter(0, 1, p));
    EXPECT_FALSE(state.getGenericParameter(1, 0, p));

    uint8_t id = 0, value = 0;
    uint16_t wide = 0;
    // The getters for a single width are not merged and still give 10 and 300.
    ASSERT_TRUE(state.getParameter(0, 0, id, value));
    EXPECT_EQ(value, 10);
    EXPECT_FALSE(state.getParameter(1, 0, id, value));
    EXPECT_FALSE(state.getParameter(0, 1, id, value));
    ASSERT_TRUE(state.getParameterHigh(0, 0, id, wide));
    EXPECT_EQ(wide, 300);

    // no setups, though the per-setup counts are not 0
    ParametersStateReply empty(decoded(zorv_decode_parameters_state_info, frame(34, "00 00 03 02 00")));
    EXPECT_EQ(empty.getParametersSize(), 0);
    EXPECT_EQ(empty.getParametersHighSize(), 0);
    EXPECT_EQ(empty.getGenericParametersSize(), 0);
}

TEST(ReplyMessages, HardwareConfigurationSignedAndUnsigned) {
    // The byte c8 is 200 unsigned and 200 - 256 = -56 signed.
    HWConfigReply low(decoded(zorv_decode_parameter_bulk, frame(49, "02 00 01 c8 02 05")));
    uint8_t n = 0;
    ZorvGenericParam* u = low.getConfigParams(n);
    // The unsigned array is read after this call, so both views must stay valid side by side. The
    // test does not free them.
    ZorvGenericParamSigned* s = low.getConfigParamsSigned(n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(u[0].value, 200);
    EXPECT_EQ(s[0].value, -56);
    EXPECT_EQ(s[1].value, 5);
    EXPECT_FALSE(low.parametersHigh());

    HWConfigReply high(decoded(zorv_decode_parameter_high_bulk, frame(60, "01 00 03 18 fc")));
    u = high.getConfigParams(n);
    s = high.getConfigParamsSigned(n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(u[0].value, 0xFC18);
    EXPECT_TRUE(u[0].high);
    // 0xFC18 is 64536, and 64536 - 65536 = -1000. The signed entry has its high flag clear even
    // so; the 16-bit width shows in parametersHigh().
    EXPECT_EQ(s[0].value, -1000);
    EXPECT_FALSE(s[0].high);
    EXPECT_TRUE(high.parametersHigh());

    // The signed view keeps just the low byte of 0x1FF, although the entry is flagged as high, and
    // does not carry the virtual id over.
    HWConfigReply fromUnsigned(std::vector<ZorvGenericParam>{{4, 0x1FF, 3, true}});
    s = fromUnsigned.getConfigParamsSigned(n);
    EXPECT_EQ(s[0].value, -1);  // low byte, sign-extended
    EXPECT_EQ(s[0].vid, ZORV_VID_NONE);

    // In the other direction -2 becomes its 16-bit pattern 0xFFFE, and the result is flagged high
    // although the input was not.
    HWConfigReply fromSigned(std::vector<ZorvGenericParamSigned>{{4, -2, 250, false}});
    u = fromSigned.getConfigParams(n);
    EXPECT_EQ(u[0].value, 0xFFFE);
    EXPECT_TRUE(u[0].high);
    EXPECT_TRUE(fromSigned.parametersHigh());

    HWConfigReply emptyBulk(decoded(zorv_decode_parameter_bulk, frame(75, "00 00")));
    // An empty list gives a null pointer, so callers have to look at the count before indexing.
    EXPECT_EQ(emptyBulk.getConfigParams(n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(ReplyMessages, ParameterBulkWidths) {
    ParameterBulkRecv bulk;
    uint8_t n = 9;
    EXPECT_EQ(bulk.getParams(n), nullptr);
    EXPECT_EQ(n, 0);

    zorv_parameter_str low[] = {{1, 200}};
    bulk.setParams(low, 1);
    EXPECT_EQ(bulk.getParams(n)[0].value, 200);
    EXPECT_FALSE(bulk.getParams(n)[0].high);
    // A count of 0 does not clear the record; the earlier entry stays.
    zorv_parameter_str other[] = {{2, 7}};
    bulk.setParams(other, 0);  // ignored
    ASSERT_NE(bulk.getParams(n), nullptr);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(bulk.getParams(n)[0].value, 200);
    // The cast picks one overload of setParams, as a bare nullptr would fit more than one pointer
    // type.
    bulk.setParams(static_cast<zorv_parameter_str*>(nullptr), 1);  // ignored
    EXPECT_EQ(bulk.getParams(n)[0].value, 200);

    zorv_parameter_vid_str perChannel[] = {{3, 7, 9}, {4, 8, 10}};
    bulk.setParams(perChannel, 2);
    ZorvGenericParam* p = bulk.getParams(n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(p[1].vid, 4);
    EXPECT_EQ(p[1].id, 8);
    EXPECT_EQ(p[1].value, 10);
    // The high flag follows from the structure type that was passed in, not from the value, which
    // is only 10.
    EXPECT_TRUE(p[1].high);
}

TEST(ReplyMessages, BodyBackedStatusAndValues) {
    zorv_pair_status_v2_t* pairBody = decoded(zorv_decode_pair_status_v2, frame(39, "00 03 00 3c"));
    PairStatusRecv pair(pairBody);
    EXPECT_FALSE(pair.getReplyStatus());
    EXPECT_EQ(pair.getReplyCause(), 3);
    EXPECT_EQ(pair.getPriority(), 60);

    GenericReply generic(decoded(zorv_decode_generic_reply, frame(51, "01 02 01")));
    EXPECT_TRUE(generic.getReplyStatus());
    // The cause bytes 02 01 are little-endian, and being different they would expose a swapped
    // order.
    EXPECT_EQ(generic.getReplyCause(), 0x0102);

    SetSwitchState sw(decoded(zorv_decode_set_switch_state, frame(29, "02 05 07")));
    EXPECT_EQ(sw.getSwitchType(), 2);
    EXPECT_EQ(sw.getSwitchId(), 5);
    // The status byte is 07: a nonzero value counts as true, not just 1.
    EXPECT_TRUE(sw.getSwitchStatus());

    QivMinorUpgradeReadReply minor(decoded(zorv_decode_qiv_minor_upgrade_read_reply,
                                           frame(54, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 aa bb")));
    // The length is the little-endian pair 02 00 right before the data bytes aa bb.
    ASSERT_EQ(minor.msg->length, 2);
    EXPECT_EQ(minor.msg->data[1], 0xbb);

    uint8_t data[] = {1, 2, 3};
    DFUUpgradeReply dfu;
    dfu.set(true, data, 3, 4, 2);
    data[0] = 9;  // the record holds its own copy
    EXPECT_EQ(dfu.getBuffer()[0], 1);
    EXPECT_EQ(dfu.getBufferSize(), 3);
    EXPECT_EQ(dfu.getPartsNo(), 4);
    EXPECT_EQ(dfu.getPartId(), 2);
}
