/*
 * Checks the catalogue against a second, hand-written copy of its ids, names, types, access rights
 * and texts, so that an accidental edit shows up as a mismatch. The tests go from the raw tables,
 * through the QxMVCPVarList copies that requests are made of, to the bytes BuildVariableSection
 * produces for a get and a set. They share the one catalogue object but write only into their own
 * copies, so they do not depend on the order in which they run.
 */
#include "app/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "mvcp/codec.h"
#include "mvcp/packet.h"

namespace {

using catalogue::ChannelId;
using catalogue::ChannelIndex;

// The options field is compared by address, so a row must point at the catalogue's own list;
// another list with equal texts does not pass.
struct ExpectedRow {
  std::uint8_t id;
  const char* name;
  std::uint8_t type;
  std::uint32_t access;
  const QxOptionList* options;
};

// Twelve of the fourteen tables are described this way; the channel table and the discovery group
// have tests of their own.
struct ExpectedList {
  const char* list;
  const QxMVCPVarDescriptor* table;
  std::vector<ExpectedRow> rows;
};

int RowCount(const QxMVCPVarDescriptor* table) {
  // Walks the raw table to its nameless closing row without using QxMVCPVarList, so the list's own
  // Count() is checked against an independent number.
  int n = 0;
  while (table[n].name != nullptr) ++n;
  return n;
}

// Every list except the channel list, row by row as the modem defines it.
std::vector<ExpectedList> ExpectedLists() {
  using namespace catalogue;
  // Rows are compared by index, so they stand in table order and not in id order: the USB counters
  // run 106, 105 and the ATM cells 40, 39, 41.
  return {
      {"light",
       LightList(),
       {{17, "ADSL Link Status", MVCP_UINT8, readonly, &AdslStatusOptions()},
        {13, "ADSL Rx Packets", MVCP_UINT32, readonly, nullptr},
        {14, "ADSL Tx Packets", MVCP_UINT32, readonly, nullptr},
        {103, "Ethernet Link Status", MVCP_UINT8, readonly, &EthernetLinkOptions()},
        {15, "Ethernet Rx Packets", MVCP_UINT32, readonly, nullptr},
        {16, "Ethernet Tx Packets", MVCP_UINT32, readonly, nullptr},
        {104, "USB Link Status", MVCP_UINT8, readonly, &UsbLinkOptions()},
        {106, "USB Rx Packets", MVCP_UINT32, readonly, nullptr},
        {105, "USB Tx Packets", MVCP_UINT32, readonly, nullptr}}},
      {"credentials",
       CredentialsList(),
       {{101, "UserName", MVCP_DISPLAYSTR, readwrite, nullptr},
        {102, "Password", MVCP_DISPLAYSTR, readwrite, nullptr}}},
      {"sync test",
       SyncTestList(),
       {{107, "Testing ADSL line for sync", MVCP_UINT8, readonly, &SyncTestOptions()}}},
      {"OAM test",
       OamTestList(),
       {{108, "Testing ATM OAM segment ping", MVCP_UINT8, readonly, &OamTestOptions()}}},
      {"authentication test",
       AuthTestList(),
       {{109, "Testing authentication with server", MVCP_UINT8, readonly, &AuthTestOptions()}}},
      {"ISP test",
       IspTestList(),
       {{110, "Testing ISP connectivity", MVCP_UINT8, readonly, &IspTestOptions()}}},
      {"ADSL",
       AdslList(),
       {{8, "Driver Mode", MVCP_UINT8, readonly, &LineModeOptions()},
        {18, "Data Path", MVCP_UINT8, readonly, &DataPathOptions()},
        {9, "Upstream", MVCP_UINT32, readonly, nullptr},
        {10, "Downstream", MVCP_UINT32, readonly, nullptr},
        {27, "Up Line Attenuation", MVCP_UINT8, readonly, nullptr},
        {28, "Down Line Attenuation", MVCP_UINT8, readonly, nullptr},
        {29, "Up SNR Margin", MVCP_UINT8, readonly, nullptr},
        {30, "Down SNR Margin", MVCP_UINT8, readonly, nullptr},
        {31, "Up Output Power", MVCP_UINT8, readonly, nullptr},
        {32, "Down Output Power", MVCP_UINT8, readonly, nullptr},
        {19, "ADSL FEC", MVCP_UINT32, readonly, nullptr},
        {20, "ADSL CRC", MVCP_UINT32, readonly, nullptr},
        {21, "ADSL HEC", MVCP_UINT32, readonly, nullptr}}},
      {"ATM",
       AtmList(),
       {{40, "ATM Rx Cells", MVCP_UINT32, readonly, nullptr},
        {39, "ATM Tx Cells", MVCP_UINT32, readonly, nullptr},
        {41, "ATM Dropped Cells", MVCP_UINT32, readonly, nullptr}}},
      {"AAL5",
       Aal5List(),
       {{44, "AAL5 Rx Packets", MVCP_UINT32, readonly, nullptr},
        {43, "AAL5 Tx Packets", MVCP_UINT32, readonly, nullptr},
        {46, "AAL5 CRC Errors", MVCP_UINT32, readonly, nullptr}}},
      {"Ethernet",
       EthernetList(),
       {{15, "Ethernet Rx Packets", MVCP_UINT32, readonly, nullptr},
        {16, "Ethernet Tx Packets", MVCP_UINT32, readonly, nullptr}}},
      {"version",
       VersionList(),
       {{11, "ADSL Driver Version", MVCP_DISPLAYSTR, readonly, nullptr},
        {12, "Runtime Software Version", MVCP_DISPLAYSTR, readonly, nullptr}}},
      {"action", ActionList(), {{5, "Action", MVCP_UINT8, writeonly, nullptr}}},
  };
}

TEST(CatalogueLists, EveryRowHasTheModemsIdNameTypeAccessAndOptions) {
  for (const ExpectedList& expected : ExpectedLists()) {
    SCOPED_TRACE(expected.list);
    ASSERT_EQ(RowCount(expected.table), static_cast<int>(expected.rows.size()));
    QxMVCPVarList list(expected.table);
    // A fatal check, because the loop below runs to list.Count() and indexes expected.rows with
    // the same number; a longer list would read past the end of the vector.
    ASSERT_EQ(list.Count(), static_cast<int>(expected.rows.size()));
    for (int i = 0; i < list.Count(); ++i) {
      SCOPED_TRACE(i);
      const ExpectedRow& row = expected.rows[static_cast<std::size_t>(i)];
      const QxMVCPVariable& v = list.Item(i);
      EXPECT_EQ(v.id, row.id);
      EXPECT_EQ(v.name, row.name);
      EXPECT_EQ(v.type, row.type);
      EXPECT_EQ(v.access, row.access);
      EXPECT_EQ(v.option_list, row.options);
      EXPECT_FALSE(v.IsGroup());
      // A list fresh from a table holds no values yet.
      EXPECT_EQ(v.value, "");
    }
  }
}

TEST(CatalogueLists, ChannelListCoversIds50To89FiveVariablesPerChannel) {
  QxMVCPVarList list(catalogue::ChannelList());
  ASSERT_EQ(list.Count(), 40);
  // A plain readable row counts as one value. The later tests show the two other cases: the
  // discovery group counts as its four members, and the write-only action as none.
  EXPECT_EQ(list.ValueCount(), 40);
  struct Offset {
    const char* name;
    std::uint8_t type;
    std::uint32_t access;
    bool encapsulation;
  };
  const Offset offsets[] = {
      {"VPI", MVCP_UINT32, readwrite, false},         {"VCI", MVCP_UINT32, readwrite, false},
      {"Encapsulation", MVCP_UINT8, readwrite, true}, {"Rx Packets", MVCP_UINT32, readonly, false},
      {"Tx Packets", MVCP_UINT32, readonly, false},
  };
  // Index and id are worked out from the literals 5 and 50 instead of ChannelIndex and ChannelId,
  // so a mistake in those helpers cannot hide one in the table. For channel 3 and k = 2 the index
  // is 5 * 2 + 2 = 12 and the id 62.
  for (int channel = 1; channel <= 8; ++channel) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(testing::Message() << "channel " << channel << " offset " << k);
      const QxMVCPVariable& v = list.Item(5 * (channel - 1) + k);
      EXPECT_EQ(v.id, 50 + 5 * (channel - 1) + k);
      EXPECT_EQ(v.name, offsets[k].name);
      EXPECT_EQ(v.type, offsets[k].type);
      EXPECT_EQ(v.access, offsets[k].access);
      // One encapsulation list shared by all eight channels.
      EXPECT_EQ(v.option_list,
                offsets[k].encapsulation ? &catalogue::EncapsulationOptions() : nullptr);
    }
  }
  // Channel 3's VPI is index 10, id 60.
  EXPECT_EQ(ChannelIndex(3, catalogue::kChannelVpi), 10);
  EXPECT_EQ(ChannelId(3, catalogue::kChannelVpi), 60);
  EXPECT_EQ(list.Item(10).id, 60);
  // The last row: index 5 * 7 + 4 = 39 gives id 89, which equals kIdLastChannel.
  EXPECT_EQ(ChannelId(8, catalogue::kChannelTxPackets), 89);
}

