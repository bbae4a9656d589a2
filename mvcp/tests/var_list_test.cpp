// Variable lists built from descriptor tables: counts, deep copies and
// appends.

#include <gtest/gtest.h>

#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "values/qx_option_list.h"

namespace {

// Builds variable lists from small constant tables and checks their counts, copies, moves, appends
// and index errors. The tables cover a group with four members, a read-only variable with an
// option list, a write-only one with an initial value and a read-write one. Tests that change a
// list build their own from these tables, so no change leaks from one test into another. The copy
// tests edit one list and then look at the other, which is how a shallow copy would show up.
const QxOptionRow kRows[] = {{0, "Idle"}, {1, "Up"}, {0, nullptr}};
const QxOptionList kOptions(kRows, QX_OPTION_INTEGER, false);

// Only the second row has an initial value; the others leave it null, which must arrive in the
// list as an empty string. The empty last row has a null name and ends the table.
const QxMVCPMemberDescriptor kMembers[] = {
    {1, "Module Name", MVCP_DISPLAYSTR},
    {2, "Mac Address", MVCP_MACADDRESS, nullptr, "000000000000"},
    {3, "IP Address", MVCP_IPADDRESS},
    {4, "Netmask", MVCP_IPADDRESS},
    {},
};
const QxMVCPResponseVarList kResponses(kMembers);

// Constant tables are plain aggregates: this one is evaluated at compile time.
constexpr QxMVCPVarDescriptor kDiscovery[] = {
    {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kResponses, nullptr},
    {0, nullptr},
};
// The constexpr table stores only the address of kResponses, which is a constant for an object of
// static storage, so the members need not be built at compile time.
static_assert(kDiscovery[0].response_list == &kResponses);

constexpr QxMVCPVarDescriptor kMixed[] = {
    {17, "Status", MVCP_UINT8, readonly, &kOptions},
    {5, "Mode", MVCP_UINT8, writeonly, nullptr, nullptr, "3"},
    {101, "UserName", MVCP_DISPLAYSTR, readwrite},
    {},
};

// The single row has a null name, so it is the end mark and not a variable. A null table pointer
// gives the same empty list.
TEST(VarList, TableEndingAtItsFirstRowIsEmpty) {
  constexpr QxMVCPVarDescriptor kEmpty[] = {{}};
  const QxMVCPVarList list(kEmpty);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.ValueCount(), 0);
  EXPECT_EQ(QxMVCPVarList(nullptr).Count(), 0);
}

// The one group counts as 1 in Count() but as its 4 members in ValueCount().
TEST(VarList, DiscoveryListCountsItsMembersAsValues) {
  const QxMVCPVarList list(kDiscovery);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.ValueCount(), 4);
  const QxMVCPVariable& group = list.Item(0);
  ASSERT_TRUE(group.IsGroup());
  EXPECT_EQ(group.response_list->Count(), 4);
  EXPECT_EQ(group.response_list->Member(1).name, "Mac Address");
  EXPECT_EQ(group.response_list->Member(1).type, MVCP_MACADDRESS);
  EXPECT_EQ(group.response_list->Member(1).value, "000000000000");
  EXPECT_EQ(group.response_list->Member(3).id, 4);
}

TEST(VarList, ValueCountFollowsTheReadBit) {
  const QxMVCPVarList list(kMixed);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ValueCount(), 2);  // the write-only variable counts 0
}

TEST(VarList, VariablesCopyTheirDescriptors) {
  const QxMVCPVarList list(kMixed);
  const QxMVCPVariable& status = list.Item(0);
  EXPECT_EQ(status.id, 17);
  EXPECT_EQ(status.name, "Status");
  EXPECT_EQ(status.type, MVCP_UINT8);
  EXPECT_EQ(status.access, static_cast<std::uint32_t>(readonly));
  EXPECT_EQ(status.option_list, &kOptions);
  EXPECT_FALSE(status.IsGroup());
  EXPECT_EQ(status.value, "");
  EXPECT_EQ(list.Item(1).value, "3");
}

