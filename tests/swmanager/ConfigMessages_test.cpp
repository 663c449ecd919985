/*
 * Builds configuration messages, asks each for its frame and compares that with a hand-written
 * one. The frames share a 13-byte header: two leading bytes, a little-endian 16-bit payload
 * length, two 4-byte fields and, at index 12, the sequence number. Expected frames pass through
 * hexBytes and hexText, so both sides end up as the same kind of text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SWHexText.h"
#include "swmanager/ConfigExtSetRequest.h"
#include "swmanager/HWConfig.h"

namespace {

using namespace Qiv;
using QivTest::hexBytes;
using QivTest::hexText;

std::string frameOf(IMessage& message) {
    uint32_t size = 0;
    std::shared_ptr<char> frame = message.getMessage(size);
    const auto* p = reinterpret_cast<const uint8_t*>(frame.get());
    return hexText(std::vector<uint8_t>(p, p + size));
}

zorv_parameter_str kTwo[] = {{0, 10}, {1, 20}};
zorv_parameter_high_str kHigh[] = {{5, 1000}, {6, 0xFFFF}};

TEST(HWConfigFrames, PlainAndWrappedInBothWidths) {
    // Channel 250 gives the plain form; 0 and 3 put 0x29 in the header and move 0x31 or 0x3c
    // behind the channel byte. Two 8-bit records make a length of 2 + 2 * 2 = 6, or 8 when
    // wrapped; two 16-bit ones make 2 + 2 * 3 = 8. A null array counts as no records, even with 5
    // passed.
    struct {
        const char* what;
        std::function<std::unique_ptr<IMessage>()> make;
        std::string expected;
    } cases[] = {
        {"8-bit, whole unit", [] { return std::make_unique<HWConfig>(0xFFFC, 3003, 250, kTwo, 2); },
         "01 31 06 00 | bb 0b 00 00 | fc ff 00 00 | 00 | 02 00 | 00 0a 01 14"},
        {"8-bit, channel 0", [] { return std::make_unique<HWConfig>(0xFFFC, 3003, 0, kTwo, 2); },
         "01 29 08 00 | bb 0b 00 00 | fc ff 00 00 | 00 | 00 31 02 00 | 00 0a 01 14"},
        {"16-bit, whole unit", [] { return std::make_unique<HWConfig>(0xFFFC, 3003, 250, kHigh, 2); },
         "01 3c 08 00 | bb 0b 00 00 | fc ff 00 00 | 00 | 02 00 | 05 e8 03 06 ff ff"},
        {"16-bit, channel 3", [] { return std::make_unique<HWConfig>(0xFFFC, 3003, 3, kHigh, 1); },
         "01 29 07 00 | bb 0b 00 00 | fc ff 00 00 | 00 | 03 3c 01 00 | 05 e8 03"},
        {"no records", [] { return std::make_unique<HWConfig>(0xFFFC, 7, 250, static_cast<zorv_parameter_str*>(nullptr), 5); },
         "01 31 02 00 | 07 00 00 00 | fc ff 00 00 | 00 | 00 00"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<IMessage> message = c.make();
        EXPECT_EQ(frameOf(*message), hexText(hexBytes(c.expected))) << c.what;
        EXPECT_EQ(message->getSeq(), 0) << c.what;
    }
}

TEST(HWConfigFrames, InitializeKeepsChannelAndWidth) {
    HWConfig message(1, 2, 0, kTwo, 2);
    // The channel and the 8-bit width still come from the constructor, so the frame stays wrapped:
    // 4 + 1 * 2 = 6 payload bytes.
    message.initialize(0xFFFC, 3003, kTwo, 1);
    EXPECT_EQ(frameOf(message), hexText(hexBytes("01 29 06 00 | bb 0b 00 00 | fc ff 00 00 | 00 | 00 31 01 00 | 00 0a")));
    EXPECT_EQ(message.getMsgType(), ZORV_MSG_HW_CONFIG);
}

TEST(ConfigExtSetFrames, TheIdChangeRequestAndItsTrailer) {
    ConfigExtSetRequest request(0xFFFC, 0x1000, 1);
    const char id[4] = {0x78, 0x56, 0x34, 0x12};
    request.addConfig(0, 4, id);
    request.addConfig(9, 4, id);  // beyond the capacity: ignored
    // Length 11 is the count byte, 3 + 4 bytes for the item and a trailer of 3 bytes per slot.
    std::vector<uint8_t> expected = hexBytes("01 17 0b 00 | 00 10 00 00 | fc ff 00 00 | 00 | 01 | 00 04 00 78 56 34 12 | 00 00 00");
    // The number comes from a running counter, so it is patched in at index 12.
    expected[12] = request.getSeq();
    EXPECT_NE(request.getSeq(), 0);
    EXPECT_EQ(frameOf(request), hexText(expected));
    EXPECT_EQ(request.getMsgType(), ZORV_MSG_CONFIG_EXT_SET);
}

TEST(ConfigExtSetFrames, SlotsNeverFilledAreEncodedEmpty) {
    ConfigExtSetRequest request(0xFFFC, 5, 3);
    const char data[2] = {1, 2};
    request.addConfig(4, 2, data);
    // Two unfilled slots still take 3 bytes each: 1 + 5 + 3 + 3 + 9 = 21, or 0x15.
    std::vector<uint8_t> expected = hexBytes(
        "01 17 15 00 | 05 00 00 00 | fc ff 00 00 | 00 | 03 | 04 02 00 01 02 | 00 00 00 | 00 00 00 | 00 00 00 00 00 00 00 00 00");
    expected[12] = request.getSeq();
    EXPECT_EQ(frameOf(request), hexText(expected));

    ConfigExtSetRequest none(0xFFFC, 5, 0);
    std::vector<uint8_t> empty = hexBytes("01 17 01 00 | 05 00 00 00 | fc ff 00 00 | 00 | 00");
    empty[12] = none.getSeq();
    EXPECT_EQ(frameOf(none), hexText(empty));
}

TEST(ConfigExtSetFrames, ItemsBeyondTheLengthFieldAreRefused) {
    ConfigExtSetRequest request(0xFFFC, 5, 2);
    const std::vector<char> big(65000, 'x');
    request.addConfig(1, 65000, big.data());
    // Adding does not throw; the total, above 65535, is refused when the frame is built.
    request.addConfig(2, 1000, big.data());
    uint32_t size = 0;
    EXPECT_THROW(request.getMessage(size), std::length_error);
}

TEST(ConfigExtSetFrames, SequenceNumbersFollowEachOtherAndSkipZero) {
    uint8_t previous = ConfigExtSetRequest(1, 2, 0).getSeq();
    // 600 steps cross the wrap from 255 to 1 at least twice, whatever the first number.
    for (int i = 0; i < 600; ++i) {
        const uint8_t seq = ConfigExtSetRequest(1, 2, 0).getSeq();
        ASSERT_NE(seq, 0);
        ASSERT_EQ(seq, previous == 255 ? 1 : previous + 1);
        previous = seq;
    }
}

}  // namespace