TEST(CatalogueLists, DiscoveryListIsOneGroupOfFourResponses) {
  QxMVCPVarList list(catalogue::DiscoveryList());
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.ValueCount(), 4);
  const QxMVCPVariable& group = list.Item(0);
  EXPECT_EQ(group.id, 0);
  EXPECT_EQ(group.name, "Discovery");
  EXPECT_EQ(group.type, MVCP_GROUP);
  EXPECT_EQ(group.access, static_cast<std::uint32_t>(readonly));
  // Fatal, because response_list is dereferenced below.
  ASSERT_TRUE(group.IsGroup());
  struct Member {
    std::uint8_t id;
    const char* name;
    std::uint8_t type;
  };
  const Member members[] = {{1, "Module Name", MVCP_DISPLAYSTR},
                            {2, "Mac Address", MVCP_MACADDRESS},
                            {3, "IP Address", MVCP_IPADDRESS},
                            {4, "Netmask", MVCP_IPADDRESS}};
  const QxMVCPResponseVarList& responses = *group.response_list;
  ASSERT_EQ(responses.Count(), 4);
  ASSERT_EQ(catalogue::DiscoveryResponses().Count(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(responses.Member(i).id, members[i].id);
    EXPECT_EQ(responses.Member(i).name, members[i].name);
    EXPECT_EQ(responses.Member(i).type, members[i].type);
    EXPECT_EQ(responses.Member(i).option_list, nullptr);
    EXPECT_EQ(responses.Member(i).value, "");
  }
  // The list holds a copy: writing into it leaves the catalogue's members alone.
  list.Item(0).response_list->Member(0).value = "QBX-460E";
  EXPECT_EQ(catalogue::DiscoveryResponses().Member(0).value, "");
}

