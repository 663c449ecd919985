/*
 * Checks the byte format of the messages from both sides. The factory's builders are compared with
 * literal 32-bit words, and the parser is given good and damaged buffers. A message is a header of
 * five little-endian words (version, payload size, type and two reserved ones) with the payload
 * behind it. Builders return a raw array and report its length through a reference; the array has
 * to go back through releaseBuffer, which the helper built does after copying it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../tools/ipc_client/IpcClient.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::InterProcessMsgFactory;
using Qiv::InterProcessMsgParser;
using Qiv::InterProcessTypes;
using Bytes = std::vector<uint8_t>;

// Little-endian words, the way the golden examples are written.
Bytes words(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) QivIpc::put32(out, v);
    return out;
}

// Takes a builder's array and gives it back.
// size by reference: it is read after the builder has set it.
Bytes built(unsigned char* message, const uint32_t& size) {
    Bytes out(message, message + size);
    // The bytes are copied first, since the array is gone after this call. Using built for each
    // row keeps the table free of leaks.
    InterProcessMsgFactory::releaseBuffer(message);
    return out;
}

// The builders fill both reserved header words with this value, so it stands twice in each
// expected header.
constexpr uint32_t R = 0xFFFFFFFFu;

// The builder is kept as a function, so it runs when its row is checked. Run while the table is
// set up, all rows would share the size left by the last one.
struct Golden {
    const char* name;
    std::function<Bytes()> build;
    Bytes expected;
};

TEST(InterProcessMessages, BuildersGiveTheGoldenBytes) {
    // Shared by all rows and captured by reference; it holds the length of the message built last.
    uint32_t size = 0;
    const std::vector<Golden> table = {
        {"ports, empty list", [&] { return built(InterProcessMsgFactory::getServiceRemoteIDs({}, size, true), size); },
         words({1, 4, 2, R, R, 0})},
        {"ports, 40001 over UDP",
         [&] { return built(InterProcessMsgFactory::getServiceRemoteIDs({40001}, size, true), size); },
         words({1, 8, 2, R, R, 1, 40001})},
        {"ports, 40001 not UDP",
         [&] { return built(InterProcessMsgFactory::getServiceRemoteIDs({40001}, size, false), size); },
         words({1, 8, 1, R, R, 1, 40001})},
        {"ports, three in list order",
         [&] { return built(InterProcessMsgFactory::getServiceRemoteIDs({40003, 40001, 40002}, size, true), size); },
         words({1, 16, 2, R, R, 3, 40003, 40001, 40002})},
        {"alarm 1 raised", [&] { return built(InterProcessMsgFactory::getAlarmNotification(1, true, size), size); },
         words({1, 8, 12, R, R, 1, 1})},
        {"alarm 1 cancelled", [&] { return built(InterProcessMsgFactory::getAlarmNotification(1, false, size), size); },
         words({1, 8, 12, R, R, 1, 0})},
        {"sw reply false", [&] { return built(InterProcessMsgFactory::getSWIncompatibilityReply(false, size), size); },
         words({1, 4, 5, R, R, 0})},
        {"sw reply true", [&] { return built(InterProcessMsgFactory::getSWIncompatibilityReply(true, size), size); },
         words({1, 4, 5, R, R, 1})},
        {"sw request", [&] { return built(InterProcessMsgFactory::getSWIncompatibilityRequest(size), size); },
         words({1, 0, 5, R, R})},
        {"connections request", [&] { return built(InterProcessMsgFactory::getConnectionsRequest(size), size); },
         words({1, 0, 0, R, R})},
        {"client end", [&] { return built(InterProcessMsgFactory::getClientEnd(size), size); },
         words({1, 0, 4, R, R})},
        {"monitor", [&] { return built(InterProcessMsgFactory::getNotification(6, size), size); },
         words({1, 0, 6, R, R})},
        {"generic terminate control",
         [&] { return built(InterProcessMsgFactory::getClientGeneric(11, size), size); }, words({1, 0, 11, R, R})},
    };
    for (const Golden& row : table) {
        // Has to run before size is compared: the call sets it. For the list with 40001 it is 20 +
        // 4 + 4 = 28, while the payload size in the header is 8.
        const Bytes bytes = row.build();
        EXPECT_EQ(bytes, row.expected) << row.name;
        EXPECT_EQ(size, row.expected.size()) << row.name;
    }
    // The 28 bytes of the worked example, as bytes.
    const Bytes example = {0x01, 0, 0, 0, 0x08, 0, 0, 0, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x41, 0x9C, 0, 0};
    // The last word starts with 0x41 0x9C: 0x9C41 is 40001 with its low byte first. Spelling out
    // bytes keeps the check independent of the words helper.
    EXPECT_EQ(built(InterProcessMsgFactory::getServiceRemoteIDs({40001}, size, true), size), example);
    // The test peer encodes independently; both must agree.
    EXPECT_EQ(built(InterProcessMsgFactory::getNotification(13, size), size), QivIpc::header(13));
}

TEST(InterProcessMessages, SizesAndRawBuilders) {
    EXPECT_EQ(InterProcessMsgFactory::getHeaderSize(), 20u);
    EXPECT_EQ(InterProcessMsgFactory::getNotificationSize(), 20u);
    // Three ports: 20 for the header, 4 for the count and 12 for the ports make 36, and without
    // the header 16.
    EXPECT_EQ(InterProcessMsgFactory::getRemoteIDsSize(3), 36u);
    EXPECT_EQ(InterProcessMsgFactory::getRemoteIDsSizePayload(3), 16u);

    // A value other than null, so the check below proves that createMsg sets the pointer to null
    // for a message without payload.
    unsigned char* payload = reinterpret_cast<unsigned char*>(1);
    unsigned char* message = InterProcessMsgFactory::createMsg(7, 20, &payload);
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(Bytes(message, message + 20), words({1, 0, 7, R, R}));
    InterProcessMsgFactory::releaseBuffer(message);
    // The second argument is the total length: 28 less the header's 20 gives the payload size 8,
    // and the payload pointer lands right behind the header.
    message = InterProcessMsgFactory::createMsg(12, 28, &payload);
    EXPECT_EQ(payload, message + 20);
    EXPECT_EQ(Bytes(message, message + 20), words({1, 8, 12, R, R}));
    InterProcessMsgFactory::releaseBuffer(message);

    unsigned char out[24] = {};
    EXPECT_EQ(InterProcessMsgFactory::createHeader(5, 4, out), out + 20);
    // Null means that there is no payload to write, not that it failed: the header is written all
    // the same, as the next check shows.
    EXPECT_EQ(InterProcessMsgFactory::createHeader(6, 0, out), nullptr);
    EXPECT_EQ(Bytes(out, out + 20), words({1, 0, 6, R, R}));
    // Releasing null has to be accepted; there is nothing to compare, the call just has to return.
    InterProcessMsgFactory::releaseBuffer(nullptr);
}

TEST(InterProcessMessages, HeaderParserNeedsTwentyBytesAndCopiesTheWordsAsTheyAre) {
    InterProcessTypes::MsgHeader header;
    // A marker value: it must survive the failed parse below, which shows that the header is left
    // alone on failure.
    header.msgType = 77;
    // 24 bytes, one word more than a header. The extra word is ignored here, and the reserved
    // words are passed on whatever they hold; checkMessage is the one that compares lengths.
    const Bytes full = words({1, 0, 6, 0x12345678, 0, 0xAAAAAAAA});
    EXPECT_FALSE(InterProcessMsgParser::parseHeader(full.data(), 19, header));
    EXPECT_EQ(header.msgType, 77u);
    EXPECT_FALSE(InterProcessMsgParser::parseHeader(nullptr, 20, header));
    ASSERT_TRUE(InterProcessMsgParser::parseHeader(full.data(), static_cast<uint32_t>(full.size()), header));
    EXPECT_EQ(header.ifVersion, 1u);
    EXPECT_EQ(header.payloadSize, 0u);
    EXPECT_EQ(header.msgType, 6u);
    EXPECT_EQ(header.reserved1, 0x12345678u);
    EXPECT_EQ(header.reserved2, 0u);
}

TEST(InterProcessMessages, MalformedMessagesAreToldApart) {
    struct Case {
        const char* name;
        Bytes bytes;
        InterProcessMsgParser::CHECK expected;
    };
    Bytes shortHeader = words({1, 0, 6, R, R});
    // Leaves 19 bytes, one short of a header, with all other fields valid.
    shortHeader.pop_back();
    Bytes withPayload = words({1, 4, 5, R, R, 1});
    Bytes payloadMissing = words({1, 4, 5, R, R});
    Bytes payloadExtra = words({1, 0, 6, R, R, 9});
    // Each bad row has one fault, so the expected result doesn't depend on the order in which the
    // checks are made. Keep it that way when adding rows.
    const std::vector<Case> table = {
        {"monitor", words({1, 0, 6, R, R}), InterProcessMsgParser::MSG_OK},
        {"sw reply", withPayload, InterProcessMsgParser::MSG_OK},
        {"empty", {}, InterProcessMsgParser::MSG_SHORT_HEADER},
        {"19 bytes", shortHeader, InterProcessMsgParser::MSG_SHORT_HEADER},
        {"interface version 2", words({2, 0, 6, R, R}), InterProcessMsgParser::MSG_BAD_VERSION},
        {"interface version 0", words({0, 0, 6, R, R}), InterProcessMsgParser::MSG_BAD_VERSION},
        {"type 3 (unused)", words({1, 0, 3, R, R}), InterProcessMsgParser::MSG_UNKNOWN_TYPE},
        {"type 14", words({1, 0, 14, R, R}), InterProcessMsgParser::MSG_UNKNOWN_TYPE},
        {"type 0xFFFFFFFF", words({1, 0, R, R, R}), InterProcessMsgParser::MSG_UNKNOWN_TYPE},
        {"payload announced, missing", payloadMissing, InterProcessMsgParser::MSG_LENGTH_MISMATCH},
        {"payload not announced", payloadExtra, InterProcessMsgParser::MSG_LENGTH_MISMATCH},
        {"payload size 0xFFFFFFFF", words({1, R, 6, R, R}), InterProcessMsgParser::MSG_LENGTH_MISMATCH},
        // 20 + 0xFFFFFFEC wraps to 0 in 32 bits.
        {"payload size wrapping to the length", words({1, 0xFFFFFFECu, 6, R, R}),
         InterProcessMsgParser::MSG_LENGTH_MISMATCH},
    };
    for (const Case& row : table) {
        // An exact-size copy, so that a read past the message is caught.
        std::vector<unsigned char> exact(row.bytes.begin(), row.bytes.end());
        InterProcessTypes::MsgHeader header;
        EXPECT_EQ(InterProcessMsgParser::checkMessage(exact.data(), static_cast<uint32_t>(exact.size()), header),
                  row.expected)
            << row.name;
    }
}

TEST(InterProcessMessages, PortListsMustMatchTheirCountExactly) {
    QivTest::LogMark mark;
    const Bytes empty = words({0});
    EXPECT_TRUE(InterProcessMsgParser::parseServiceRemoteIdsPayload(empty.data(), 4).empty());
    EXPECT_FALSE(mark.contains("size doesn't match"));

    // 4 bytes for the count and 2 x 4 for the ports make the 12 passed as length.
    const Bytes two = words({2, 40001, 40002});
    EXPECT_EQ(InterProcessMsgParser::parseServiceRemoteIdsPayload(two.data(), 12),
              (std::vector<uint32_t>{40001, 40002}));

    struct Bad {
        const char* name;
        Bytes payload;
    };
    // An empty result alone doesn't tell a bad list from a valid one with count 0. The log line
    // makes the difference, so it is checked for each row, and its absence for the valid empty
    // list above.
    const std::vector<Bad> bad = {
        {"count 2, 8 bytes", words({2, 40001})},
        {"count 1073741824, 4 bytes (4 x count wraps to 0)", words({1073741824u})},
        {"count 0, 8 bytes", words({0, 1})},
        {"2 bytes", {1, 0}},
        {"nothing", {}},
    };
    for (const Bad& row : bad) {
        // A fresh mark for each row, so a line logged for an earlier row can't satisfy this one.
        QivTest::LogMark each;
        // Sized exactly to the payload, so a memory checker would notice a read past its end. The
        // last row passes a length of 0.
        std::vector<unsigned char> exact(row.payload.begin(), row.payload.end());
        EXPECT_TRUE(InterProcessMsgParser::parseServiceRemoteIdsPayload(exact.data(),
                                                                        static_cast<uint32_t>(exact.size()))
                        .empty())
            << row.name;
        EXPECT_TRUE(each.contains("Error during parsing, size doesn't match!")) << row.name;
    }
}

TEST(InterProcessMessages, AlarmPayloadNeedsEightBytes) {
    uint32_t alarm = 0;
    bool state = false;
    // State 2 is read as raised: what counts is that the word isn't 0.
    const Bytes raised = words({1, 2});
    ASSERT_TRUE(InterProcessMsgParser::parseAlarmNotification(raised.data(), 8, alarm, state));
    EXPECT_EQ(alarm, 1u);
    EXPECT_TRUE(state);

    // Preset to values that the short message doesn't contain, so the checks below show that a
    // refused payload changes neither output.
    alarm = 42;
    state = true;
    // The alarm id is complete and the state is missing; the id must not be handed out by itself.
    const std::vector<unsigned char> four = {1, 0, 0, 0};
    EXPECT_FALSE(InterProcessMsgParser::parseAlarmNotification(four.data(), 4, alarm, state));
    EXPECT_EQ(alarm, 42u);
    EXPECT_TRUE(state);
}

}  // namespace
