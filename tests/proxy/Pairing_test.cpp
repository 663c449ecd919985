/*
 * Exercises how pairing a client with a unit's element changes the proxy's state. A pair call
 * sends a frame, a fake unit answers it under the same sequence number, and the answer decides the
 * returned result, the paired flag and priority of the element's channel, and the pair list that
 * maps a client to one element and its channels. The tests check flags and list separately, since
 * some updates touch only one of them. Where a test reads the sent frames itself, it stops the
 * fake unit first. The last tests cover channel names and statuses that the unit reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeConnection.h"
#include "support/ScratchRoot.h"

namespace {

using namespace QivTest;
using Clock = std::chrono::steady_clock;
using Qiv::ConnectionEntry;
using Qiv::ConnectionPoint;
using Qiv::IConnectionPoint;
using PairList = std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>>;

// Root 100 with the 16-channel element 5 and the single-channel element 7.
ConnectionPoint unitTree(bool withSeven = true) {
    // A new tree has no pairings in it, so pairings seen after such a tree is handed to
    // updateConnectionInfo must have been carried over by the proxy.
    ConnectionPoint point(ConnectionEntry(1, 100, 21, 1, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    ConnectionEntry multi(1, 5, 11, 1, 2, 1, IConnectionPoint::POINT_CHILD);
    multi.setVirtualChannelsNo(16);
    point.addChild(multi);
    if (withSeven) point.addChild(ConnectionEntry(1, 7, 3, 1, 2, 2, IConnectionPoint::POINT_CHILD));
    return point;
}

class PairingTest : public ::testing::Test {
protected:
    // The member initialisers have already created the proxy when this body runs. The second
    // timeout is the one a pair call waits for, as the timeout test shows by lowering it to 150.
    PairingTest() {
        proxy->setRoot(unitTree());
        proxy->setTimeouts(1000, 3000);
        proxy->open();
    }

    // The unit answers pair requests with answer(seq); null: no answer.
    void unitAnswers(std::function<std::shared_ptr<Qiv::IReplyMessage>(uint8_t seq)> answer) {
        // The answer function is captured by value because the unit goes on using it after this
        // method has returned. Passing on h.seq matters: the waiting pair call is found by its
        // sequence number, so an answer with another number would not wake it.
        unit = std::make_unique<FakeUnit>(*proxy, [answer](const Qiv::ConnectionDataBean& bean) {
            const auto h = headerOf(bean);
            return h.msg_type == ZORV_MSG_PAIR ? answer(h.seq) : nullptr;
        });
    }

    // Returns a copy, so a test has to call this again to see later changes. An unknown id gives a
    // default entry instead of a null pointer to dereference.
    ConnectionEntry element(uint32_t id) {
        auto found = proxy->getElement(id);
        return found ? *found : ConnectionEntry();
    }

    // The main log goes to the scratch root only if that exists before anything logs.
    const bool logsReady = (QivTest::ScratchRoot::get(), true);
    // Members are initialised in the order they are declared, so this must stay below logsReady.
    // The unit works on a reference to the proxy and is declared last, which means it is destroyed
    // first.
    std::shared_ptr<TestProxy> proxy = std::make_shared<TestProxy>();
    std::unique_ptr<FakeUnit> unit;
};

TEST_F(PairingTest, AnswerOfTheUnitDecidesResultAndPriority) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Qiv::IReplyMessage>(uint8_t)> answer;
        uint16_t result;
        bool paired;
        int priority;
    };
    // A priority from the unit takes effect only with an acceptance: the first row answers 60 and
    // ends at 60, the third also answers 60 but stays at 40. The version 1 reply takes no
    // priority, so its acceptance ends at 40 too. On refusal the unit's status, 3 or 9, becomes
    // the result of pair.
    const Case cases[] = {
        {"interface version 2 accepts", [](uint8_t s) { return pairReplyV2(s, true, 0, 60); }, 0, true, 60},
        {"interface version 1 accepts", [](uint8_t s) { return pairReplyV1(s, true, 0); }, 0, true, 40},
        {"interface version 2 refuses", [](uint8_t s) { return pairReplyV2(s, false, 3, 60); }, 3, false, 40},
        {"interface version 1 refuses", [](uint8_t s) { return pairReplyV1(s, false, 9); }, 9, false, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy = std::make_shared<TestProxy>();
        proxy->setRoot(unitTree());
        proxy->setTimeouts(1000, 3000);
        proxy->open();
        unitAnswers(c.answer);
        EXPECT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, true, false, 3, 0), c.result);
        unit->stop();
        EXPECT_EQ(element(5).getPaired(3), c.paired);
        EXPECT_EQ(element(5).getPairPriority(3), c.priority);
        EXPECT_EQ(proxy->pairList().count(1000), c.paired ? 1u : 0u);
        // The pair call must have taken its own waiter out of the sequence registry, whether it
        // was accepted or refused.
        EXPECT_EQ(proxy->seqListenerCount(), 0u);

        const auto frames = unit->frames();
        ASSERT_EQ(frames.size(), 1u);
        const auto h = headerOf(frames[0]);
        EXPECT_EQ(h.sender, 1000u);
        EXPECT_EQ(h.receiver, 5u);
        // The next round replaces the proxy, so the unit that refers to the old one has to go
        // first.
        unit.reset();
    }
}

TEST_F(PairingTest, RefusalDropsEveryChannelTheClientHeld) {
    // Atomic because the unit reads it while answering on another thread, during the time pair
    // blocks in this one.
    std::atomic<bool> accept{true};
    unitAnswers([&accept](uint8_t s) { return pairReplyV2(s, accept, accept ? 0 : 3, 50); });
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 1, 0), 0);
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 2, 0), 0);
    EXPECT_EQ(proxy->pairList(), (PairList{{1000, {5, {1, 2}}}}));
    accept = false;
    // The 3 returned is the status from the refusal, not the channel number. Asking for channel 3
    // in vain also costs the client channels 1 and 2, which had been granted before.
    EXPECT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 3, 0), 3);
    EXPECT_TRUE(proxy->pairList().empty());
    for (uint8_t vid : {1, 2, 3}) EXPECT_FALSE(element(5).getPaired(vid)) << int(vid);
}

// The 5 comes from the proxy itself, as the unit sends nothing. Only a lower bound on the time is
// checked, since a busy machine may take longer. The waiter must be gone after a timeout just as
// after an answer.
TEST_F(PairingTest, UnansweredPairTimesOutWithResultFive) {
    proxy->setTimeouts(1000, 150);
    unitAnswers([](uint8_t) { return nullptr; });
    const auto start = Clock::now();
    EXPECT_EQ(proxy->pair(1000, 7, ZORV_PRIORITY_DEFAULT, false, false, ZORV_VID_NONE, 0), 5);
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_TRUE(proxy->pairList().empty());
    EXPECT_EQ(proxy->seqListenerCount(), 0u);
    EXPECT_FALSE(element(7).getPaired(ZORV_VID_NONE));
}

// These calls fill the list directly, without any frame. A client stays with the element it was
// first listed for: 1000 holds element 5, so adding element 7 leaves its entry as it was. With
// ZORV_VID_ALL the question is about the element as a whole, so channels 1 and 2 are enough for a
// yes.
TEST_F(PairingTest, PairListKeepsOneRemotePerClientWithoutDuplicateChannels) {
    proxy->addToPairList(1000, 5, 1);
    proxy->addToPairList(1000, 5, 2);
    proxy->addToPairList(1000, 5, 1);  // warned, unchanged
    proxy->addToPairList(1000, 7, 250);  // another element: refused
    proxy->addToPairList(1001, 7, 250);
    EXPECT_EQ(proxy->pairList(), (PairList{{1000, {5, {1, 2}}}, {1001, {7, {250}}}}));
    EXPECT_TRUE(proxy->isPaired(5, ZORV_VID_ALL));
    EXPECT_TRUE(proxy->isPaired(5, 2));
    EXPECT_FALSE(proxy->isPaired(5, 3));
    EXPECT_FALSE(proxy->isPaired(6, ZORV_VID_ALL));
}

TEST_F(PairingTest, ClosingConnectionAnswersNotPairedAndDropsTheEntries) {
    proxy->addToPairList(1000, 5, 1);
    proxy->addToPairList(1001, 7, 250);
    proxy->close();
    // This query has to come before the list is compared. After the close it drops the entry of
    // the element asked about, while the entry for element 7, which was not asked about, is still
    // listed.
    EXPECT_FALSE(proxy->isPaired(5, 1));
    EXPECT_EQ(proxy->pairList(), (PairList{{1001, {7, {250}}}}));
}

TEST_F(PairingTest, UnpairSendsOneFramePerChannelAndForgetsTheClient) {
    unitAnswers([](uint8_t s) { return pairReplyV2(s, true, 0, 40); });
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 1, 0), 0);
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 2, 0), 0);
    // From here on the test collects the frames with drain, so the unit must no longer take them.
    // It also leaves the queue to the unpair frames alone.
    unit->stop();
    ASSERT_TRUE(element(5).getPaired(1));

    // A rejected unpair must do more than return false: the empty drain below shows that no frame
    // went out for it.
    EXPECT_FALSE(proxy->unpair(1000, 7));  // wrong element
    EXPECT_FALSE(proxy->unpair(1002, 5));  // not paired at all
    EXPECT_TRUE(proxy->drain().empty());

    proxy->unpair(1000);  // a client going away changes nothing here
    EXPECT_EQ(proxy->pairList().size(), 1u);
    EXPECT_TRUE(proxy->drain().empty());

    EXPECT_TRUE(proxy->unpair(1000, 5));
    const auto frames = proxy->drain();
    ASSERT_EQ(frames.size(), 2u);
    // The frames follow the order of the channels in the pair list: frame 0 carries channel 1 and
    // frame 1 carries channel 2, hence i + 1. The channel is the first byte after the header, and
    // the size is asserted before that byte is read.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto h = headerOf(frames[i]);
        EXPECT_EQ(h.msg_type, ZORV_MSG_UNPAIR);
        EXPECT_EQ(h.sender, 1000u);
        EXPECT_EQ(h.receiver, 5u);
        ASSERT_GT(frames[i].size, ZORV_HEADER_SIZE);
        EXPECT_EQ(static_cast<uint8_t>(frames[i].data.get()[ZORV_HEADER_SIZE]), i + 1) << "vid";
    }
    EXPECT_TRUE(proxy->pairList().empty());
    EXPECT_FALSE(element(5).getPaired(1));
    EXPECT_FALSE(element(5).getPaired(2));
}

// Removing the client has to clear the flags of both channels, 4 and 6, and not just its list
// entry; a second removal finds nothing and does no harm.
TEST_F(PairingTest, PairEndUnmarksEveryChannelOfTheClient) {
    unitAnswers([](uint8_t s) { return pairReplyV1(s, true, 0); });
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 4, 0), 0);
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 6, 0), 0);
    unit->stop();
    proxy->removeFromPairList(1000);
    proxy->removeFromPairList(1000);  // already gone: nothing
    EXPECT_TRUE(proxy->pairList().empty());
    EXPECT_FALSE(element(5).getPaired(4));
    EXPECT_FALSE(element(5).getPaired(6));
}

TEST_F(PairingTest, ElementListUpdatesKeepPairingsAndDropVanishedElements) {
    // This proxy had no root set beforehand, so its connection id, both as a number and as text,
    // can only come from the list it is given.
    auto fresh = std::make_shared<TestProxy>();
    fresh->open();
    fresh->updateConnectionInfo(unitTree());
    EXPECT_EQ(fresh->connectionId(), 100u);
    EXPECT_EQ(fresh->getConnectionId(), "100");

    unitAnswers([](uint8_t s) { return pairReplyV2(s, true, 0, 60); });
    ASSERT_EQ(proxy->pair(1000, 5, ZORV_PRIORITY_DEFAULT, false, false, 1, 0), 0);
    unit->stop();
    proxy->addToPairList(1001, 7, ZORV_VID_NONE);

    // The new list itself says nothing about pairings. Channel 1 of element 5 keeps its flag and
    // its priority of 60, and client 1001 loses its entry because element 7 is no longer there.
    proxy->updateConnectionInfo(unitTree(false));  // element 7 left
    EXPECT_EQ(proxy->pairList(), (PairList{{1000, {5, {1}}}}));
    EXPECT_EQ(proxy->getElement(7), nullptr);
    EXPECT_TRUE(element(5).getPaired(1)) << "kept across the new list";
    EXPECT_EQ(element(5).getPairPriority(1), 60);
    EXPECT_FALSE(element(5).getPaired(2));
}

TEST_F(PairingTest, ConnectionInfoExtensionSetsChannelFlagsOnly) {
    proxy->addToPairList(1000, 5, 9);
    // The channel entries are matched by position: entries 0 and 2 are marked and entry 1 stays
    // zero, so channels 0 and 2 become paired. The client's listed channel 9 is left as it is,
    // which shows that this update does not rebuild the pair list.
    auto* body = new zorv_connection_info_ext_notif_t{};
    body->element_id = 5;
    body->count = 3;
    body->channels = new zorv_channel_info_ext_str[3]{};
    body->channels[0].paired = 1;
    body->channels[2].paired = 1;
    auto info = std::make_shared<Qiv::ConnectionInfoExt>(body);
    proxy->updateConnectionInfoExt(info);
    EXPECT_TRUE(element(5).getPaired(0));
    EXPECT_FALSE(element(5).getPaired(1));
    EXPECT_TRUE(element(5).getPaired(2));
    EXPECT_EQ(proxy->pairList(), (PairList{{1000, {5, {9}}}}));
}

// One channel-description entry; an empty name stands for none.
zorv_channel_description_str describe(uint8_t vid, const std::string& name, bool cext) {
    zorv_channel_description_str entry{};
    entry.vid = vid;
    entry.name_length = static_cast<uint8_t>(name.size());
    if (!name.empty()) {
        // The text is stored without a terminating zero, so name_length alone tells where it ends.
        // Being eight bits wide, it limits a name to 255 bytes.
        entry.name = new uint8_t[name.size()];
        std::memcpy(entry.name, name.data(), name.size());
    }
    entry.cext_status = cext ? 1 : 0;
    return entry;
}

std::shared_ptr<Qiv::ChannelDescriptionExt> description(uint32_t element,
                                                        std::vector<zorv_channel_description_str> entries) {
    auto* body = new zorv_channel_description_ext_notif_t{};
    body->element_id = element;
    body->channels_no = static_cast<uint8_t>(entries.size());
    body->channels = new zorv_channel_description_str[entries.size()];
    // This copies the name pointers and not the text behind them, so an entry from describe should
    // go into one description only; otherwise two messages would share a buffer.
    std::copy(entries.begin(), entries.end(), body->channels);
    return std::make_shared<Qiv::ChannelDescriptionExt>(body);
}

// The buffer takes 63 characters and a terminating zero, so a longer name comes back cut.
std::string nameOf(ConnectionEntry entry, uint8_t channel) {
    char buffer[64] = {};
    return entry.getChannelName(channel, buffer, sizeof(buffer)) ? buffer : "<none>";
}

TEST_F(PairingTest, ChannelDescriptionSetsNamesAndStatusesAndSkipsUnnamedEntries) {
    // Gives channel 1 a name and a set status first. The next message has an unnamed entry for it
    // with the status cleared, and both old values must survive: an entry without a name is
    // skipped whole, not just its name.
    proxy->updateChannelInfoExt(description(5, {describe(1, "Old", true)}));
    proxy->updateChannelInfoExt(
        description(5, {describe(0, "Kick", false), describe(1, "", false), describe(2, "Snare", true)}));
    proxy->updateChannelInfoExt(description(42, {describe(0, "Nobody", false)}));  // no such element

    ConnectionEntry five = element(5);
    EXPECT_EQ(nameOf(five, 0), "Kick");
    EXPECT_FALSE(five.getChannelCExtStatus(0));
    EXPECT_EQ(nameOf(five, 1), "Old");
    EXPECT_TRUE(five.getChannelCExtStatus(1));
    EXPECT_EQ(nameOf(five, 2), "Snare");
    EXPECT_TRUE(five.getChannelCExtStatus(2));
    EXPECT_EQ(nameOf(element(7), 0), "<none>");
}

TEST_F(PairingTest, ChannelNameFromTheUnitLogsAsOneLine) {
    const QivTest::LogMark mark;
    // The name contains a line break followed by text shaped like a log entry. Written out as it
    // is, it would show up in the log as an entry of its own.
    const std::string forged = "Kick\n16/12/2026 12:00:45.374755 ERROR_LEVEL   ConnectionProxy.cpp:1 forged (1)";
    proxy->updateChannelInfoExt(description(5, {describe(0, forged, false)}));

    EXPECT_EQ(nameOf(element(5), 0), forged.substr(0, 63)) << "the name itself is kept as the unit sent it";
    const std::string log = mark.text();
    std::vector<std::string> lines;
    // Splits at line breaks and also takes a last line that has none. A final line break does not
    // add an empty line, so the count below is the number of real entries.
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
        end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 2u) << log;  // the notice and the name
    // The line break must appear as a backslash and the letter n, with the rest of the name on the
    // same line.
    EXPECT_NE(lines[1].find("name: Kick\\n16/12/2026"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" forged (1) ("), std::string::npos) << lines[1];
    // The first and last match being the same means the word occurs once, as part of the name; the
    // entry's own level is INFO_LEVEL.
    EXPECT_EQ(lines[1].find("ERROR_LEVEL"), lines[1].rfind("ERROR_LEVEL")) << lines[1];
    EXPECT_NE(lines[1].find("INFO_LEVEL"), std::string::npos) << lines[1];
}

}  // namespace
