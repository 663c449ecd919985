/*
 * Checks that the zorv decoders accept a frame exactly when it holds enough bytes, and that
 * accepted frames yield the right fields. Tests write bodies as hex text; frame() puts a 13-byte
 * header in front, cut() shortens the result, and HeapFrame hands a decoder an allocation of
 * precisely that size. Two table tests go through run(), which hides each decoder's structure type
 * behind one signature and keeps only its verdict. The remaining tests call decoders directly to
 * look at fields, null arguments, failed decodes and an encode-decode round trip. A decoded
 * structure owns its lists until zorv_release() is called on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/messages/ZorvCodec.h"

namespace {

// Turns blank-separated hex bytes into a vector. A "|" counts as no byte, so it can mark where a
// nested entry starts, but it needs blanks on both sides. Empty text gives an empty body, and a
// token that doesn't start as a number makes std::stoul throw.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        if (tok == "|") continue;
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return out;
}

// Header (receiver 5, sender 0x1234, seq 9) and body; length is the body size
// unless given.
std::vector<uint8_t> frame(uint8_t type, const std::string& body, int length = -1,
                           uint8_t ifVersion = 1) {
    std::vector<uint8_t> b = hex(body);
    std::vector<uint8_t> f(13);
    // Only a negative length means "use the body size", so a case can pass 0 and really send a
    // zero length field. The bytes appended below are the same either way, which lets the field
    // and the body disagree.
    zorv_header_str h{ifVersion, type, static_cast<uint16_t>(length < 0 ? b.size() : length), 5, 0x1234, 9};
    zorv_write_header(reinterpret_cast<char*>(f.data()), h);
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

// n counts the whole frame, header included: cutting to 18 leaves 5 body bytes. The length field
// keeps its old value, so the header still announces the full body.
std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
}

// Exactly the frame's bytes on the heap, so ASan sees any read past them.
class HeapFrame {
public:
    explicit HeapFrame(const std::vector<uint8_t>& bytes)
        : size_(static_cast<uint32_t>(bytes.size())), data_(new char[bytes.size()]) {
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    const char* data() const { return data_.get(); }
    uint32_t size() const { return size_; }

private:
    uint32_t size_;
    std::unique_ptr<char[]> data_;
};

using Run = std::function<bool(const std::vector<uint8_t>&)>;

// T is deduced from the decoder's last parameter, so decoders for different structures all become
// the same Run type and fit in one table.
template <typename T>
Run run(bool (*decoder)(const char*, uint32_t, T*)) {
    return [decoder](const std::vector<uint8_t>& bytes) {
        HeapFrame f(bytes);
        // The structure gets no initial value here, and it is released whether or not decoding
        // worked. A decoder that returns false must therefore still leave pointers that
        // zorv_release() can handle.
        T s;
        const bool ok = decoder(f.data(), f.size(), &s);
        zorv_release(&s);
        return ok;
    };
}

// One table row: the frame to decode and whether the decoder should accept it. The name appears
// only in the failure trace.
struct SizeCase {
    const char* name;
    Run decode;
    std::vector<uint8_t> bytes;
    bool ok;
};

// 15 bytes. A list of two takes 13 + 1 + 2 * 15 = 44 bytes, the limit that the v1 size cases test
// from both sides.
const std::vector<uint8_t> kElementV1 = hex("01 02 00 0b 00 07 00 00 00 03 01 00 02 00 01");
// 22 bytes, with two-byte fields stored low byte first. A list of two takes 13 + 1 + 2 * 22 = 58
// bytes. DecodesHeaderAndElementFields checks the values, so changing a byte here means changing
// them there.
const std::vector<uint8_t> kElementV2 = hex("02 00 01 00 02 00 0b 00 07 00 00 00 03 02 01 01 00 02 00 03 00 01");

// Writes the element back as hex text so that it can be joined with a count and other bytes before
// hex() parses the whole body. Each byte ends in a blank, so more text can follow directly.
std::string repeat(const std::vector<uint8_t>& element, int n) {
    std::string out;
    // Two digits, a blank and the terminating zero fill this exactly.
    char buf[4];
    for (int i = 0; i < n; ++i)
        for (uint8_t b : element) {
            std::snprintf(buf, sizeof(buf), "%02x ", b);
            out += buf;
        }
    return out;
}

}  // namespace

TEST(ZorvCodec, SizeRules) {
    // A count byte, a flag byte, then two bytes per entry: 2 + 2n. For n = 2 that is 6, so a
    // length field of 5 fails although all 19 frame bytes are there, and 18 received bytes fail
    // although the field says 6.
    const auto bulk = run(zorv_decode_parameter_bulk);
    // Entries take three bytes, an id and a two-byte value, so one entry needs a body of 2 + 3 =
    // 5.
    const auto bulkHigh = run(zorv_decode_parameter_high_bulk);
    // Also three bytes per entry; the case with four body bytes falls one short.
    const auto bulkVid = run(zorv_decode_parameter_vid_bulk);
    // The count byte is required even for an empty list: a body of "00" decodes, a bare header
    // doesn't.
    const auto v1 = run(zorv_decode_con_init_reply);
    const auto v1change = run(zorv_decode_connection_change_notif);
    const auto v2 = run(zorv_decode_con_init_reply_v2);
    const auto v2change = run(zorv_decode_connection_change_notif_v2);
    // Three bytes per switch after the count: 13 + 1 + 3 * 3 = 23, so 22 bytes cut the last one.
    const auto switches = run(zorv_decode_get_switches_state_reply);
    // Entries vary in size: an id, a two-byte data length, then the data. Each length has to be
    // checked against what is left of the frame, because an earlier entry moves the start of the
    // next. In the "second data too long" case the second entry claims two bytes and only "cc"
    // remains.
    const auto cfgGet = run(zorv_decode_config_ext_get_reply);
    const auto cfgSet = run(zorv_decode_config_ext_set_reply);
    // Four id bytes, a count, then 12 bytes per entry: 13 + 5 + 12 = 30 for one entry.
    const auto infoExt = run(zorv_decode_con_info_ext);
    const auto payload = run(zorv_decode_custom_payload);
    // Five fixed bytes make the 18-byte minimum. The second gives the number of setups, and the
    // third and fourth give how many two-byte and three-byte parameters every setup has. With one
    // of each, a setup takes 1 + 2 + 3 = 6 bytes.
    const auto state = run(zorv_decode_parameters_state_info);
    // Two lists, each with its own count: 8 bytes per entry in the first, 10 in the second. The
    // second count is required even when the first list has entries, which is the "Q byte missing"
    // case.
    const auto config = run(zorv_decode_parameters_config_reply);
    // Each channel holds two length-prefixed names followed by a status byte, so either name can
    // run past the end and the status can still be missing after both fit. The smallest frame is
    // 19 bytes, with a channel count of 0.
    const auto channels = run(zorv_decode_channel_description_ext);
    const auto unitModes = run(zorv_decode_unit_mode_status);
    // The two bytes after the first three give the data length, low byte first: "02 00" needs both
    // aa and bb.
    const auto dfu = run(zorv_decode_dfu_upgrade_reply);
    const auto minor = run(zorv_decode_qiv_minor_upgrade_read_reply);
    const auto pairV1 = run(zorv_decode_pair_reply);
    // One byte longer than the v1 reply, for the priority. The tables pass it frames of type 7 and
    // of type 39.
    const auto pairV2 = run(zorv_decode_pair_status_v2);
    const auto event = run(zorv_decode_parameter_event);
    const auto swSet = run(zorv_decode_sw_set_reply);
    const auto swStart = run(zorv_decode_sw_upgrade_start_reply);
    // Needs three body bytes received, 16 in all. With those present, a length field of 2 doesn't
    // matter.
    const auto setSwitch = run(zorv_decode_set_switch_state);
    const auto setup = run(zorv_decode_parameters_set_setup);
    const auto unitMode = run(zorv_decode_set_unit_mode);
    const auto copy = run(zorv_decode_copy_request);
    const auto generic = run(zorv_decode_generic_reply);

    // Most layouts appear as a pair, the smallest frame that fits and one that is a byte or more
    // short. When a layout changes, both rows need new sizes, or the failing row may fail for
    // another reason than the one it names.
    const std::vector<SizeCase> cases = {
        {"no header", setup, cut(frame(37, "01"), 12), false},
        {"bulk header only", bulk, frame(1, ""), false},
        {"bulk count without flag", bulk, frame(1, "00"), false},
        {"bulk empty", bulk, frame(1, "00 00"), true},
        {"bulk two", bulk, frame(1, "02 00 01 02 03 04"), true},
        {"bulk length 2n+1 though frame holds all", bulk, frame(1, "02 00 01 02 03 04", 5), false},
        {"bulk length right but frame short", bulk, cut(frame(1, "02 00 01 02 03 04"), 18), false},
        {"bulk high one", bulkHigh, frame(32, "01 00 05 34 12"), true},
        {"bulk high short", bulkHigh, frame(32, "01 00 05 34"), false},
        {"bulk vid one", bulkVid, frame(62, "01 00 03 05 07"), true},
        {"bulk vid short", bulkVid, frame(62, "01 00 03 05"), false},
        {"v1 list of 2 in 44 bytes", v1, frame(4, "02 " + repeat(kElementV1, 2)), true},
        {"v1 list of 2 in 43 bytes", v1, cut(frame(4, "02 " + repeat(kElementV1, 2)), 43), false},
        {"v1 change of 2 in 43 bytes", v1change, cut(frame(5, "02 " + repeat(kElementV1, 2)), 43), false},
        {"v1 empty list", v1, frame(4, "00"), true},
        {"v1 no count", v1, frame(4, ""), false},
        {"v2 list of 2 in 58 bytes", v2, frame(4, "02 " + repeat(kElementV2, 2), -1, 2), true},
        {"v2 list of 2 in 57 bytes", v2, cut(frame(4, "02 " + repeat(kElementV2, 2), -1, 2), 57), false},
        {"v2 change of 2 in 57 bytes", v2change, cut(frame(5, "02 " + repeat(kElementV2, 2), -1, 2), 57), false},
        {"switches 3 in 23 bytes", switches, frame(31, "03 01 01 01 02 02 00 03 03 01"), true},
        {"switches 3 in 22 bytes", switches, cut(frame(31, "03 01 01 01 02 02 00 03 03 01"), 22), false},
        {"config get empty", cfgGet, frame(26, "00"), true},
        {"config get header only", cfgGet, frame(26, ""), false},
        {"config get two", cfgGet, frame(26, "02 01 02 00 aa bb 02 01 00 cc"), true},
        {"config get second data too long", cfgGet, frame(26, "02 01 02 00 aa bb 02 02 00 cc"), false},
        {"config get second header cut", cfgGet, frame(26, "02 01 02 00 aa bb 02 01"), false},
        {"config set two", cfgSet, frame(24, "02 01 01 02 00"), true},
        {"config set short", cfgSet, frame(24, "02 01 01 02"), false},
        {"info ext 1 in 30 bytes", infoExt, frame(43, "05 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00"), true},
        {"info ext 1 in 29 bytes", infoExt, frame(43, "05 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00"), false},
        {"info ext no count", infoExt, frame(43, "05 00 00 00"), false},
        {"payload header only", payload, frame(11, ""), false},
        {"payload empty", payload, frame(11, "00"), true},
        {"payload three", payload, frame(11, "03 61 62 00"), true},
        {"payload cut", payload, frame(11, "03 61 62"), false},
        {"state 18 bytes no setups", state, frame(34, "00 00 01 01 00"), true},
        {"state 17 bytes", state, cut(frame(34, "00 00 01 01 00"), 17), false},
        {"state one setup", state, frame(34, "00 01 01 01 00 | 00 05 0a 05 2c 01"), true},
        {"state one setup cut", state, frame(34, "00 01 01 01 00 | 00 05 0a 05 2c"), false},
        {"state second setup missing", state, frame(34, "00 02 01 00 00 | 00 05 0a"), false},
        {"config empty", config, frame(36, "00 00"), true},
        {"config 14 bytes", config, frame(36, "00"), false},
        {"config one of each", config,
         frame(36, "01 01 02 03 04 00 00 00 00 | 01 07 01 00 02 00 08 00 00 00 00"), true},
        {"config second list cut", config,
         frame(36, "01 01 02 03 04 00 00 00 00 | 01 07 01 00 02 00 08 00 00 00"), false},
        {"config Q byte missing", config, frame(36, "01 01 02 03 04 00 00 00 00"), false},
        {"channels 18 bytes", channels, frame(66, "09 00 00 00 01"), false},
        {"channels none", channels, frame(66, "09 00 00 00 01 00"), true},
        {"channels one", channels, frame(66, "09 00 00 00 01 01 | 02 02 41 42 01 43 01"), true},
        {"channels name past end", channels, frame(66, "09 00 00 00 01 01 | 02 09 41 42"), false},
        {"channels short name past end", channels, frame(66, "09 00 00 00 01 01 | 02 02 41 42 05 43"), false},
        {"channels status missing", channels, frame(66, "09 00 00 00 01 01 | 02 02 41 42 01 43"), false},
        {"channels length field short", channels, frame(66, "09 00 00 00 01 01 | 02 02 41 42 01 43 01", 10), true},
        {"unit modes empty", unitModes, frame(46, "00"), true},
        {"unit modes count only", unitModes, frame(46, ""), false},
        {"unit modes cut", unitModes, frame(46, "02 01 02 03"), false},
        {"dfu data", dfu, frame(21, "01 02 01 02 00 aa bb"), true},
        {"dfu data cut", dfu, frame(21, "01 02 01 02 00 aa"), false},
        {"dfu header only", dfu, frame(21, ""), false},
        {"minor read", minor, frame(54, "01 " + repeat(hex("00 00"), 7) + "01 00 ff"), true},
        {"minor read cut", minor, frame(54, "01 " + repeat(hex("00 00"), 7) + "01 00"), false},
        {"minor header only", minor, frame(54, ""), false},
        {"pair v1", pairV1, frame(7, "01 00 00"), true},
        {"pair v1 short", pairV1, frame(7, "01 00"), false},
        {"pair v2", pairV2, frame(7, "01 00 00 3c", -1, 2), true},
        {"pair v2 short", pairV2, frame(39, "01 00 00", -1, 2), false},
        {"event", event, frame(14, "01 02 03"), true},
        {"event short", event, frame(14, "01 02"), false},
        {"sw set reply", swSet, frame(16, "01 02 00"), true},
        {"sw set reply short", swSet, frame(16, ""), false},
        {"sw start reply", swStart, frame(18, "01"), true},
        {"sw start reply short", swStart, frame(18, ""), false},
        {"set switch", setSwitch, frame(29, "01 02 01"), true},
        {"set switch 15 bytes", setSwitch, frame(29, "01 02"), false},
        {"set switch 16 bytes, length field 2", setSwitch, frame(29, "01 02 01", 2), true},
        {"set setup", setup, frame(37, "04"), true},
        {"set setup 13 bytes", setup, frame(37, ""), false},
        {"unit mode", unitMode, frame(44, "01 02"), true},
        {"unit mode 14 bytes", unitMode, frame(44, "01"), false},
        {"copy", copy, frame(47, "00 01 02"), true},
        {"copy short", copy, frame(47, "00 01"), false},
        {"generic", generic, frame(51, "01 02 00"), true},
        {"generic short", generic, frame(67, "01"), false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.bytes.size()) + " bytes");
        // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it.
        EXPECT_EQ(c.decode(c.bytes), c.ok);
    }
}

// Units send frames whose length field undercounts the body; every body but
// the parameter bulks is read as far as the received bytes reach.
TEST(ZorvCodec, LengthFieldBelowTheBodyBoundsOnlyTheBulks) {
    // The bulk rows show the field as a lower bound only. One entry needs 4 body bytes: a length
    // of 3 is refused, while 300 is accepted because the 4 bytes are really there.
    const SizeCase cases[] = {
        {"pair v1", run(zorv_decode_pair_reply), frame(7, "01 00 00", 0), true},
        {"pair status 17 bytes, length 3", run(zorv_decode_pair_status_v2), frame(39, "01 00 00 3c", 3, 2), true},
        {"event", run(zorv_decode_parameter_event), frame(14, "01 02 03", 1), true},
        {"sw set reply", run(zorv_decode_sw_set_reply), frame(16, "01 02 00", 0), true},
        {"sw start reply", run(zorv_decode_sw_upgrade_start_reply), frame(18, "01", 0), true},
        {"set setup", run(zorv_decode_parameters_set_setup), frame(37, "04", 0), true},
        {"unit mode", run(zorv_decode_set_unit_mode), frame(44, "01 02", 1), true},
        {"copy", run(zorv_decode_copy_request), frame(47, "00 01 02", 0), true},
        {"generic", run(zorv_decode_generic_reply), frame(51, "01 02 00", 2), true},
        {"switches", run(zorv_decode_get_switches_state_reply), frame(31, "01 01 01 01", 1), true},
        {"config set", run(zorv_decode_config_ext_set_reply), frame(24, "01 01 01", 1), true},
        {"config get", run(zorv_decode_config_ext_get_reply), frame(26, "01 01 01 00 aa", 3), true},
        {"info ext", run(zorv_decode_con_info_ext),
         frame(43, "05 00 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00", 5), true},
        {"unit modes", run(zorv_decode_unit_mode_status), frame(46, "01 01 02", 1), true},
        {"payload", run(zorv_decode_custom_payload), frame(11, "02 61 00", 1), true},
        {"dfu", run(zorv_decode_dfu_upgrade_reply), frame(21, "01 02 01 02 00 aa bb", 5), true},
        {"minor read", run(zorv_decode_qiv_minor_upgrade_read_reply),
         frame(54, "01 " + repeat(hex("00 00"), 7) + "01 00 ff", 17), true},
        {"state", run(zorv_decode_parameters_state_info), frame(34, "00 01 01 00 00 | 00 05 0a", 5), true},
        {"config", run(zorv_decode_parameters_config_reply), frame(36, "00 01 07 01 00 02 00 08 00 00 00 00", 2),
         true},
        {"v1 list", run(zorv_decode_con_init_reply), frame(4, "01 " + repeat(kElementV1, 1), 1), true},
        {"v2 list", run(zorv_decode_con_init_reply_v2), frame(4, "01 " + repeat(kElementV2, 1), 1, 2), true},
        {"bulk", run(zorv_decode_parameter_bulk), frame(1, "01 00 01 02", 3), false},
        {"bulk high", run(zorv_decode_parameter_high_bulk), frame(32, "01 00 05 34 12", 4), false},
        {"bulk vid", run(zorv_decode_parameter_vid_bulk), frame(62, "01 00 03 05 07", 4), false},
        {"bulk, length past the frame", run(zorv_decode_parameter_bulk), frame(1, "01 00 01 02", 300), true},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(c.decode(c.bytes), c.ok);
    }

    // Checks the values as well as the verdict: the priority is the fourth body byte, beyond the
    // announced length of 3, yet must come out as 0x3c. The header keeps the length as received
    // and isn't corrected to 4.
    HeapFrame f(frame(39, "01 03 00 3c", 3, 2));
    zorv_pair_status_v2_t pair;
    ASSERT_TRUE(zorv_decode_pair_status_v2(f.data(), f.size(), &pair));
    EXPECT_EQ(pair.header.length, 3);
    EXPECT_TRUE(pair.status);
    EXPECT_EQ(pair.cause, 3);
    EXPECT_EQ(pair.priority, 0x3c);
}

TEST(ZorvCodec, NullFrameOrStructureFails) {
    zorv_parameter_bulk_str s;
    // The size claims 20 readable bytes, so the null pointer itself has to be caught.
    EXPECT_FALSE(zorv_decode_parameter_bulk(nullptr, 20, &s));
    // A valid empty bulk, which leaves the null structure as the only cause of failure below.
    HeapFrame f(frame(1, "00 00"));
    EXPECT_FALSE(zorv_decode_parameter_bulk(f.data(), f.size(), nullptr));
}

// Neither structure is released after its failed decode. The decoder must itself drop a partly
// built list and set the pointer to null, since callers may skip zorv_release() when they get
// false.
TEST(ZorvCodec, FailureLeavesNothingAllocated) {
    // The third switch is cut off after two were read.
    HeapFrame f(cut(frame(31, "03 01 01 01 02 02 00 03 03 01"), 22));
    zorv_get_switches_state_reply_t s;
    ASSERT_FALSE(zorv_decode_get_switches_state_reply(f.data(), f.size(), &s));
    EXPECT_EQ(s.switches, nullptr);

    // The second entry's data runs past the frame after the first was copied.
    HeapFrame g(frame(26, "02 01 02 00 aa bb 02 02 00 cc"));
    zorv_config_ext_get_reply_t c;
    ASSERT_FALSE(zorv_decode_config_ext_get_reply(g.data(), g.size(), &c));
    EXPECT_EQ(c.items, nullptr);
}

TEST(ZorvCodec, DecodesHeaderAndElementFields) {
    // The second element is written out by hand with different values, so reading the first
    // element twice or stepping by a wrong size shows up.
    HeapFrame f(frame(4, "02 " + repeat(kElementV2, 1) +
                             "02 00 00 00 03 00 0b 00 08 00 00 00 04 03 00 ff ff ff ff 09 00 00",
                      -1, 2));
    zorv_connection_init_reply_v2_t s;
    ASSERT_TRUE(zorv_decode_con_init_reply_v2(f.data(), f.size(), &s));
    EXPECT_EQ(s.header.if_version, 2);
    EXPECT_EQ(s.header.msg_type, 4);
    EXPECT_EQ(s.header.receiver, 5u);
    EXPECT_EQ(s.header.sender, 0x1234u);
    EXPECT_EQ(s.header.seq, 9);
    // Stops the test here if the count is wrong, because the lines below index both elements.
    ASSERT_EQ(s.no_elements, 2);
    // This reference and b point into the list that s owns, so neither may be used after
    // zorv_release().
    const zorv_connection_element_v2_str& a = s.elements[0];
    EXPECT_EQ(a.vendor_id, 1);
    EXPECT_EQ(a.hw_version, 2);
    EXPECT_EQ(a.hw_type, 11);
    EXPECT_EQ(a.id, 7u);
    EXPECT_EQ(a.slot, 3);
    EXPECT_EQ(a.hw_subtype, 2);
    EXPECT_EQ(a.paired, 1);
    EXPECT_EQ(a.sw_major, 1);
    EXPECT_EQ(a.sw_minor, 2);
    EXPECT_EQ(a.sw_build, 3);
    EXPECT_EQ(a.sw_status, 1);
    // second element from offset 36
    const zorv_connection_element_v2_str& b = s.elements[1];
    EXPECT_EQ(b.vendor_id, 0);
    EXPECT_EQ(b.hw_version, 3);
    EXPECT_EQ(b.id, 8u);
    EXPECT_EQ(b.hw_subtype, 3);
    // The bytes ff ff must come out as 65535, not as -1 or a value cut to one byte.
    EXPECT_EQ(b.sw_major, 0xFFFF);
    EXPECT_EQ(b.sw_minor, 0xFFFF);
    EXPECT_EQ(b.sw_build, 9);
    EXPECT_EQ(b.sw_status, 0);
    zorv_release(&s);
    // Releasing also clears the pointer, so the structure doesn't keep an address that is no
    // longer its own.
    EXPECT_EQ(s.elements, nullptr);
}

TEST(ZorvCodec, DecodesNestedBodies) {
    // The head says active setup 1, two setups, one parameter of each kind per setup, flags 0x80.
    // Each setup then takes 6 bytes, so the second starts at offset 13 + 5 + 6 = 24.
    HeapFrame st(frame(34, "01 02 01 01 80 | 00 05 0a 06 2c 01 | 01 05 0b 06 2d 01"));
    zorv_parameters_state_reply_t state;
    ASSERT_TRUE(zorv_decode_parameters_state_info(st.data(), st.size(), &state));
    EXPECT_EQ(state.active_setup, 1);
    EXPECT_EQ(state.flags, 0x80);
    ASSERT_EQ(state.setups_no, 2);
    EXPECT_EQ(state.setups[1].setup_id, 1);
    EXPECT_EQ(state.setups[1].params[0].value, 0x0b);
    EXPECT_EQ(state.setups[1].params_high[0].id, 6);
    // A two-byte value, low byte first: 2d 01 is 0x12d, or 301.
    EXPECT_EQ(state.setups[1].params_high[0].value, 0x12d);
    zorv_release(&state);

    // The first list is empty, so the second count follows its count byte directly.
    HeapFrame cfg(frame(36, "00 | 01 07 01 00 02 00 08 44 33 22 11"));
    zorv_parameters_config_reply_t config;
    ASSERT_TRUE(zorv_decode_parameters_config_reply(cfg.data(), cfg.size(), &config));
    EXPECT_EQ(config.config_no, 0);
    ASSERT_EQ(config.config_high_no, 1);
    EXPECT_EQ(config.configs_high[0].a, 7);
    EXPECT_EQ(config.configs_high[0].b, 1);
    EXPECT_EQ(config.configs_high[0].c, 2);
    EXPECT_EQ(config.configs_high[0].d, 8);
    // Four bytes, low byte first: 44 33 22 11.
    EXPECT_EQ(config.configs_high[0].word, 0x11223344u);
    zorv_release(&config);

    // The total of 4 and the count of 2 are separate fields; only the count says how many channels
    // follow. Each channel leaves out a different name, so the second is read correctly only if a
    // zero length moves past nothing but its own length byte.
    HeapFrame ch(frame(66, "09 00 00 00 04 02 | 02 02 41 42 00 00 | 03 00 01 43 01"));
    zorv_channel_description_ext_notif_t desc;
    ASSERT_TRUE(zorv_decode_channel_description_ext(ch.data(), ch.size(), &desc));
    EXPECT_EQ(desc.element_id, 9u);
    EXPECT_EQ(desc.total_channels, 4);
    ASSERT_EQ(desc.channels_no, 2);
    // The frame carries no terminating zero for a name, so the length 2 is passed explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(desc.channels[0].name), 2), "AB");
    // A name of length zero decodes to a null pointer, not an empty string, so users must check
    // before reading it.
    EXPECT_EQ(desc.channels[0].short_name, nullptr);
    EXPECT_EQ(desc.channels[1].name, nullptr);
    EXPECT_EQ(desc.channels[1].short_name[0], 'C');
    EXPECT_EQ(desc.channels[1].cext_status, 1);
    zorv_release(&desc);
}

TEST(ZorvCodec, ChannelDescriptionEncodesWhatItDecodes) {
    uint8_t name[] = {'B', 'a', 's', 's'};
    zorv_channel_description_str channel{3, 4, name, 0, nullptr, 1};
    zorv_channel_description_ext_notif_t in{};
    // Type and length are passed as 0; the encoder fills both in, in the caller's own structure,
    // as the checks on in.header show.
    in.header = {1, 0, 0, 9, 0xFFFC, 0};
    in.element_id = 9;
    in.total_channels = 1;
    in.channels_no = 1;
    // The list and the name live on the stack, so this structure must not be given to
    // zorv_release(), unlike one filled by a decoder.
    in.channels = &channel;
    uint32_t size = 0;
    char* raw = zorv_create_channel_description_ext_notif(&in, &size);
    ASSERT_NE(raw, nullptr);
    // The body has 4 id bytes, the total, the count and an 8-byte channel: vid, name length, four
    // letters, a zero short-name length and the status. That makes 6 + 8 = 14, plus 13 for the
    // header.
    EXPECT_EQ(size, 27u);
    EXPECT_EQ(in.header.length, 14);
    EXPECT_EQ(in.header.msg_type, ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF);

    HeapFrame copy(std::vector<uint8_t>(raw, raw + size));
    // The caller owns the encoded buffer and gives it back with free(), not delete[]. The bytes
    // were copied first, so decoding doesn't depend on it.
    std::free(raw);
    zorv_channel_description_ext_notif_t out;
    ASSERT_TRUE(zorv_decode_channel_description_ext(copy.data(), copy.size(), &out));
    EXPECT_EQ(out.channels[0].vid, 3);
    // Compares four bytes without relying on a terminator, which neither the input array nor the
    // frame has.
    EXPECT_EQ(std::memcmp(out.channels[0].name, name, 4), 0);
    zorv_release(&out);
}
