// The image table: rows, sizes, agents, and the matching rules.
#include <gtest/gtest.h>

#include <set>

#include "UpgraderRig.h"

namespace upgtest {
namespace {

// One selection case. The expected row is a 1-based index into Rows(), and shownModel is what the
// model string must hold after Select returns.
struct MatchCase {
    const char* what;
    std::u16string release, build, model;
    int row;  // 1..4, 0 for none
    std::u16string shownModel;
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, SelectsTheRowAndTheShownModel) {
    const MatchCase& c = GetParam();
    UpgradeTargets targets(images::BuiltIn());
    // Select takes the model by reference. In this table, a match with an empty model fills in the
    // row's name (row 1 gives M4125P-G), and each miss leaves the string as passed.
    std::u16string model = c.model;
    const UpgradeTarget* got = targets.Select(c.release, c.build, model);
    if (c.row == 0) {
        EXPECT_EQ(got, nullptr);
    } else {
        // The pointers are compared, so Select must return the address of an element of Rows()
        // itself. For example, c.row 3 must give &Rows()[2].
        EXPECT_EQ(got, &targets.Rows()[static_cast<std::size_t>(c.row - 1)]);
    }
    EXPECT_EQ(Utf8(model), Utf8(c.shownModel));
}

// Printed as what it tries, not as the bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }

// The cases show several rules. Row 1 takes two release/build pairs, but never a release with the
// other pair's build. Rows 1 and 2 match only an empty model. The release must match whole, not as
// a prefix. Models must match exactly, with case and blanks counted.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchTest,
    ::testing::Values(
        MatchCase{"row1 first pair", u"AXN_3.10_3333_13013100", u"0000", u"", 1, u"M4125P-G"},
        MatchCase{"row1 second pair", u"AXN_3.8_3333_16061501", u"0038", u"", 1, u"M4125P-G"},
        MatchCase{"row1 pairs are not crossed", u"AXN_3.10_3333_13013100", u"0038", u"", 0, u""},
        MatchCase{"row1 pairs are not crossed 2", u"AXN_3.8_3333_16061501", u"0000", u"", 0, u""},
        MatchCase{"row1 with a model", u"AXN_3.8_3333_16061501", u"0038", u"M4125P-G", 0, u"M4125P-G"},
        MatchCase{"row2", u"AXN_1.10", u"0000", u"", 2, u"M4125P"},
        MatchCase{"row2 with a model", u"AXN_1.10", u"0000", u"X", 0, u"X"},
        MatchCase{"row2 prefix only", u"AXN_1.1", u"0000", u"", 0, u""},
        MatchCase{"row2 longer release", u"AXN_1.10_3333", u"0000", u"", 0, u""},
        MatchCase{"row3 a", u"AXN_3.8_3333_15110900", u"0002", u"Quectel-L86", 3, u"Quectel-L86"},
        MatchCase{"row3 b", u"AXN_3.21_3333_14112701", u"0002", u"Quectel-L86", 3, u"Quectel-L86"},
        MatchCase{"row3 c", u"AXN_5.10_3333_17062100", u"0002", u"Quectel-L86", 3, u"Quectel-L86"},
        MatchCase{"row3 d", u"AXN_5.1.6_3333_18050800", u"0002", u"Quectel-L86", 3, u"Quectel-L86"},
        MatchCase{"row3 wrong build", u"AXN_5.10_3333_17062100", u"0001", u"Quectel-L86", 0, u"Quectel-L86"},
        MatchCase{"row3 case of model", u"AXN_3.8_3333_15110900", u"0002", u"quectel-L86", 0, u"quectel-L86"},
        MatchCase{"row3 trailing blank", u"AXN_3.8_3333_15110900", u"0002", u"Quectel-L86 ", 0, u"Quectel-L86 "},
        MatchCase{"row3 empty model", u"AXN_3.8_3333_15110900", u"0002", u"", 0, u""},
        MatchCase{"row4", u"AXN_3.10_3333_12120501", u"8013", u"Gms-g9", 4, u"Gms-g9"},
        MatchCase{"row4 case of model", u"AXN_3.10_3333_12120501", u"8013", u"GMS-G9", 0, u"GMS-G9"},
        MatchCase{"row4 build of row1", u"AXN_3.10_3333_12120501", u"0000", u"", 0, u""},
        MatchCase{"nothing", u"", u"", u"", 0, u""}),
    [](const ::testing::TestParamInfo<MatchCase>& info) {
        // gtest accepts only letters, digits and '_' in parameter names, so every other character
        // becomes '_'. For example, "row1 first pair" becomes "row1_first_pair". The cast to
        // unsigned char keeps bytes above 0x7F valid for std::isalnum.
        std::string n;
        for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST(UpgradeTargets, RowsCarryTheirImagesAgentsAndRates) {
    const images::ImageSet& set = images::BuiltIn();
    UpgradeTargets targets(set);
    // These are parallel arrays indexed by row: firmware byte counts, agent word counts and the
    // final GPS baud rates.
    const std::uint32_t sizes[4] = {634880, 316888, 684664, 544936};
    const std::uint16_t words[4] = {5946, 7048, 5946, 5946};
    const std::uint32_t rates[4] = {57600, 9600, 9600, 9600};
    for (std::size_t i = 0; i < 4; ++i) {
        const UpgradeTarget& r = targets.Rows()[i];
        EXPECT_EQ(r.FirmwareSize, sizes[i]) << "row " << i + 1;
        // Pointer equality shows that each row refers to the image set's own buffer for that row.
        EXPECT_EQ(r.FirmwareImage, set.FirmwareImages[i].data()) << "row " << i + 1;
        EXPECT_EQ(r.AgentWordCount, words[i]) << "row " << i + 1;
        EXPECT_EQ(r.FinalGpsBaud, rates[i]) << "row " << i + 1;
    }
    // Rows 1, 3 and 4 share the 5946-word agent.
    EXPECT_EQ(targets.Rows()[0].AgentImage, targets.Rows()[2].AgentImage);
    EXPECT_EQ(targets.Rows()[0].AgentImage, targets.Rows()[3].AgentImage);

    // The stored agent keeps each word least significant byte first.
    const std::vector<std::uint16_t> w7048 = Words(set.Agent7048);
    const std::vector<std::uint16_t> w5946 = Words(set.Agent5946);
    // std::equal runs over the length of the expected word vector, so the whole agent is checked
    // through the row's pointer.
    EXPECT_TRUE(std::equal(w7048.begin(), w7048.end(), targets.Rows()[1].AgentImage));
    EXPECT_TRUE(std::equal(w5946.begin(), w5946.end(), targets.Rows()[0].AgentImage));
    // The first word is built from its first two stored bytes, low byte first. For example, bytes
    // 0x34, 0x12 give 0x1234.
    EXPECT_EQ(targets.Rows()[1].AgentImage[0], set.Agent7048[0] | set.Agent7048[1] << 8);
}

TEST(StandInImages, HaveTheExactSizesAndDifferFromEachOther) {
    const images::ImageSet& set = images::BuiltIn();
    EXPECT_TRUE(set.StandIns);
    // The sizes of the module maker's files, rows 1 to 4.
    const std::size_t sizes[4] = {634880, 316888, 684664, 544936};
    std::set<std::vector<std::uint8_t>> distinct;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set.FirmwareImages[i].size(), sizes[i]) << "row " << i + 1;
        // Only the first 4096 bytes of each image go into the set. Because a std::set drops
        // duplicates, a size of 4 means those four prefixes all differ.
        distinct.emplace(set.FirmwareImages[i].begin(), set.FirmwareImages[i].begin() + 4096);
    }
    EXPECT_EQ(distinct.size(), 4u);
    // Each byte count is twice the agent's word count: 7048 × 2 = 14096 and 5946 × 2 = 11892.
    EXPECT_EQ(set.Agent7048.size(), 14096u);
    EXPECT_EQ(set.Agent5946.size(), 11892u);
    // The range is the 11892 bytes of Agent5946, compared with the start of Agent7048.
    EXPECT_FALSE(std::equal(set.Agent5946.begin(), set.Agent5946.end(), set.Agent7048.begin()));
}

}  // namespace
}  // namespace upgtest
