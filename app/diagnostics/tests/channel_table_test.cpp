/*
 * Tests the rules that link the diagnostic table's rows to the modem's channel list: reading rows,
 * spotting unsaved edits, adding a row and storing rows back. ChannelList makes an answer with
 * eight known channels, and the tests pass it to the functions under test and compare the exact
 * texts. Unsaved edits are covered by a table of named cases, each pairing what the modem holds
 * with what the table shows.
 */
#include "app/diagnostics/channel_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"

namespace diagnostics {
namespace {

using catalogue::ChannelIndex;

// One channel of the answer. The defaults let a case give just the number, VPI and VCI when
// encapsulation and packet counts do not matter to it.
struct Channel {
  int n;
  const char* vpi;
  const char* vci;
  const char* encapsulation = "LLC";
  const char* rx = "0";
  const char* tx = "0";
};

// A channel-list answer: every channel 0/0 "LLC" except those given.
QxMVCPVarList ChannelList(const std::vector<Channel>& channels) {
  // The catalogue is built first because the list is copied from it on the next line.
  catalogue::Build();
  QxMVCPVarList list(catalogue::ChannelList());
  // Each of the five values is set for all eight channels, so no test depends on what the
  // catalogue's list holds to begin with. The second index runs VPI, VCI, encapsulation, received,
  // sent.
  for (int n = 1; n <= 8; ++n) {
    list.Item(ChannelIndex(n, 0)).value = "0";
    list.Item(ChannelIndex(n, 1)).value = "0";
    list.Item(ChannelIndex(n, 2)).value = "LLC";
    list.Item(ChannelIndex(n, 3)).value = "0";
    list.Item(ChannelIndex(n, 4)).value = "0";
  }
  // Laid over the defaults, so a case lists just the channels it cares about.
  for (const Channel& c : channels) {
    list.Item(ChannelIndex(c.n, 0)).value = c.vpi;
    list.Item(ChannelIndex(c.n, 1)).value = c.vci;
    list.Item(ChannelIndex(c.n, 2)).value = c.encapsulation;
    list.Item(ChannelIndex(c.n, 3)).value = c.rx;
    list.Item(ChannelIndex(c.n, 4)).value = c.tx;
  }
  return list;
}

TEST(ChannelTable, RowsInAscendingOrderSkippingChannelsWithVpiAndVciBothZero) {
  // The channels are given out of order on purpose. Channel 7 keeps its row because its VPI is 1,
  // while channel 8 gets none: its encapsulation and packet counts do not make up for VPI and VCI
  // both being 0.
  const QxMVCPVarList list = ChannelList({{5, "8", "48", "VC Mux", "12", "7"},
                                          {2, "0", "35", "LLC", "3", "4"},
                                          {7, "1", "0"},
                                          {8, "0", "0", "VC Mux", "99", "99"}});
  const ChannelTable rows = RowsFromChannelList(list);
  EXPECT_EQ(rows, (ChannelTable{{"2", "0", "35", "LLC", "3", "4"},
                                {"5", "8", "48", "VC Mux", "12", "7"},
                                {"7", "1", "0", "LLC", "0", "0"}}));
  // Rows just read from a list must count as unchanged against that same list.
  EXPECT_FALSE(HasUnsavedChanges(rows, list));
}

struct ChangeCase {
  const char* name;
  std::vector<Channel> modem;  // what the modem holds
  ChannelTable rows;           // what the table shows
  bool changed;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of its
// raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

class UnsavedChanges : public testing::TestWithParam<ChangeCase> {};

TEST_P(UnsavedChanges, ComparesTheTableWithTheList) {
  const ChangeCase& c = GetParam();
  EXPECT_EQ(HasUnsavedChanges(c.rows, ChannelList(c.modem)), c.changed);
}

// The lambda at the end turns each case's name into part of the test's name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsavedChanges,
    testing::Values(
        ChangeCase{"SameValues", {{1, "0", "35"}}, {{"1", "0", "35", "LLC", "5", "5"}}, false},
        // Packet counts are not settings.
        ChangeCase{"OnlyPacketsDiffer",
                   {{1, "0", "35", "LLC", "1", "2"}},
                   {{"1", "0", "35", "LLC", "9", "9"}},
                   false},
        ChangeCase{"VciEdited", {{1, "0", "35"}}, {{"1", "0", "36", "LLC", "0", "0"}}, true},
        ChangeCase{
            "EncapsulationEdited", {{1, "0", "35"}}, {{"1", "0", "35", "VC Mux", "0", "0"}}, true},
        // Exact text: "035" is not "35", and letter case counts.
        ChangeCase{
            "TextComparedExactly", {{1, "0", "35"}}, {{"1", "0", "035", "LLC", "0", "0"}}, true},
        ChangeCase{
            "EncapsulationCaseCounts", {{1, "0", "35"}}, {{"1", "0", "35", "llc", "0", "0"}}, true},
        ChangeCase{"DeletedChannelWithBothAboveZero", {{3, "8", "35"}}, {}, true},
        // A channel with only one of VPI and VCI above 0 shows as a row, but
        // deleting it is not a change.
        ChangeCase{"DeletedChannelWithVpiZero", {{1, "0", "35"}}, {}, false},
        ChangeCase{"DeletedChannelWithVciZero", {{1, "8", "0"}}, {}, false},
        // atol reading: "+8" and " 8" are 8, "x8" is 0.
        ChangeCase{"AtolReadsSignAndBlanks", {{4, "+8", " 35"}}, {}, true},
        ChangeCase{"AtolStopsAtALetter", {{4, "x8", "35"}}, {}, false},
        ChangeCase{"AddedRow", {}, {{"6", "1", "32", "LLC", "0", "0"}}, true},
        // Rows are found by their whole caption: a row "01" is no channel 1.
        ChangeCase{
            "CaptionComparedWhole", {{1, "1", "35"}}, {{"01", "1", "35", "LLC", "0", "0"}}, true}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(ChannelTable, AddChecksFullTableThenDuplicate) {
  ChannelTable rows;
  // Adding is allowed with 0 to 6 rows present. The loop leaves channels 1 to 7, with VCI 33 to
  // 39.
  for (int n = 1; n <= 7; ++n) {
    ASSERT_EQ(CheckCanAdd(rows), std::nullopt);
    rows.push_back(NewRow(std::to_string(n), "0", std::to_string(32 + n), "LLC"));
  }
  // With seven rows there is still room, so the number alone decides: 3 is taken and 8 is free.
  EXPECT_EQ(CheckNewChannel(rows, "3"), std::optional<std::string>("Channel number is duplicate!"));
  EXPECT_EQ(CheckNewChannel(rows, "8"), std::nullopt);
  EXPECT_EQ(CheckCanAdd(rows), std::nullopt);
  rows.push_back(NewRow("8", "1", "40", "VC Mux"));
  EXPECT_EQ(rows.back(), (ChannelRow{"8", "1", "40", "VC Mux", "0", "0"}));
  EXPECT_EQ(CheckCanAdd(rows), std::optional<std::string>("Channel!"));
  // FindRow gives a position counted from 0, so channel 8 in the eighth row is 7, and -1 means no
  // such row.
  EXPECT_EQ(FindRow(rows, "8"), 7);
  EXPECT_EQ(FindRow(rows, "9"), -1);
}

TEST(ChannelTable, StoreWritesRowsAndZeroesMissingChannelsKeepingTheirEncapsulation) {
  QxMVCPVarList list = ChannelList({{1, "0", "35", "LLC", "10", "11"},
                                    {4, "8", "48", "VC Mux", "1", "2"},
                                    {6, "1", "32", "VC Mux"}});
  // Channel 4 deleted, channel 1 edited, channel 3 added (out of order).
  const ChannelTable rows = {{"1", "2", "40", "VC Mux", "10", "11"},
                             {"6", "1", "32", "VC Mux", "0", "0"},
                             {"3", "5", "100", "LLC", "0", "0"}};
  ASSERT_TRUE(HasUnsavedChanges(rows, list));
  StoreIntoChannelList(rows, list);

  const auto value = [&list](int n, int k) { return list.Item(ChannelIndex(n, k)).value; };
  EXPECT_EQ(value(1, 0), "2");
  EXPECT_EQ(value(1, 1), "40");
  EXPECT_EQ(value(1, 2), "VC Mux");
  EXPECT_EQ(value(3, 0), "5");
  EXPECT_EQ(value(3, 1), "100");
  EXPECT_EQ(value(3, 2), "LLC");
  // Channel 4 has no row any more, so its 8/48 becomes 0/0, which is how the list marks an unused
  // channel.
  EXPECT_EQ(value(4, 0), "0");
  EXPECT_EQ(value(4, 1), "0");
  EXPECT_EQ(value(4, 2), "VC Mux");  // kept
  // Packet counts in the list are the modem's, never the table's.
  EXPECT_EQ(value(1, 3), "10");
  EXPECT_EQ(value(3, 3), "0");
  // The rows stand in the order 1, 6, 3, so this also shows that the comparison does not depend on
  // row order.
  EXPECT_FALSE(HasUnsavedChanges(rows, list));
  EXPECT_EQ(RowsFromChannelList(list).size(), 3u);
}

}  // namespace
}  // namespace diagnostics