TEST(VarList, CopiesAreDeepMembersIncluded) {
  QxMVCPVarList source(kDiscovery);
  // The group stays at index 0 and the three kMixed rows follow, so Status is at 1, Mode at 2 and
  // UserName at 3.
  source.Append(kMixed);
  source.name = "Source";
  // This writes to the list's own copy of the members; the shared constant kResponses keeps its
  // empty value.
  source.Item(0).response_list->Member(0).value = "QBX-460E";
  source.Item(3).value = "alice";

  QxMVCPVarList copy(source);
  EXPECT_EQ(copy.name, "");  // the name is not carried over
  EXPECT_EQ(copy.Count(), 4);
  EXPECT_EQ(copy.Item(0).response_list->Member(0).value, "QBX-460E");
  copy.Item(0).response_list->Member(0).value = "changed";
  copy.Item(3).value = "bob";
  EXPECT_EQ(source.Item(0).response_list->Member(0).value, "QBX-460E");
  EXPECT_EQ(source.Item(3).value, "alice");
  // Option lists stay shared.
  EXPECT_EQ(copy.Item(1).option_list, source.Item(1).option_list);

  QxMVCPVarList assigned(kMixed);
  assigned.name = "Kept";
  assigned.Assign(source);
  EXPECT_EQ(assigned.name, "Kept");
  EXPECT_EQ(assigned.Count(), 4);
  // Changing a member in the assigned list must not reach the source, which shows that assignment
  // copies as deeply as construction does.
  assigned.Item(0).response_list->Member(2).value = "10.0.0.1";
  EXPECT_EQ(source.Item(0).response_list->Member(2).value, "");

  assigned.Assign(assigned);  // assigning itself keeps everything
  EXPECT_EQ(assigned.Count(), 4);
  EXPECT_EQ(assigned.Item(3).value, "alice");
}

// A move hands the variables over without a copy: the values, the members
// and the shared option lists arrive, the source is left empty, and like a
// copy a move carries no name.
TEST(VarList, MovesHandTheVariablesOverAndCarryNoName) {
  QxMVCPVarList source(kDiscovery);
  source.Append(kMixed);
  source.name = "Source";
  source.Item(0).response_list->Member(0).value = "QBX-460E";
  // Keeps the pointer before the move, since the source has no Item(1) to compare with afterwards.
  const QxOptionList* shared = source.Item(1).option_list;

  QxMVCPVarList moved(std::move(source));
  EXPECT_EQ(moved.name, "");
  ASSERT_EQ(moved.Count(), 4);
  EXPECT_EQ(moved.Item(0).response_list->Member(0).value, "QBX-460E");
  EXPECT_EQ(moved.Item(1).option_list, shared);
  EXPECT_EQ(source.Count(), 0);  // NOLINT(bugprone-use-after-move): left empty on purpose

  // Starts with three variables of its own, so the count of 4 afterwards proves they were replaced
  // and not added to.
  QxMVCPVarList assigned(kMixed);
  assigned.name = "Kept";
  assigned = std::move(moved);
  EXPECT_EQ(assigned.name, "Kept");
  EXPECT_EQ(assigned.Count(), 4);
  EXPECT_EQ(moved.Count(), 0);  // NOLINT(bugprone-use-after-move)

  QxMVCPVarList taken;
  taken.Assign(std::move(assigned));
  EXPECT_EQ(taken.Item(0).response_list->Member(0).value, "QBX-460E");
  // Without the self check in Assign, the clearing of the source would empty this very list.
  taken.Assign(std::move(taken));  // taking itself keeps everything
  EXPECT_EQ(taken.Count(), 4);
}

TEST(VarList, AppendKeepsOldVariablesAtTheirIndexes) {
  QxMVCPVarList list(kMixed);
  list.Item(2).value = "typed";
  list.Append(kDiscovery);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Item(0).id, 17);
  EXPECT_EQ(list.Item(2).value, "typed");
  EXPECT_EQ(list.Item(3).name, "Discovery");
  // The mixed rows give 2 values, as Mode is write-only, and the group adds its 4 members.
  EXPECT_EQ(list.ValueCount(), 2 + 4);
}

TEST(VarList, IndexOutsideTheListRaises) {
  QxMVCPVarList list(kMixed);
  // Takes an index below the range, the first one past the end (Count() is 3) and one far beyond
  // it.
  for (int index : {-1, 3, 1000}) {
    try {
      list.Item(index);
      // Reached only when Item returned instead of raising, so a missing error fails the test.
      ADD_FAILURE() << index;
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), -12);
    }
  }
  // The const object selects the const overload of Member, which has to check the index as well; 4
  // equals its count.
  const QxMVCPResponseVarList members(kMembers);
  EXPECT_THROW(members.Member(4), Exception);
}

TEST(ResponseVarList, AssignReplacesAndCopiesDeeply) {
  QxMVCPResponseVarList source(kMembers);
  source.Member(0).value = "one";
  QxMVCPResponseVarList target(kMembers);
  // Doubles the target to 8 members, so that a result of 4 shows that Assign discards what was
  // there.
  target.Append(kMembers);
  ASSERT_EQ(target.Count(), 8);
  target.Assign(source);
  ASSERT_EQ(target.Count(), 4);
  EXPECT_EQ(target.Member(0).value, "one");
  target.Member(0).value = "two";
  EXPECT_EQ(source.Member(0).value, "one");
}

}  // namespace