TEST(CatalogueLists, AllVariableListsNamesTheFourteenTablesOnce) {
  const auto lists = catalogue::AllVariableLists();
  ASSERT_EQ(lists.size(), 14u);
  std::vector<const QxMVCPVarDescriptor*> tables;
  for (const auto& named : lists) tables.push_back(named.table);
  // Sorting puts equal pointers side by side, so adjacent_find detects a table that is listed
  // twice. The binary searches below need the sorted order too.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(std::adjacent_find(tables.begin(), tables.end()), tables.end());
  for (const ExpectedList& expected : ExpectedLists()) {
    EXPECT_TRUE(std::binary_search(tables.begin(), tables.end(), expected.table)) << expected.list;
  }
  // Together with the twelve tables found above, these two account for all fourteen entries.
  EXPECT_TRUE(std::binary_search(tables.begin(), tables.end(), catalogue::ChannelList()));
  EXPECT_TRUE(std::binary_search(tables.begin(), tables.end(), catalogue::DiscoveryList()));
}

// One variable id means one variable: wherever an id appears twice it has
// the same name, type and access (the Ethernet counters are in two lists).
TEST(CatalogueLists, AnIdThatAppearsInSeveralListsIsTheSameVariable) {
  // One slot for each value a one-byte id can take, so row->id is a valid index without a check.
  std::vector<const QxMVCPVarDescriptor*> by_id(256, nullptr);
  for (const auto& named : catalogue::AllVariableLists()) {
    // Only the rows of the tables are visited; the members inside the discovery group are not.
    for (const QxMVCPVarDescriptor* row = named.table; row->name != nullptr; ++row) {
      // A reference to the slot, so the assignment below records the first row seen with this id,
      // and later rows are compared with that one. Id 15 is stored from the light table and
      // compared when the Ethernet table is reached.
      const QxMVCPVarDescriptor*& seen = by_id[row->id];
      if (seen == nullptr) {
        seen = row;
        continue;
      }
      // Without the conversion to int the one-byte id would be printed as a character.
      SCOPED_TRACE(testing::Message() << named.name << " id " << int(row->id));
      EXPECT_STREQ(seen->name, row->name);
      EXPECT_EQ(seen->type, row->type);
      EXPECT_EQ(seen->access, row->access);
      EXPECT_EQ(seen->option_list, row->option_list);
    }
  }
}

