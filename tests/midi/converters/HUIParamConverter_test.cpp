/*
 * Checks, through tables of worked values, how the two unit converters translate unit parameters
 * into surface messages and back. The tests get a converter from the factory, usually by way of
 * the fixture's helper, which also sets the fader mode; that mode decides which parameter the
 * fader stands for and which scale it uses. Converters report through a bool and reference
 * arguments, so the tests fill those arguments with marker values first and can then tell a
 * written result from one left alone. The table tests build a new converter for each row, so no
 * mode carries over from one row to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "midi/converters/HUIParamConverterFactory.h"
#include "midi/converters/HUIParamConverterRMirrBox.h"
#include "midi/converters/HUIParamConverterRUlvex.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::HUIParamConverterFactory;
using Qiv::IHUI;
using Qiv::IHUIParamConverter;

// The two hardware types that the factory is expected to know; the tables use them to pick the
// converter.
constexpr uint16_t AUTOMATION_LEVEL = 11;
constexpr uint16_t SUMMING = 20;
// Marker for an output that was not written. It is 48879, well above the largest surface value
// expected here (16300), so a real result cannot be mistaken for it.
constexpr uint16_t UNTOUCHED = 0xBEEF;

class ConverterTest : public ::testing::Test {
protected:
    // Runs before each test body, so the scratch root is obtained before a test creates its first
    // converter.
    void SetUp() override { QivTest::ScratchRoot::get(); }

    // The mode is set after creation because the factory takes only the type and the select flag.
    // An unknown type yields a null pointer, which is passed on unchanged, so callers that
    // dereference the result must pass one of the two known types.
    static std::shared_ptr<IHUIParamConverter> make(uint16_t hwType, bool special, bool selectToUnit = false) {
        auto converter = HUIParamConverterFactory::create(hwType, selectToUnit);
        if (converter) converter->setFaderSpecialMode(special);
        return converter;
    }
};

TEST_F(ConverterTest, FactoryKnowsTwoUnitModels) {
    EXPECT_NE(dynamic_cast<Qiv::HUIParamConverterRUlvex*>(make(AUTOMATION_LEVEL, false).get()), nullptr);
    EXPECT_NE(dynamic_cast<Qiv::HUIParamConverterRMirrBox*>(make(SUMMING, false).get()), nullptr);
    // Includes the direct neighbours of 11 and 20 as well as both ends of the 16-bit range, so a
    // range check in place of an exact match would show up.
    for (uint16_t other : {0, 1, 10, 12, 19, 21, 255, 0xFFFF}) {
        EXPECT_EQ(HUIParamConverterFactory::create(other, true), nullptr) << other;
    }
    // The count is not an upper limit for parameter numbers: this unit reports 19 parameters, yet
    // the tables below use its parameter 50.
    EXPECT_EQ(make(SUMMING, false)->getNumberOfParams(), 19);
    EXPECT_EQ(make(AUTOMATION_LEVEL, false)->getNumberOfParams(), 10);
}

// One conversion in both directions: unit (param, value) <-> surface (type, value).
struct Case {
    // A row is read in either direction. One test feeds in param and unitValue and expects type
    // and huiValue, the other does the reverse. Not all rows can be turned round, because clamping
    // and rounding lose information: unit value 3000 becomes 16300, which comes back as 2600.
    uint16_t hwType;
    bool special;
    bool selectToUnit;
    uint8_t param;
    uint16_t unitValue;
    IHUI::HUI_MSG_TYPE type;
    uint16_t huiValue;
};

// Fader values scale linearly to 0..16300, round to nearest and clamp at the top. Normal mode
// spans 0..2600: 1 gives 6.27, so 6, and 2599 gives 16293.73, so 16294. Special mode spans 0..600:
// 300 is half, so 8150, and 700 clamps to 16300.
TEST_F(ConverterTest, UnitValuesToSurfaceValues) {
    // Meters follow 26 + value / 4, rounded and capped at 46: 2 gives 26.5, so 27, and 81 stays at
    // 46. The summing ring maps 0..100 to 0..255, so 50 gives 127.5, rounded to 128. The other
    // unit's ring has three states: 1 is 128, 2 is 255, and 3 falls back to 0. A record LED lights
    // for one particular value, 2 on the summing unit and 3 on the other, while the neighbouring
    // value tested leaves it dark.
    const std::vector<Case> cases = {
        // Faders: normal and special (trim) scale.
        {SUMMING, false, false, 9, 1300, IHUI::FADER_MOVE, 8150},
        {SUMMING, false, false, 9, 1, IHUI::FADER_MOVE, 6},
        {SUMMING, false, false, 9, 2599, IHUI::FADER_MOVE, 16294},
        {SUMMING, false, false, 9, 2600, IHUI::FADER_MOVE, 16300},
        {SUMMING, false, false, 9, 3000, IHUI::FADER_MOVE, 16300},
        {SUMMING, false, false, 9, 0, IHUI::FADER_MOVE, 0},
        {SUMMING, true, false, 14, 300, IHUI::FADER_MOVE, 8150},
        {SUMMING, true, false, 14, 700, IHUI::FADER_MOVE, 16300},
        {AUTOMATION_LEVEL, false, false, 0, 1300, IHUI::FADER_MOVE, 8150},
        {AUTOMATION_LEVEL, true, false, 7, 600, IHUI::FADER_MOVE, 16300},
        // Meters.
        {SUMMING, false, false, 50, 0, IHUI::VU_METER, 26},
        {SUMMING, false, false, 50, 2, IHUI::VU_METER, 27},
        {SUMMING, false, false, 50, 40, IHUI::VU_METER, 36},
        {SUMMING, false, false, 50, 80, IHUI::VU_METER, 46},
        {SUMMING, false, false, 50, 81, IHUI::VU_METER, 46},
        {AUTOMATION_LEVEL, false, false, 51, 255, IHUI::VU_METER, 46},
        // Rings.
        {SUMMING, false, false, 10, 50, IHUI::ENCODER_LED, 128},
        {SUMMING, false, false, 10, 100, IHUI::ENCODER_LED, 255},
        {SUMMING, false, false, 10, 150, IHUI::ENCODER_LED, 255},
        {AUTOMATION_LEVEL, false, false, 1, 2, IHUI::ENCODER_LED, 255},
        {AUTOMATION_LEVEL, false, false, 1, 1, IHUI::ENCODER_LED, 128},
        {AUTOMATION_LEVEL, false, false, 1, 3, IHUI::ENCODER_LED, 0},
        // Buttons and LEDs.
        {SUMMING, false, false, 11, 5, IHUI::SOLO_LED, 5},
        {SUMMING, false, false, 12, 1, IHUI::MUTE_LED, 1},
        {SUMMING, false, false, 13, 2, IHUI::RECORD_LED, 1},
        {SUMMING, false, false, 13, 3, IHUI::RECORD_LED, 0},
        {SUMMING, false, false, 17, 7, IHUI::ENCODER_LED_2, 7},
        {AUTOMATION_LEVEL, false, false, 2, 1, IHUI::SOLO_LED, 1},
        {AUTOMATION_LEVEL, false, false, 3, 0, IHUI::MUTE_LED, 0},
        {AUTOMATION_LEVEL, false, true, 4, 1, IHUI::SELECT_LED, 1},
        {AUTOMATION_LEVEL, false, false, 5, 3, IHUI::RECORD_LED, 1},
        {AUTOMATION_LEVEL, false, false, 5, 2, IHUI::RECORD_LED, 0},
    };
    for (const auto& c : cases) {
        auto converter = make(c.hwType, c.special, c.selectToUnit);
        uint16_t huiValue = UNTOUCHED;
        IHUI::HUI_MSG_TYPE type = IHUI::UNKNOWN_OPERATION;
        // A refusal ends the test here, since the outputs would still hold their markers and the
        // comparisons below would only add noise.
        ASSERT_TRUE(converter->ZorvParamToHUI(c.param, c.unitValue, huiValue, type))
            << c.hwType << " param " << int(c.param);
        EXPECT_EQ(type, c.type) << c.hwType << " param " << int(c.param) << " value " << c.unitValue;
        EXPECT_EQ(huiValue, c.huiValue) << c.hwType << " param " << int(c.param) << " value " << c.unitValue;
    }
}

TEST_F(ConverterTest, SurfaceValuesToUnitValues) {
    const std::vector<Case> cases = {
        {SUMMING, false, false, 9, 1300, IHUI::FADER_MOVE, 8150},
        {SUMMING, false, false, 9, 16, IHUI::FADER_MOVE, 100},
        {SUMMING, false, false, 9, 1, IHUI::FADER_MOVE, 6},
        {SUMMING, false, false, 9, 2600, IHUI::FADER_MOVE, 16300},
        {SUMMING, false, false, 9, 2600, IHUI::FADER_MOVE, 16383},
        {SUMMING, true, false, 14, 4, IHUI::FADER_MOVE, 100},
        {SUMMING, true, false, 14, 300, IHUI::FADER_MOVE, 8150},
        {AUTOMATION_LEVEL, false, false, 0, 16, IHUI::FADER_MOVE, 100},
        {AUTOMATION_LEVEL, true, false, 7, 600, IHUI::FADER_MOVE, 16383},
        {SUMMING, false, false, 10, 50, IHUI::ENCODER_LED, 128},
        {SUMMING, false, false, 10, 100, IHUI::ENCODER_LED, 300},
        {AUTOMATION_LEVEL, false, false, 1, 2, IHUI::ENCODER_LED, 255},
        {AUTOMATION_LEVEL, false, false, 1, 1, IHUI::ENCODER_LED, 128},
        {AUTOMATION_LEVEL, false, false, 1, 0, IHUI::ENCODER_LED, 127},
        {SUMMING, false, false, 11, 1, IHUI::SOLO_LED, 0x40},
        {SUMMING, false, false, 12, 0, IHUI::MUTE_LED, 0},
        {SUMMING, false, false, 13, 2, IHUI::RECORD_LED, 7},
        {SUMMING, false, false, 13, 0, IHUI::RECORD_LED, 0},
        {SUMMING, false, false, 17, 1, IHUI::ENCODER_LED_2, 0x40},
        {AUTOMATION_LEVEL, false, false, 2, 1, IHUI::SOLO_LED, 0x7F},
        {AUTOMATION_LEVEL, false, false, 3, 1, IHUI::MUTE_LED, 1},
        {AUTOMATION_LEVEL, false, true, 4, 1, IHUI::SELECT_LED, 0x40},
        {AUTOMATION_LEVEL, false, false, 5, 3, IHUI::RECORD_LED, 1},
    };
    for (const auto& c : cases) {
        auto converter = make(c.hwType, c.special, c.selectToUnit);
        uint8_t param = 0xEE;
        uint16_t value = UNTOUCHED;
        // Starts as the opposite of the expected answer, so the check below passes only if the
        // converter really writes the flag in both cases.
        bool isHigh = !(c.type == IHUI::FADER_MOVE);
        ASSERT_TRUE(converter->HUIParamToZorv(c.type, c.huiValue, param, value, isHigh))
            << c.hwType << " type " << c.type;
        EXPECT_EQ(param, c.param) << c.hwType << " type " << c.type << " value " << c.huiValue;
        EXPECT_EQ(value, c.unitValue) << c.hwType << " type " << c.type << " value " << c.huiValue;
        EXPECT_EQ(isHigh, c.type == IHUI::FADER_MOVE) << "only the fader is a 16-bit value";
    }
}

// A refusal must return false and leave the value, type and parameter outputs as they were, so a
// caller's earlier contents survive it.
TEST_F(ConverterTest, RefusesWhatTheModelDoesNotMap) {
    struct Refusal {
        uint16_t hwType;
        bool special;
        bool selectToUnit;
        uint8_t param;
    };
    // The fader parameter of the other mode, select without the flag, unknown parameters.
    for (const auto& r : std::vector<Refusal>{{SUMMING, true, false, 9},
                                              {SUMMING, false, false, 14},
                                              {AUTOMATION_LEVEL, true, false, 0},
                                              {AUTOMATION_LEVEL, false, false, 7},
                                              {AUTOMATION_LEVEL, false, false, 4},
                                              {SUMMING, false, true, 4},
                                              {SUMMING, false, false, 51},
                                              {AUTOMATION_LEVEL, false, false, 50},
                                              {SUMMING, false, false, 255}}) {
        auto converter = make(r.hwType, r.special, r.selectToUnit);
        uint16_t huiValue = UNTOUCHED;
        // Starts with a type that none of the conversion tables expect, so an overwrite during a
        // refusal would be noticed.
        IHUI::HUI_MSG_TYPE type = IHUI::PING_SERVER;
        EXPECT_FALSE(converter->ZorvParamToHUI(r.param, 100, huiValue, type)) << r.hwType << " " << int(r.param);
        EXPECT_EQ(huiValue, UNTOUCHED);
        EXPECT_EQ(type, IHUI::PING_SERVER);
        // The event form must turn down the same parameters as the value form.
        EXPECT_FALSE(converter->ZorvEventToHUI(r.param, 1, huiValue, type));
    }
    // Has no mode column, because these rows all run in normal fader mode.
    struct TypeRefusal {
        uint16_t hwType;
        bool selectToUnit;
        IHUI::HUI_MSG_TYPE type;
    };
    for (const auto& r : std::vector<TypeRefusal>{{SUMMING, true, IHUI::SELECT_LED},
                                                  {AUTOMATION_LEVEL, false, IHUI::SELECT_LED},
                                                  {AUTOMATION_LEVEL, false, IHUI::ENCODER_LED_2},
                                                  {SUMMING, false, IHUI::VU_METER},
                                                  {SUMMING, false, IHUI::MUTE_BUTTON}}) {
        auto converter = make(r.hwType, false, r.selectToUnit);
        uint8_t param = 0xEE;
        uint16_t value = UNTOUCHED;
        // Unlike param and value, this flag is written even on a refusal: it starts true and must
        // come back false.
        bool isHigh = true;
        EXPECT_FALSE(converter->HUIParamToZorv(r.type, 1, param, value, isHigh)) << r.hwType << " " << r.type;
        EXPECT_EQ(param, 0xEE);
        EXPECT_EQ(value, UNTOUCHED);
        EXPECT_FALSE(isHigh);
    }
}

// Switches the mode on converters already in use, so the fader parameter has to follow the current
// mode and cannot be fixed at creation. The numbers match the refusal table: a parameter is
// accepted only in the mode that reports it here.
TEST_F(ConverterTest, FaderParameterFollowsTheMode) {
    auto summing = make(SUMMING, false);
    auto level = make(AUTOMATION_LEVEL, false);
    EXPECT_EQ(summing->getZorvFaderParam(), 9);
    EXPECT_EQ(level->getZorvFaderParam(), 0);
    summing->setFaderSpecialMode(true);
    level->setFaderSpecialMode(true);
    EXPECT_EQ(summing->getZorvFaderParam(), 14);
    EXPECT_EQ(level->getZorvFaderParam(), 7);
}

TEST_F(ConverterTest, ChangedParametersStandForButtons) {
    struct EventCase {
        uint16_t hwType;
        uint8_t param;
        IHUI::HUI_MSG_TYPE type;
    };
    for (const auto& c : std::vector<EventCase>{{SUMMING, 10, IHUI::ENCODER_LED},
                                                {SUMMING, 11, IHUI::SOLO_BUTTON},
                                                {SUMMING, 12, IHUI::MUTE_BUTTON},
                                                {AUTOMATION_LEVEL, 2, IHUI::SOLO_BUTTON},
                                                {AUTOMATION_LEVEL, 3, IHUI::MUTE_BUTTON}}) {
        auto converter = make(c.hwType, false);
        uint16_t huiValue = UNTOUCHED;
        IHUI::HUI_MSG_TYPE type = IHUI::UNKNOWN_OPERATION;
        // Two equal values mean no change: the call returns false and leaves huiValue alone, but
        // still sets the type. The differing pair 1 and 0 below returns true and writes 1.
        EXPECT_FALSE(converter->ZorvParamToHUIEvent(c.param, 1, 1, huiValue, type));
        EXPECT_EQ(type, c.type) << "the type is set even without a change";
        EXPECT_EQ(huiValue, UNTOUCHED);
        EXPECT_TRUE(converter->ZorvParamToHUIEvent(c.param, 1, 0, huiValue, type));
        EXPECT_EQ(huiValue, 1);
    }
    uint16_t huiValue = UNTOUCHED;
    IHUI::HUI_MSG_TYPE type = IHUI::UNKNOWN_OPERATION;
    // These parameters do have a value conversion but no event, and here the type stays unwritten
    // too, unlike the case of equal values above.
    EXPECT_FALSE(make(SUMMING, false)->ZorvParamToHUIEvent(13, 1, 0, huiValue, type));
    EXPECT_FALSE(make(AUTOMATION_LEVEL, false)->ZorvParamToHUIEvent(1, 1, 0, huiValue, type));
    EXPECT_EQ(type, IHUI::UNKNOWN_OPERATION);

    IHUI::HUI_MSG_TYPE button = IHUI::UNKNOWN_OPERATION;
    IHUI::HUI_MSG_TYPE led = IHUI::UNKNOWN_OPERATION;
    // This overload takes no values and pairs a parameter with its button and the LED that belongs
    // to it.
    ASSERT_TRUE(make(SUMMING, false)->ZorvParamToHUIEvent(11, button, led));
    EXPECT_EQ(button, IHUI::SOLO_BUTTON);
    EXPECT_EQ(led, IHUI::SOLO_LED);
    ASSERT_TRUE(make(AUTOMATION_LEVEL, false)->ZorvParamToHUIEvent(3, button, led));
    EXPECT_EQ(button, IHUI::MUTE_BUTTON);
    EXPECT_EQ(led, IHUI::MUTE_LED);
    // Parameter 10 is accepted by the overload with values but refused here, as it stands for a
    // ring and has no button and LED pair. Parameter 11 is solo on the summing unit only.
    EXPECT_FALSE(make(SUMMING, false)->ZorvParamToHUIEvent(10, button, led));
    EXPECT_FALSE(make(AUTOMATION_LEVEL, false)->ZorvParamToHUIEvent(11, button, led));

    auto summing = make(SUMMING, false);
    auto level = make(AUTOMATION_LEVEL, false);
    EXPECT_TRUE(summing->isSolo(11));
    EXPECT_FALSE(summing->isSolo(2));
    EXPECT_TRUE(level->isSolo(2));
    // Both parameters drive the record LED, yet only the summing unit's counts as track mode, so
    // the LED type alone does not decide this.
    EXPECT_TRUE(summing->isTrackMode(13));
    EXPECT_FALSE(level->isTrackMode(5));
    EXPECT_TRUE(level->getSoloValue(2));
    EXPECT_FALSE(summing->getSoloValue(0));
}

// A move event is read relative to 64: above it the ring goes up, below it down, and 64 itself
// changes nothing. Results stop at the ends instead of wrapping: 247 + 8 gives 255, and 7 - 8
// gives 0.
TEST_F(ConverterTest, EncodersTurnAndPushRings) {
    struct Turn {
        uint16_t hwType;
        IHUI::HUI_MSG_TYPE type;
        uint16_t event;
        uint16_t current;
        bool handled;
        uint16_t next;  // UNTOUCHED: not written
    };
    // On the automation-level unit a push cycles 0, 128, 255 and back to 0, while a move stops at
    // either end. From a value outside the three states, such as 77, a push resets to 0, but a
    // move reports true and writes nothing, so true alone does not prove that next was set.
    const std::vector<Turn> turns = {
        // Summing unit: steps of 8 within 0..255.
        {SUMMING, IHUI::ENCODER_MOVE, 65, 100, true, 108},
        {SUMMING, IHUI::ENCODER_MOVE, 65, 246, true, 254},
        {SUMMING, IHUI::ENCODER_MOVE, 65, 247, true, 255},
        {SUMMING, IHUI::ENCODER_MOVE, 127, 255, true, 255},
        {SUMMING, IHUI::ENCODER_MOVE, 63, 100, true, 92},
        {SUMMING, IHUI::ENCODER_MOVE, 63, 8, true, 0},
        {SUMMING, IHUI::ENCODER_MOVE, 1, 7, true, 0},
        {SUMMING, IHUI::ENCODER_MOVE, 64, 100, true, 100},
        {SUMMING, IHUI::ENCODER_PUSH, 1, 100, false, UNTOUCHED},
        // Automation-level unit: three ring states.
        {AUTOMATION_LEVEL, IHUI::ENCODER_PUSH, 0, 0, true, 128},
        {AUTOMATION_LEVEL, IHUI::ENCODER_PUSH, 0, 128, true, 255},
        {AUTOMATION_LEVEL, IHUI::ENCODER_PUSH, 0, 255, true, 0},
        {AUTOMATION_LEVEL, IHUI::ENCODER_PUSH, 0, 77, true, 0},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 65, 0, true, 128},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 65, 128, true, 255},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 65, 255, true, 255},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 63, 255, true, 128},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 63, 128, true, 0},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 63, 0, true, 0},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 64, 128, true, 128},
        {AUTOMATION_LEVEL, IHUI::ENCODER_MOVE, 65, 77, true, UNTOUCHED},
        {AUTOMATION_LEVEL, IHUI::FADER_MOVE, 65, 0, false, UNTOUCHED},
    };
    for (const auto& t : turns) {
        uint16_t next = UNTOUCHED;
        EXPECT_EQ(make(t.hwType, false)->HUIEventToHUIParam(t.type, t.event, t.current, next), t.handled)
            << t.hwType << " type " << t.type << " event " << t.event << " from " << t.current;
        EXPECT_EQ(next, t.next) << t.hwType << " type " << t.type << " event " << t.event << " from " << t.current;
    }
}

// The text is value / 40 - 50 in normal mode and value / 40 - 10 in special mode, clamped at 2600
// and 600. For example 1300 / 40 - 50 is -17.500, and 300 / 40 - 10 is -2.500. Zero has a text of
// its own: MUTE in normal mode, and -10.00 with two decimals instead of three in special mode.
TEST_F(ConverterTest, FaderValuesAsDisplayText) {
    struct Text {
        bool special;
        uint16_t value;
        const char* text;
    };
    const std::vector<Text> texts = {
        {false, 0, "MUTE"},       {false, 1, "-49.975"},    {false, 1300, "-17.500"}, {false, 2000, "0.000"},
        {false, 2600, "15.000"},  {false, 3000, "15.000"},  {true, 0, "-10.00"},      {true, 1, "-9.975"},
        {true, 300, "-2.500"},    {true, 400, "0.000"},     {true, 600, "5.000"},     {true, 700, "5.000"},
    };
    // Both units must give identical text. The parameter passed, 99, appears in none of the other
    // tables, so the result has to come from the mode and the value.
    for (uint16_t hwType : {SUMMING, AUTOMATION_LEVEL}) {
        for (const auto& t : texts) {
            EXPECT_EQ(make(hwType, t.special)->ZorvValueToHumanValue(99, t.value), t.text)
                << hwType << " special " << t.special << " value " << t.value;
        }
    }
}

}  // namespace
