/*
 * Checks the stored parameters of an element and its list of unit modes. ParametersState keeps
 * ordinary 8-bit and high 16-bit parameters per setup and reads them by position rather than by
 * id, and its generic view merges both widths into one list. UnitModeSetup returns mode pairs by
 * position and answers 255 outside its range. Failed reads are checked through the return value,
 * the untouched outputs and the log text written since a mark.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/ParametersState.h"
#include "proxy/UnitModeSetup.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::ParametersState;
using Qiv::UnitModeSetup;
using Qiv::ZorvGenericParam;

// Counts matches that do not overlap, since the search resumes behind the last one. The part must
// not be empty: an empty one would be found at the same place again and again.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ParameterStateTest : public ::testing::Test {
protected:
    // Sets up the scratch root before a test body can cause anything to be logged.
    void SetUp() override { QivTest::ScratchRoot::get(); }
};

TEST_F(ParameterStateTest, NewStateIsEmpty) {
    ParametersState state;
    EXPECT_EQ(state.getSetupsSize(), 0);
    EXPECT_EQ(state.getParametersSize(), 0);
    EXPECT_EQ(state.getParametersHighSize(), 0);
    EXPECT_EQ(state.getActiveSetup(), 0);
    EXPECT_EQ(state.getFlags(), 0);
    EXPECT_EQ(state.getGenericParametersSize(), 0);
    uint8_t id = 0, value = 0;
    EXPECT_FALSE(state.getParameter(0, 0, id, value));
}

TEST_F(ParameterStateTest, ParametersByIndexInIdOrder) {
    ParametersState state;
    // Stored as 7 and then 3, but index 0 gives id 3 and index 1 gives id 7: positions follow
    // ascending ids, not the order of insertion.
    state.setParameter(0, 7, 1);
    state.setParameter(0, 3, 2);
    state.setParameterHigh(0, 9, 500);
    state.setParameterHigh(0, 4, 600);

    uint8_t id = 0, value = 0;
    ASSERT_TRUE(state.getParameter(0, 0, id, value));
    EXPECT_EQ(id, 3);
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(state.getParameter(0, 1, id, value));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(value, 1);
    uint16_t high = 0;
    ASSERT_TRUE(state.getParameterHigh(0, 0, id, high));
    EXPECT_EQ(id, 4);
    EXPECT_EQ(high, 600);

    // Misses leave the outputs alone.
    id = 77;
    value = 88;
    high = 99;
    // Index 2 is one past the two stored parameters, and setup 1 does not exist. Both kinds of
    // miss return false.
    EXPECT_FALSE(state.getParameter(0, 2, id, value));
    EXPECT_FALSE(state.getParameter(1, 0, id, value));
    EXPECT_FALSE(state.getParameterHigh(0, 2, id, high));
    EXPECT_FALSE(state.getParameterHigh(1, 0, id, high));
    EXPECT_EQ(id, 77);
    EXPECT_EQ(value, 88);
    EXPECT_EQ(high, 99);

    // Setting a known id replaces its value, so the size stays 2 and index 0 now reads 9.
    state.setParameter(0, 3, 9);
    EXPECT_EQ(state.getParametersSize(), 2);
    ASSERT_TRUE(state.getParameter(0, 0, id, value));
    EXPECT_EQ(value, 9);
}

// Setup 1 has two ordinary parameters and setup 2 has five, and the size reported is 2. Each width
// looks for its own lowest setup: the high size of 1 comes from setup 0, which does not count
// among the two ordinary setups.
TEST_F(ParameterStateTest, SizesComeFromTheLowestSetup) {
    ParametersState state;
    state.setParameter(1, 1, 0);
    state.setParameter(1, 2, 0);
    for (uint8_t id = 1; id <= 5; ++id) state.setParameter(2, id, 0);
    state.setParameterHigh(0, 1, 0);  // a setup with high parameters only
    state.setParameterHigh(1, 1, 0);
    state.setParameterHigh(1, 2, 0);
    EXPECT_EQ(state.getSetupsSize(), 2);
    EXPECT_EQ(state.getParametersSize(), 2);
    EXPECT_EQ(state.getParametersHighSize(), 1);
}

TEST_F(ParameterStateTest, InitializeReplacesEverything) {
    ParametersState state;
    state.setParameter(0, 1, 1);
    state.setParameterHigh(0, 1, 1);
    state.setActiveSetup(4);
    // The arguments are the active setup, the ordinary parameters and the high ones. Passing no
    // high parameters clears those stored earlier, and setup 1 now holds id 5 with value 7.
    state.initialize(1, {{0, {{5, 6}}}, {1, {{5, 7}}}}, {});
    EXPECT_EQ(state.getActiveSetup(), 1);
    EXPECT_EQ(state.getSetupsSize(), 2);
    EXPECT_EQ(state.getParametersHighSize(), 0);
    uint8_t id = 0, value = 0;
    ASSERT_TRUE(state.getParameter(1, 0, id, value));
    EXPECT_EQ(id, 5);
    EXPECT_EQ(value, 7);
}

TEST_F(ParameterStateTest, GenericViewMergesBothWidths) {
    ParametersState state;
    state.setParameter(0, 3, 2);
    state.setParameter(0, 7, 1);
    // Id 7 now exists in both widths. The view lists it once and takes the high value, so it reads
    // 1000 instead of 1 and the size is 2, not 3.
    state.setParameterHigh(0, 7, 1000);
    EXPECT_EQ(state.getGenericParametersSize(), 2);

    ZorvGenericParam p;
    ASSERT_TRUE(state.getGenericParameter(0, 0, p));
    EXPECT_EQ(p.id, 3);
    EXPECT_EQ(p.value, 2);
    EXPECT_EQ(p.vid, 250);
    EXPECT_FALSE(p.high);
    ASSERT_TRUE(state.getGenericParameter(0, 1, p));
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.value, 1000);
    EXPECT_EQ(p.vid, 250);
    EXPECT_TRUE(p.high);

    // The mark is set after the successful reads, so the log text examined comes from the failed
    // read alone.
    QivTest::LogMark mark;
    ZorvGenericParam untouched;
    untouched.id = 42;
    EXPECT_FALSE(state.getGenericParameter(0, 2, untouched));
    EXPECT_EQ(untouched.id, 42);
    const std::string log = mark.text();
    EXPECT_NE(log.find("ERROR_LEVEL"), std::string::npos) << log;
    EXPECT_NE(log.find("There is no parameter on the index: 2, ex: "), std::string::npos) << log;
}

TEST_F(ParameterStateTest, GenericViewAppendsHighOnlyIdsAndCountsSetups) {
    // Setups numbered 2 and 5: positions 0 and 1 of the view.
    ParametersState state;
    state.setParameter(2, 1, 10);
    state.setParameter(5, 1, 11);
    state.setParameterHigh(2, 9, 900);
    state.setParameterHigh(5, 8, 800);
    // One ordinary id plus one id that exists only as a high parameter. The ordinary ids come
    // first and the high-only ones follow.
    EXPECT_EQ(state.getGenericParametersSize(), 2);

    ZorvGenericParam p;
    ASSERT_TRUE(state.getGenericParameter(1, 0, p));
    EXPECT_EQ(p.id, 1);
    EXPECT_EQ(p.value, 11);
    EXPECT_FALSE(p.high);
    // Position 1 means setup 5, so the appended id is 8 with value 800, not id 9 of setup 2.
    ASSERT_TRUE(state.getGenericParameter(1, 1, p));
    EXPECT_EQ(p.id, 8);
    EXPECT_EQ(p.value, 800);
    EXPECT_TRUE(p.high);
    EXPECT_FALSE(state.getGenericParameter(2, 0, p));
}

// A generic read needs equally many setups in both widths. The three states have 1 and 0, 2 and 1,
// and 0 and 1, so even index 0 fails. The size does not tell this in advance: the first state
// reports 2 and still cannot be read.
TEST_F(ParameterStateTest, GenericViewNeedsAsManyHighSetups) {
    ParametersState ordinaryOnly;
    ordinaryOnly.setParameter(0, 1, 1);
    ordinaryOnly.setParameter(0, 2, 2);
    EXPECT_EQ(ordinaryOnly.getGenericParametersSize(), 2);

    ParametersState uneven;
    uneven.setParameter(0, 1, 1);
    uneven.setParameter(1, 1, 1);
    uneven.setParameterHigh(0, 1, 1);

    ParametersState highOnly;
    highOnly.setParameterHigh(0, 1, 1);
    EXPECT_EQ(highOnly.getGenericParametersSize(), 0);

    QivTest::LogMark mark;
    ZorvGenericParam p;
    for (ParametersState* state : {&ordinaryOnly, &uneven, &highOnly}) {
        EXPECT_FALSE(state->getGenericParameter(0, 0, p));
        EXPECT_FALSE(state->getGenericParameter(0, 1, p));
    }
    // These reads fail before an index is looked up, so the message for a bad index must not
    // appear.
    EXPECT_EQ(mark.text().find("There is no parameter"), std::string::npos);
}

TEST_F(ParameterStateTest, UnitModeSetupPairsAndOutOfRange) {
    UnitModeSetup setup;
    setup.addSetup(1, 0);
    setup.addSetup(2, 3);
    EXPECT_EQ(setup.getSetupsNo(), 2);
    EXPECT_EQ(setup.getUnitMode(0), 1);
    EXPECT_EQ(setup.getUnitMode(1), 2);
    EXPECT_EQ(setup.getUnitSubMode(1), 3);

    QivTest::LogMark modes;
    // With two setups the valid positions are 0 and 1. A miss logs one error, then a heading and a
    // line for each stored setup as warnings, which makes three here.
    EXPECT_EQ(setup.getUnitMode(2), 255);
    std::string log = modes.text();
    EXPECT_EQ(count(log, "ERROR_LEVEL"), 1u) << log;
    EXPECT_NE(log.find("WRONG SETUP ID: "), std::string::npos) << log;
    EXPECT_NE(log.find(", requested setupId: 2 ("), std::string::npos) << log;
    EXPECT_EQ(count(log, "WARNING_LEVEL"), 3u) << log;
    EXPECT_NE(log.find("Modes on list: "), std::string::npos);
    EXPECT_NE(log.find("Mode for setupId: 0: 1 ("), std::string::npos) << log;
    EXPECT_NE(log.find("Mode for setupId: 1: 2 ("), std::string::npos) << log;

    // A new mark keeps the lines of the mode lookup out of this check.
    QivTest::LogMark subModes;
    EXPECT_EQ(setup.getUnitSubMode(9), 255);
    log = subModes.text();
    EXPECT_NE(log.find("Submodes on list: "), std::string::npos) << log;
    EXPECT_NE(log.find("SubMode for setupId: 1: 3 ("), std::string::npos) << log;

    UnitModeSetup empty;
    QivTest::LogMark none;
    EXPECT_EQ(empty.getSetupsNo(), 0);
    EXPECT_EQ(empty.getUnitMode(0), 255);
    log = none.text();
    EXPECT_EQ(count(log, "ERROR_LEVEL"), 1u) << log;
    // With nothing stored only the heading remains, hence a single warning.
    EXPECT_EQ(count(log, "WARNING_LEVEL"), 1u) << log;
    EXPECT_NE(log.find("Modes on list: "), std::string::npos) << log;
}

}  // namespace