struct OptionCase {
  const char* list;
  // A pointer to the accessor, so the list is fetched when its case runs and the test goes through
  // the public function.
  const QxOptionList& (*options)();
  std::vector<std::pair<int, const char*>> entries;
};

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(CatalogueOptions, EveryListMapsBothWaysAndIgnoresCase) {
  using namespace catalogue;
  const OptionCase cases[] = {
      {"ADSL status", &AdslStatusOptions, {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}}},
      {"Ethernet link", &EthernetLinkOptions, {{1, "Connected"}, {2, "Idle"}}},
      {"USB link", &UsbLinkOptions, {{1, "Connected"}, {2, "Idle"}}},
      {"sync test", &SyncTestOptions, {{1, "OK"}, {2, "Failure"}}},
      {"OAM test", &OamTestOptions, {{0, "OK"}, {1, "Failure"}}},
      {"authentication test", &AuthTestOptions, {{0, "OK"}, {1, "Failure"}, {2, "PPPoA"}}},
      {"ISP test",
       &IspTestOptions,
       {{1, "Connected"}, {2, "Disconnect"}, {3, "LCP"}, {4, "Authen"}, {5, "NCP"}, {6, "DHCP"}}},
      {"encapsulation", &EncapsulationOptions, {{1, "LLC"}, {2, "VC Mux"}}},
      {"line mode",
       &LineModeOptions,
       {{0, "Link-Down"}, {1, "T1.413"}, {2, "G.Lite"}, {3, "G.DMT"}}},
      {"data path", &DataPathOptions, {{1, "Fast"}, {2, "Interleave"}}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.list);
    const QxOptionList& options = c.options();
    EXPECT_EQ(options.Kind(), static_cast<std::uint32_t>(QX_OPTION_INTEGER));
    EXPECT_FALSE(options.CaseSensitive());
    // Fatal, so that EntryAt(i) below stays within the list.
    ASSERT_EQ(options.Count(), static_cast<int>(c.entries.size()));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const auto& [value, text] = c.entries[i];
      SCOPED_TRACE(text);
      EXPECT_EQ(options.EntryAt(static_cast<int>(i)).value, value);
      EXPECT_EQ(options.EntryAt(static_cast<int>(i)).text, text);
      // Values travel as decimal strings: for encapsulation, "2" becomes "VC Mux", and both "VC
      // Mux" and "vc mux" lead back to "2".
      EXPECT_EQ(options.ValueToText(std::to_string(value)), text);
      EXPECT_EQ(options.TextToValue(text), std::to_string(value));
      EXPECT_EQ(options.TextToValue(Lower(text)), std::to_string(value));
    }
  }
  // The Ethernet and USB lists are equal but separate.
  EXPECT_NE(&EthernetLinkOptions(), &UsbLinkOptions());
}

TEST(CatalogueOptions, SameValueReadsDifferentlyThroughDifferentLists) {
  QxMVCPVarList lights(catalogue::LightList());
  // Item 0 is the ADSL link status and item 3 the Ethernet one, since each link takes three rows.
  EXPECT_EQ(lights.Item(0).option_list->ValueToText("2"), "Connected");
  EXPECT_EQ(lights.Item(3).option_list->ValueToText("2"), "Idle");
  // "OK" is 1 for the sync test but 0 for the OAM and authentication tests.
  EXPECT_EQ(catalogue::SyncTestOptions().TextToValue("OK"), "1");
  EXPECT_EQ(catalogue::OamTestOptions().TextToValue("OK"), "0");
  EXPECT_EQ(catalogue::AuthTestOptions().TextToValue("OK"), "0");
}

// Ids of the elements of a variable section, in order.
std::vector<int> SectionIds(const std::vector<std::uint8_t>& section) {
  std::vector<int> ids;
  // Each element is an id byte, a two-byte length with the high byte first, then the value. The
  // length includes the three head bytes, so adding it to the position lands on the next id: {57,
  // 0x00, 0x04, 0x02} advances by 4.
  std::size_t at = 0;
  while (at + MVCP_ELEMENT_HEAD_SIZE <= section.size()) {
    ids.push_back(section[at]);
    at += (std::size_t{section[at + 1]} << 8) | section[at + 2];
  }
  // Ending exactly at the size shows that the last element is whole and no stray bytes follow.
  // ASSERT_EQ cannot be used here because it needs a function that returns void.
  EXPECT_EQ(at, section.size());
  return ids;
}

