/*
 * Pins down the bytes and message counts that QivCExtExecutor builds to blank a control surface,
 * greet it and label its strips, for both protocols. ClearSetsTest holds one TestDevice per
 * protocol; its tests pass them to the builder functions and compare the returned lists as hex
 * text. NameSource supplies the channel names and records what it was asked. The last test needs
 * no device: it checks the protocol-name lookup and the button-to-LED mapping in CExtHelper.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MidiTestSupport.h"
#include "midi/CExtHelper.h"
#include "midi/QivCExtExecutor.h"

namespace {

using Qiv::ICExt;
using Qiv::IHUI;
using Qiv::MidiMessage;
using Qiv::MidiMessageList;
using Qiv::QivCExtExecutor;
using QivTest::hex;

// Strip names by global index, as the unit-to-strip context gives them.
struct NameSource {
    // NameSource has no base class: sendChannelInfo() relies on the names and signatures of these
    // two methods, so they must change together.
    bool getFaderSpecialMode() const { return specialMode; }
    std::string getChannelName(uint32_t index, uint8_t maxLength) {
        asked.emplace_back(index, maxLength);
        const auto found = names.find(index);
        return found == names.end() ? std::string() : found->second;
    }

    bool specialMode{false};
    std::map<uint32_t, std::string> names;
    // Grows on each lookup, found or not, so a test can check the indices, their order and the
    // length limit.
    std::vector<std::pair<uint32_t, uint8_t>> asked;
};

class ClearSetsTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::ScratchRoot::get(); }

    QivTest::TestDevice hui{ICExt::PROTO_HUI};
    QivTest::TestDevice mc{ICExt::PROTO_MACKIE_CONTROL};
};

TEST_F(ClearSetsTest, SizesPerProtocol) {
    struct Case {
        const char* name;
        MidiMessageList (*build)(Qiv::IQivHUIDevice*);
        std::size_t hui;
        std::size_t mc;
    };
    // The per-strip sets are eight strips times their messages: channel info is a name and a meter
    // on HUI (8 x 2 = 16), two display rows and a meter on Mackie Control (8 x 3 = 24). The HUI
    // button section covers zones 08 to 1C with eight ports each and two messages per LED: 21 x 8
    // x 2 = 336.
    const std::vector<Case> cases = {
        {"channel info", &QivCExtExecutor::clearChannelInfo, 16, 24},
        {"fader region", &QivCExtExecutor::clearFaderRegion, 72, 40},
        {"fader state", &QivCExtExecutor::clearFaderState, 16, 8},
        {"V-pot state", &QivCExtExecutor::clearVPOTState, 8, 8},
        {"button section", &QivCExtExecutor::clearButtonSection, 336, 1},
    };
    std::size_t takeDown = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.build(&hui).size(), c.hui) << c.name;
        EXPECT_EQ(c.build(&mc).size(), c.mc) << c.name;
        EXPECT_TRUE(c.build(nullptr).empty()) << c.name;
        takeDown += c.build(&hui).size();
    }
    EXPECT_EQ(takeDown, 448u) << "a full take-down of a HUI controller";

    EXPECT_EQ(hex(QivCExtExecutor::initDeviceConnection(&mc)), "F0 00 00 66 14 00 F7");
    EXPECT_TRUE(QivCExtExecutor::initDeviceConnection(&hui).empty());
    EXPECT_TRUE(QivCExtExecutor::initDeviceConnection(nullptr).empty());
}

TEST_F(ClearSetsTest, ChannelInfoBlanksNamesWithZerosAndDropsMeters) {
    const MidiMessageList huiSet = QivCExtExecutor::clearChannelInfo(&hui);
    ASSERT_EQ(huiSet.size(), 16u);
    for (unsigned s = 0; s < 8; ++s) {
        EXPECT_EQ(huiSet[2 * s], hex("F0 00 00 66 05 00 10 0" + std::to_string(s) + " 00 00 00 00 F7"));
        EXPECT_EQ(huiSet[2 * s + 1], (MidiMessage{0xA0, static_cast<unsigned char>(s), 0x00}));
    }

    // A strip whose last meter was an overload gets the overload cleared first.
    MidiMessageList ignored;
    // The factory remembers the overload of strip 2; the message it writes to ignored is not
    // needed. That memory makes the next clear set one message longer, 25 instead of 24.
    mc.getMessageFactory()->createVUState(2, 46, ignored);
    const MidiMessageList mcSet = QivCExtExecutor::clearChannelInfo(&mc);
    ASSERT_EQ(mcSet.size(), 25u);
    EXPECT_EQ(hex(mcSet[0]), "F0 00 00 66 14 12 00 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(hex(mcSet[1]), "F0 00 00 66 14 12 38 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(hex(mcSet[2]), "D0 00");
    // Strip 2 starts at index 6, after two strips of three messages. Its rows begin at display
    // positions 2 x 7 = 14 (0E) and 56 + 14 = 70 (46). In the D0 messages the high nibble is the
    // strip: 2F clears the overload, then 20 sets the level to zero.
    EXPECT_EQ(hex(mcSet[6]), "F0 00 00 66 14 12 0E 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(hex(mcSet[7]), "F0 00 00 66 14 12 46 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(hex(mcSet[8]), "D0 2F");
    EXPECT_EQ(hex(mcSet[9]), "D0 20");
    EXPECT_EQ(hex(mcSet[23]), "F0 00 00 66 14 12 69 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(QivCExtExecutor::clearChannelInfo(&mc).size(), 24u) << "the flag is cleared";
}

TEST_F(ClearSetsTest, FaderRegionListsEachStripOnceInOrder) {
    const MidiMessageList huiSet = QivCExtExecutor::clearFaderRegion(&hui);
    ASSERT_EQ(huiSet.size(), 72u);
    // Nine messages per HUI strip: four zone and port pairs that switch an LED off, then the ring.
    // An LED that is on would have 40 added to its port byte.
    MidiMessageList first(huiSet.begin(), huiSet.begin() + 9);
    EXPECT_EQ(hex(first), "B0 0C 00 | B0 2C 02 | B0 0C 00 | B0 2C 03 | B0 0C 00 | B0 2C 01 | B0 0C 00 | B0 2C 07 | "
                          "B0 10 20");
    MidiMessageList last(huiSet.end() - 9, huiSet.end());
    EXPECT_EQ(hex(last), "B0 0C 07 | B0 2C 02 | B0 0C 07 | B0 2C 03 | B0 0C 07 | B0 2C 01 | B0 0C 07 | B0 2C 07 | "
                         "B0 17 20");

    const MidiMessageList mcSet = QivCExtExecutor::clearFaderRegion(&mc);
    ASSERT_EQ(mcSet.size(), 40u);
    // Five messages per Mackie strip: four notes with velocity 00, each a base note plus the
    // strip, then ring controller 30 plus the strip.
    MidiMessageList mcFirst(mcSet.begin(), mcSet.begin() + 10);
    EXPECT_EQ(hex(mcFirst), "90 10 00 | 90 08 00 | 90 18 00 | 90 00 00 | B0 30 20 | "
                            "90 11 00 | 90 09 00 | 90 19 00 | 90 01 00 | B0 31 20");
}

TEST_F(ClearSetsTest, FadersRingsAndButtons) {
    const MidiMessageList huiFaders = QivCExtExecutor::clearFaderState(&hui);
    EXPECT_EQ(hex(MidiMessageList(huiFaders.begin(), huiFaders.begin() + 4)), "B0 00 00 | B0 20 00 | B0 01 00 | B0 21 00");
    EXPECT_EQ(hex(QivCExtExecutor::clearFaderState(&mc)),
              "E0 00 00 | E1 00 00 | E2 00 00 | E3 00 00 | E4 00 00 | E5 00 00 | E6 00 00 | E7 00 00");
    EXPECT_EQ(hex(QivCExtExecutor::clearVPOTState(&hui)),
              "B0 10 20 | B0 11 20 | B0 12 20 | B0 13 20 | B0 14 20 | B0 15 20 | B0 16 20 | B0 17 20");
    EXPECT_EQ(hex(QivCExtExecutor::clearVPOTState(&mc)),
              "B0 30 20 | B0 31 20 | B0 32 20 | B0 33 20 | B0 34 20 | B0 35 20 | B0 36 20 | B0 37 20");

    const MidiMessageList buttons = QivCExtExecutor::clearButtonSection(&hui);
    ASSERT_EQ(buttons.size(), 336u);
    // Zone 08 port 0 opens the set and zone 1C port 7 closes it; the strip zones 00 to 07 belong
    // to clearFaderRegion().
    EXPECT_EQ(hex(MidiMessageList(buttons.begin(), buttons.begin() + 2)), "B0 0C 08 | B0 2C 00");
    EXPECT_EQ(hex(MidiMessageList(buttons.end() - 2, buttons.end())), "B0 0C 1C | B0 2C 07");
    EXPECT_EQ(hex(QivCExtExecutor::clearButtonSection(&mc)), "F0 00 00 66 14 62 F7");
}

TEST_F(ClearSetsTest, StripNamesOfTheShownBank) {
    NameSource context;
    mc.stripOffset = 8;
    context.names = {{18, "ABCDEF"}, {19, "Vocals"}, {20, "GTR"}};
    MidiMessageList names = QivCExtExecutor::sendChannelInfo(&mc, context, 10);
    // Each strip gives its name and then a 20 message for the meter mode, so the name of strip n
    // sits at index 2n.
    ASSERT_EQ(names.size(), 16u);
    ASSERT_EQ(context.asked.size(), 8u);
    // Global index = bank start 10 + strip offset 8 + strip, which gives 18 for strip 0 and 25 for
    // strip 7.
    EXPECT_EQ(context.asked.front(), (std::pair<uint32_t, uint8_t>{18, 6}));
    EXPECT_EQ(context.asked.back(), (std::pair<uint32_t, uint8_t>{25, 6}));
    EXPECT_EQ(hex(names[0]), "F0 00 00 66 14 12 00 41 42 43 44 45 46 00 F7");
    EXPECT_EQ(hex(names[1]), "F0 00 00 66 14 20 00 05 F7");
    EXPECT_EQ(hex(names[4]), "F0 00 00 66 14 12 0E 47 54 52 00 00 00 00 F7");
    EXPECT_EQ(hex(names[6]), "F0 00 00 66 14 12 15 00 00 00 00 00 00 00 F7");
    EXPECT_EQ(hex(names[15]), "F0 00 00 66 14 20 07 05 F7");

    // Trim mode marks every named strip with a leading T.
    context.specialMode = true;
    // The T takes one of the six places, so ABCDEF becomes TABCDE. Strip 3 has no name and stays
    // blank, without a T.
    names = QivCExtExecutor::sendChannelInfo(&mc, context, 10);
    EXPECT_EQ(hex(names[0]), "F0 00 00 66 14 12 00 54 41 42 43 44 45 00 F7");
    EXPECT_EQ(hex(names[6]), "F0 00 00 66 14 12 15 00 00 00 00 00 00 00 F7");

    NameSource huiContext;
    huiContext.specialMode = true;
    huiContext.names = {{0, "AB"}, {1, "ABCDEF"}};
    // HUI names have four characters: ABCDEF with its T is cut to TABC, and a shorter text is
    // filled up with spaces (20), where Mackie Control fills with 00.
    names = QivCExtExecutor::sendChannelInfo(&hui, huiContext, 0);
    ASSERT_EQ(names.size(), 8u) << "HUI has no meter mode";
    EXPECT_EQ(huiContext.asked.front().second, 4);
    EXPECT_EQ(hex(names[0]), "F0 00 00 66 05 00 10 00 54 41 42 20 F7");
    EXPECT_EQ(hex(names[1]), "F0 00 00 66 05 00 10 01 54 41 42 43 F7");
    EXPECT_EQ(hex(names[2]), "F0 00 00 66 05 00 10 02 20 20 20 20 F7");

    EXPECT_TRUE(QivCExtExecutor::sendChannelInfo(nullptr, huiContext, 0).empty());
}

TEST(CExtHelperTest, ProtocolNamesAndButtonLEDs) {
    using Qiv::CExtHelper;
    EXPECT_EQ(CExtHelper::getProtoFromString("HUI"), ICExt::PROTO_HUI);
    EXPECT_EQ(CExtHelper::getProtoFromString("Mackie Control"), ICExt::PROTO_MACKIE_CONTROL);
    for (const char* other : {"hui", "HUI ", "Mackie control", "", "MC"}) {
        EXPECT_EQ(CExtHelper::getProtoFromString(other), ICExt::PROTO_INVALID) << other;
    }

    // Buttons are kept as int and cast back at the call, and the number identifies a failing row.
    // Types without a mapped LED, the LED types themselves among them, give UNKNOWN_OPERATION.
    const std::vector<std::pair<int, IHUI::HUI_MSG_TYPE>> leds = {
        {IHUI::CHANNEL_PREV, IHUI::CHANNEL_PREV_LED}, {IHUI::CHANNEL_NEXT, IHUI::CHANNEL_NEXT_LED},
        {IHUI::BANK_PREV, IHUI::BANK_PREV_LED},       {IHUI::BANK_NEXT, IHUI::BANK_NEXT_LED},
        {IHUI::BUTTON_1, IHUI::BUTTON_LED_1},         {IHUI::BUTTON_8, IHUI::BUTTON_LED_8},
        {IHUI::SOLO_BUTTON, IHUI::UNKNOWN_OPERATION}, {IHUI::SELECT_LED, IHUI::UNKNOWN_OPERATION},
        {IHUI::FADER_MOVE, IHUI::UNKNOWN_OPERATION},  {IHUI::BUTTON_LED_1, IHUI::UNKNOWN_OPERATION},
        {IHUI::UNKNOWN_OPERATION, IHUI::UNKNOWN_OPERATION},
    };
    for (const auto& [button, led] : leds) {
        EXPECT_EQ(CExtHelper::getLEDFromButton(static_cast<IHUI::HUI_MSG_TYPE>(button)), led) << button;
    }
}

}  // namespace
