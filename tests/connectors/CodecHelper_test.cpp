/*
 * Checks the exact text that the print helpers write to the logs for headers, parameters, element
 * lists, pair replies, events and payloads. A test calls a helper, or lets the message factory
 * decode a frame, then splits what the log gained into levels and messages and compares them in
 * order. This depends on the fixed column layout of the logger's lines and on the trace level that
 * the fixture sets before each test. Payload text is the exception in its destination: it goes to
 * the hardware trace log and must leave the main log untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/CodecHelper.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"
#include "support/ScratchRoot.h"
#include "support/ZorvFrames.h"

using namespace Qiv;
using QivTest::Body;

namespace {

struct Line {
    std::string level;  // without padding
    std::string message;
};

// What the main log (at TRACE) and the hardware trace log gained during the
// test, line by line.
class TraceLog : public ::testing::Test {
protected:
    // Both marks are set when the fixture is built, before SetUp and the test body, so earlier log
    // text is not counted.
    QivTest::LogMark mainLog;
    QivTest::LogWatch hwTrace{QivTest::ScratchRoot::get().mainLog().folder(), "qiv_hw_trace_"};

    // The logger is shared by all tests. Setting the level each time also undoes the change made
    // by the test that turns tracing off.
    void SetUp() override { LoggerQiv::GetInstance()->setLevel(ILoggerLevel::TRACE_LEVEL); }

    static std::vector<Line> lines(const std::string& text) {
        std::istringstream in(text);
        std::vector<Line> out;
        for (std::string text; std::getline(in, text);) {
            // "<time> <LEVEL padded to 13> <file:line padded to 30> <message> (<thread>)"
            const size_t level = text.find(' ', 20) + 1;
            // The message starts 45 characters after the level: 13 and 30 padded columns with one
            // blank after each. A source position longer than 30 characters would shift it.
            const size_t message = level + 13 + 1 + 30 + 1;
            // Searched from the end, because messages contain " (" themselves. In "(1/200) (2/3) "
            // followed by the thread, the last match is the thread, and the trailing blank stays
            // part of the message.
            const size_t thread = text.rfind(" (");
            Line line;
            // When no blank is found, npos + 1 wraps to 0, which marks a line without columns. The
            // test against message keeps the length given to substr from wrapping around.
            if (level == 0 || thread == std::string::npos || thread < message) {
                line.message = text;  // not a line of the logger's own
                out.push_back(line);
                continue;
            }
            line.level = text.substr(level, text.find(' ', level) - level);
            line.message = text.substr(message, thread - message);
            out.push_back(line);
        }
        return out;
    }

    std::vector<Line> read() const { return lines(mainLog.text()); }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const Line& l : read()) out.push_back(l.message);
        return out;
    }
};

// The values are easy to recognise in decimal output: 0x77 prints as receiver 119, 0x1234 as
// sender 4660, and the last one is the sequence number 9.
zorv_header_str header(uint8_t type) { return zorv_header_str{1, type, 0, 0x77, 0x1234, 9}; }

}  // namespace

TEST_F(TraceLog, HeaderOfARecordAndOfAFrame) {
    auto record = std::make_shared<DefaultReplyMessage>();
    zorv_header_str h = header(7);
    record->setHeader(&h);
    CodecHelper::printHeader(record, ILoggerLevel::INFO_LEVEL);
    // An empty record pointer must print nothing. The three lines expected below are one from the
    // record and two from the frame header.
    CodecHelper::printHeader(std::shared_ptr<IReplyMessage>(), ILoggerLevel::INFO_LEVEL);
    CodecHelper::printHeader(h, ILoggerLevel::WARNING_LEVEL);
    const std::vector<Line> lines = read();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "MsgType: 7, Seq: 9Receiver: 119, Sender: 4660");
    EXPECT_EQ(lines[0].level, "INFO_LEVEL");
    EXPECT_EQ(lines[1].message, "MsgType: 7, IF: 1, Seq: 9");
    EXPECT_EQ(lines[2].message, "Receiver: 119, Sender: 4660");
    EXPECT_EQ(lines[2].level, "WARNING_LEVEL");
}

TEST_F(TraceLog, ParameterBulksOfEveryWidth) {
    zorv_parameter_str small[] = {{1, 200}, {2, 3}};
    // 300 does not fit into one byte, so a helper that narrowed the value would print 44.
    zorv_parameter_high_str high[] = {{5, 300}};
    zorv_parameter_vid_str vid[] = {{3, 5, 7}};
    CodecHelper::printParameterBulk(zorv_parameter_bulk_str{header(1), 2, 0, small}, ILoggerLevel::TRACE_LEVEL);
    CodecHelper::printParameterBulkHigh(zorv_parameter_high_bulk_str{header(32), 1, 0, high},
                                        ILoggerLevel::TRACE_LEVEL);
    CodecHelper::printParameterBulk(zorv_parameter_vid_bulk_str{header(62), 1, 0, vid}, ILoggerLevel::TRACE_LEVEL);
    // With a count of 0 the null array must not be read, and the label is still printed. The cast
    // selects the overload, which a bare nullptr would not settle.
    CodecHelper::printParameters(uint8_t{0}, static_cast<zorv_parameter_str*>(nullptr), ILoggerLevel::TRACE_LEVEL);
    const std::vector<std::string> expected = {
        "Qiv Parameter Bulk received:",
        "MsgType: 1, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "Parameters(Id/Value): (1/200) (2/3) ",
        "Qiv Parameter Bulk received:",
        "MsgType: 32, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "Parameters(Id/Value): (5/300) ",
        "Qiv Parameter Bulk received:",
        "MsgType: 62, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "Parameters(Id/Value): (VID: 3/5/7) ",
        "Parameters(Id/Value): ",
    };
    EXPECT_EQ(messages(), expected);
}

TEST_F(TraceLog, DisabledLevelWritesNothing) {
    LoggerQiv::GetInstance()->setLevel(ILoggerLevel::INFO_LEVEL);
    std::vector<char> bulk = QivTest::frame(1, Body{1, 0, 1, 2});
    bool push = false, forward = false;
    ReplyMessageFactory factory;
    // Decoding has to succeed with tracing off; otherwise an empty log would prove nothing about
    // the level check.
    ASSERT_TRUE(factory.create(static_cast<uint32_t>(bulk.size()), bulk.data(), false, push, forward));
    zorv_parameter_event_str event{header(14), 5, 9};
    CodecHelper::printParameterEvent(event, ILoggerLevel::TRACE_LEVEL);
    EXPECT_TRUE(messages().empty());
}

TEST_F(TraceLog, FactoryTracesABulkItDecodes) {
    // The body holds a count of 1, a zero byte, and the pair of id 4 and value 40, which shows up
    // as (4/40).
    std::vector<char> bulk = QivTest::frame(QivTest::FrameSpec{1, 1, 0x77, 0x1234, 0}, Body{1, 0, 4, 40});
    bool push = false, forward = false;
    ReplyMessageFactory factory;
    ASSERT_TRUE(factory.create(static_cast<uint32_t>(bulk.size()), bulk.data(), false, push, forward));
    const std::vector<std::string> expected = {
        "ReplyMessageFactory::create",
        "Msg type received: 1",
        "Qiv Parameter Bulk received:",
        "MsgType: 1, IF: 1, Seq: 0",
        "Receiver: 119, Sender: 4660",
        "Parameters(Id/Value): (4/40) ",
        "MsgType: 1, Seq: 0Receiver: 119, Sender: 4660",
    };
    std::vector<std::string> got = messages();
    // One line more than the fixed ones: the last reports the elapsed time, which differs on each
    // run, so only its beginning is compared.
    ASSERT_EQ(got.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), expected);
    EXPECT_EQ(got.back().rfind("ReplyMessageFactory::create, TIME: ", 0), 0u);
}

TEST_F(TraceLog, ElementListsOfBothVersions) {
    // The printed order is not the order of the fields. In the first element the fourth value, 7,
    // is printed first as the id, the second, 3, appears as HWV, and the final 1 is not printed.
    zorv_connection_element_str v1[] = {
        {1, 3, 0x10, 7, 0, 2, 5, 1}, {1, 4, 0x20, 8, 1, 2, 6, 1}, {1, 5, 0x30, 9, 2, 3, 7, 0}};
    CodecHelper::printConnectionReply(zorv_connection_init_reply_t{header(4), 3, v1}, ILoggerLevel::WARNING_LEVEL);
    const std::vector<Line> lines = read();
    // A title, two header lines, the list label and one line for each of the three elements make
    // seven.
    ASSERT_EQ(lines.size(), 7u);
    for (const Line& l : lines) EXPECT_EQ(l.level, "WARNING_LEVEL");
    EXPECT_EQ(lines[0].message, "Qiv Connection Init Reply received.");
    EXPECT_EQ(lines[1].message, "MsgType: 4, IF: 1, Seq: 9");
    EXPECT_EQ(lines[3].message, "Elements on list: ");
    EXPECT_EQ(lines[4].message, "Id: 7, IF: 1, SLOT: 0, HWT: 16, HWV: 3, MAJ: 2, MIN: 5");
    EXPECT_EQ(lines[6].message, "Id: 9, IF: 1, SLOT: 2, HWT: 48, HWV: 5, MAJ: 3, MIN: 7");

    zorv_connection_element_v2_str v2[] = {{2, 1, 3, 0x10, 0x40, 1, 3, 1, 4, 5, 6, 1}};
    CodecHelper::printConnectionReply_v2(zorv_connection_init_reply_v2_t{header(5), 1, v2},
                                         ILoggerLevel::WARNING_LEVEL);
    CodecHelper::printConnectionElements(0, nullptr, ILoggerLevel::WARNING_LEVEL);
    const std::vector<std::string> all = messages();
    // Skips the seven lines of the first list, which are still in the log.
    const std::vector<std::string> tail(all.begin() + 7, all.end());
    const std::vector<std::string> expected = {
        "Qiv Connection Init Reply received.",
        "MsgType: 5, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "Elements on list: ",
        "Id: 64, IF: 2, VENDOR_ID: 1, SLOT: 1, HWT: 16, HWV: 3, MAJ: 4, MIN: 5, SW_ACTIVE: 1, PAIRED: 1",
        "Elements on list: ",
    };
    EXPECT_EQ(tail, expected);
}

TEST_F(TraceLog, PairReplyAndParameterEvent) {
    // The flag prints as 1 or 0, and 513 shows that the cause is not cut to one byte, which would
    // leave 1.
    CodecHelper::printPairReply(zorv_pair_reply_t{header(7), true, 513}, ILoggerLevel::INFO_LEVEL);
    CodecHelper::printPairReply(zorv_pair_reply_t{header(7), false, 0}, ILoggerLevel::INFO_LEVEL);
    CodecHelper::printParameterEvent(zorv_parameter_event_str{header(14), 5, 900}, ILoggerLevel::TRACE_LEVEL);
    const std::vector<std::string> expected = {
        "PAIR reply received with status/cause: 1/513",
        "MsgType: 7, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "PAIR reply received with status/cause: 0/0",
        "MsgType: 7, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "Qiv parameter event: ",
        "MsgType: 14, IF: 1, Seq: 9",
        "Receiver: 119, Sender: 4660",
        "param_id: 5, param_event:900",
    };
    EXPECT_EQ(messages(), expected);
}

TEST_F(TraceLog, PayloadGoesToTheHardwareTraceLog) {
    struct Case {
        std::vector<uint8_t> payload;
        std::string level;
        std::string message;
    };
    const std::string corrupted = "FEEDBACK ERROR - UNIT RETURNS corrupted message.";
    // The text ends at the first zero byte and the rest is ignored, so "ok", 0, "xy" gives "ok". A
    // payload without a zero byte, including an empty one, is reported as corrupted. Control
    // characters are written as visible escapes.
    const Case cases[] = {
        {{'o', 'k', 0, 'x', 'y'}, "INFO_LEVEL", "FEEDBACK: ok"},
        {{0}, "INFO_LEVEL", "FEEDBACK: "},
        {{'a', 'b', 'c'}, "ERROR_LEVEL", corrupted},
        {{}, "ERROR_LEVEL", corrupted},
        // A unit's text cannot start a log line of its own.
        {{'o', 'k', '\r', '\n', '0', '1', ' ', 'E', 'R', 'R', 'O', 'R', '\t', 0}, "INFO_LEVEL",
         "FEEDBACK: ok\\r\\n01 ERROR\\t"},
    };
    for (const Case& c : cases) {
        // The payload structure takes a pointer to writable bytes, so the constant case is copied
        // first. The copy must live until the print call returns.
        std::vector<uint8_t> bytes = c.payload;
        zorv_custom_payload_str payload{header(11), static_cast<uint8_t>(bytes.size()),
                                        bytes.empty() ? nullptr : bytes.data()};
        CodecHelper::printPayload(payload);
    }
    const std::vector<Line> trace = lines(hwTrace.text());
    // One line per payload: an unescaped line break in the last case would add another and fail
    // here, before the indexed comparison.
    ASSERT_EQ(trace.size(), std::size(cases));
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].level, cases[i].level);
        EXPECT_EQ(trace[i].message, cases[i].message);
    }
    EXPECT_TRUE(messages().empty()) << "nothing reaches the main log";
}