TEST(CatalogueRequests, ChannelGetAsksForAllFortyIdsAndSetSendsTwentyFour) {
  QxMVCPVarList channels(catalogue::ChannelList());
  // Fills only the three writable variables of each channel; the counters stay empty, which is
  // harmless because a set leaves them out. Odd channels get "LLC" and even ones a lower-case "vc
  // mux", so the set also goes through the lookup that ignores case.
  for (int n = 1; n <= 8; ++n) {
    channels.Item(ChannelIndex(n, catalogue::kChannelVpi)).value = "0";
    channels.Item(ChannelIndex(n, catalogue::kChannelVci)).value = std::to_string(30 + n);
    channels.Item(ChannelIndex(n, catalogue::kChannelEncapsulation)).value =
        n % 2 ? "LLC" : "vc mux";
  }
  std::vector<std::uint8_t> get;
  // A get carries no values, so each of the 40 ids costs just its three head bytes, 120 in all.
  ASSERT_EQ(BuildVariableSection(channels, MVCP_CMD_GET, get), 40 * 3);
  std::vector<int> expected_get;
  for (int id = 50; id <= 89; ++id) expected_get.push_back(id);
  EXPECT_EQ(SectionIds(get), expected_get);

  std::vector<std::uint8_t> set;
  ASSERT_GT(BuildVariableSection(channels, MVCP_CMD_SET, set), 0);
  // Offsets 0 to 2 are the read-write variables, so each channel adds three ids (55, 56 and 57 for
  // channel 2) and eight channels make twenty-four.
  std::vector<int> expected_set;
  for (int n = 1; n <= 8; ++n) {
    for (int k = 0; k < 3; ++k) expected_set.push_back(ChannelId(n, k));
  }
  EXPECT_EQ(SectionIds(set), expected_set);
  // Channel 2's encapsulation "vc mux" (any case) goes out as 2, channel 1's "LLC" as 1.
  const std::vector<std::uint8_t> channel2_encapsulation = {57, 0x00, 0x04, 0x02};
  // The search accepts the four bytes at any position; the order of the elements has already been
  // checked through SectionIds.
  EXPECT_NE(std::search(set.begin(), set.end(), channel2_encapsulation.begin(),
                        channel2_encapsulation.end()),
            set.end());
  const std::vector<std::uint8_t> channel1_encapsulation = {52, 0x00, 0x04, 0x01};
  EXPECT_NE(std::search(set.begin(), set.end(), channel1_encapsulation.begin(),
                        channel1_encapsulation.end()),
            set.end());
}

TEST(CatalogueRequests, ActionSetSendsId5Alone) {
  QxMVCPVarList action(catalogue::ActionList());
  // The number of kActionStore, written as digits because the row has no option list to translate
  // a text.
  action.Item(0).value = "3";
  std::vector<std::uint8_t> set;
  ASSERT_EQ(BuildVariableSection(action, MVCP_CMD_SET, set), 4);
  // Id 5, a length of 4 that counts the head itself, and one value byte.
  EXPECT_EQ(set, (std::vector<std::uint8_t>{5, 0x00, 0x04, 0x03}));
  // Write-only: a get of the action list asks for nothing.
  std::vector<std::uint8_t> get;
  EXPECT_EQ(BuildVariableSection(action, MVCP_CMD_GET, get), 0);
  EXPECT_EQ(action.ValueCount(), 0);
}

TEST(CatalogueLifetime, BuildIsIdempotentAndKeepsAddresses) {
  // Table rows and copied requests keep raw pointers to the option lists, so a second construction
  // at another address would leave them pointing at the wrong object. Equal addresses before and
  // after show that Build() reuses the existing one.
  const QxOptionList* before = &catalogue::EncapsulationOptions();
  const QxMVCPVarDescriptor* table = catalogue::ChannelList();
  catalogue::Build();
  catalogue::Build();
  EXPECT_EQ(before, &catalogue::EncapsulationOptions());
  EXPECT_EQ(table, catalogue::ChannelList());
}

}  // namespace
