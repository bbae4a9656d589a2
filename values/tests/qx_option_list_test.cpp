// Option lists of the three kinds: finds, the two conversions, Append/Clear.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exception.h"
#include "values/qx_option_list.h"

namespace {

// The null text ends the table, not the value: the 0 in the last row is ignored, while the 0 of
// "Idle" is a real value.
const QxOptionRow kStatusRows[] = {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};
// Values that do not start at 0: the value is looked up, never the position.
const QxOptionRow kResultRows[] = {{1, "OK"}, {2, "Failure"}, {0, nullptr}};

// Googletest builds a new fixture for each test, so a test may append to or clear these lists
// without disturbing the others.
class IntegerOptions : public ::testing::Test {
 protected:
  QxOptionList status{kStatusRows, QX_OPTION_INTEGER, false};
  QxOptionList results{kResultRows, QX_OPTION_INTEGER, false};
};

TEST_F(IntegerOptions, ValueToTextAndBack) {
  struct Case {
    const QxOptionList* list;
    std::string value, text;
  };
  const std::vector<Case> cases = {
      {&status, "0", "Idle"}, {&status, "1", "Connecting"}, {&status, "2", "Connected"},
      {&results, "1", "OK"},  {&results, "2", "Failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.list->ValueToText(c.value), c.text);
    EXPECT_EQ(c.list->TextToValue(c.text), c.value);
  }
  EXPECT_EQ(results.ValueToText("0"), "0");          // no entry has value 0
  EXPECT_EQ(status.ValueToText(" 2"), "Connected");  // read as an integer
  // Values are compared as numbers, so "$1" and "1" find the same entry. The way back writes plain
  // decimal: "Connecting" gives "1" whatever spelling was read.
  EXPECT_EQ(status.ValueToText("$1"), "Connecting");
}

TEST_F(IntegerOptions, DisplayTextsMatchWithoutRegardToCase) {
  EXPECT_EQ(status.TextToValue("CONNECTED"), "2");
  EXPECT_EQ(status.TextToValue("connecting"), "1");
  EXPECT_EQ(status.FindByText("iDLE"), 0);
  // The comparison trims nothing; the trailing blank makes the lengths differ, five against four.
  EXPECT_EQ(status.FindByText("Idle "), -1);
}

// A conversion gives no sign that nothing matched, as the input simply comes back. A caller that
// needs to know has to use a Find method and test for -1.
TEST_F(IntegerOptions, UnknownValuesAndTextsPassUnchanged) {
  EXPECT_EQ(status.ValueToText("7"), "7");
  EXPECT_EQ(status.ValueToText("-1"), "-1");
  EXPECT_EQ(status.TextToValue("Unplugged"), "Unplugged");
  EXPECT_EQ(status.TextToValue(""), "");
}

// The marker is recognised before any conversion and only in this exact spelling; "(null)" in
// small letters raises like other text that is not a number.
TEST_F(IntegerOptions, NullValueNeverRaises) {
  EXPECT_EQ(status.FindByValue("(NULL)"), -1);
  EXPECT_EQ(status.ValueToText("(NULL)"), "(NULL)");
}

TEST_F(IntegerOptions, NonIntegerValueTextRaisesTheConversionError) {
  for (const char* text : {"Idle", "", "1.0", "(null)"}) {
    SCOPED_TRACE(text);
    try {
      status.ValueToText(text);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
    }
  }
  // An empty list converts nothing.
  QxOptionList empty(QX_OPTION_INTEGER, false);
  // The same text raises in a filled list; here the search ends before the conversion.
  EXPECT_EQ(empty.FindByValue("Idle"), -1);
  EXPECT_EQ(empty.ValueToText("Idle"), "Idle");
}

// Ignoring case, "SAME" already matches "Same" at index 0 and so gives the value 5. With case
// regarded, "same" passes over indexes 0 and 1 and is found at 2, while "SAME" matches nothing.
TEST_F(IntegerOptions, DuplicateTextsFindTheLowerIndex) {
  const QxOptionRow rows[] = {{5, "Same"}, {6, "Other"}, {7, "same"}, {0, nullptr}};
  const QxOptionList list(rows, QX_OPTION_INTEGER, false);
  EXPECT_EQ(list.FindByText("SAME"), 0);
  EXPECT_EQ(list.TextToValue("same"), "5");
  const QxOptionList sensitive(rows, QX_OPTION_INTEGER, true);
  EXPECT_EQ(sensitive.FindByText("same"), 2);
  EXPECT_EQ(sensitive.FindByText("SAME"), -1);
}

TEST_F(IntegerOptions, AppendAddsAfterAndClearEmpties) {
  // The very first row ends this table, so its value 9 is not added and the list keeps its three
  // entries.
  const QxOptionRow none[] = {{9, nullptr}};
  status.Append(none);
  status.Append(nullptr);
  EXPECT_EQ(status.Count(), 3);

  status.Append(kResultRows);
  // EntryAt does not check its index, so a shorter list must stop the test before the accesses
  // below.
  ASSERT_EQ(status.Count(), 5);
  EXPECT_EQ(status.EntryAt(2).text, "Connected");
  EXPECT_EQ(status.EntryAt(3).value, 1);
  EXPECT_EQ(status.EntryAt(4).text, "Failure");
  // Value 1 now occurs twice, at index 1 as "Connecting" and at index 3 as "OK".
  EXPECT_EQ(status.ValueToText("1"), "Connecting");  // first match wins

  status.Clear();
  EXPECT_EQ(status.Count(), 0);
  EXPECT_EQ(status.FindByText("Idle"), -1);
}

TEST(OptionListOwnership, EntriesOwnTheirStrings) {
  std::string text = "Volatile";
  std::string value = "v";
  QxOptionList list(QX_OPTION_TEXT, false);
  {
    const QxOptionRow rows[] = {{0, text.c_str(), value.c_str()}, {0, nullptr}};
    list.Append(rows);
  }
  // The new text has the same eight characters in length, so it can be written over the old
  // buffer; an entry that had kept the pointer instead of a copy would show the change.
  text.assign("changed!");
  value.assign("w");
  EXPECT_EQ(list.EntryAt(0).text, "Volatile");
  EXPECT_EQ(list.EntryAt(0).value_text, "v");
}

// The value column plays no part for this kind, hence the zeros. Matching takes the whole string:
// "LLC2" differs in length from "LLC" and comes back unchanged, where a prefix list would have
// matched it.
TEST(TextOptions, WholeStringsBothWays) {
  const QxOptionRow rows[] = {{0, "Bridged", "LLC"}, {0, "Routed", "VC-MUX"}, {0, nullptr}};
  const QxOptionList list(rows, QX_OPTION_TEXT, false);
  EXPECT_EQ(list.ValueToText("llc"), "Bridged");
  EXPECT_EQ(list.ValueToText("LLC2"), "LLC2");
  EXPECT_EQ(list.TextToValue("ROUTED"), "VC-MUX");
  EXPECT_EQ(list.FindByValue("Idle"), -1);  // no integer conversion, no error
  const QxOptionList sensitive(rows, QX_OPTION_TEXT, true);
  EXPECT_EQ(sensitive.ValueToText("llc"), "llc");
  EXPECT_EQ(sensitive.ValueToText("LLC"), "Bridged");
}

// The matched front is replaced by the entry's own spelling and the rest is copied as given.
// "VERSION 9" loses the eight characters of "Version " and becomes "V9", so going there and back
// turns "v9" into "V9".
TEST(PrefixOptions, CodeAndWordSwapInFrontOfTheRest) {
  const QxOptionRow rows[] = {{0, "Version ", "V"}, {0, nullptr}};
  const QxOptionList list(rows, QX_OPTION_PREFIX, false);
  EXPECT_EQ(list.ValueToText("V123"), "Version 123");
  EXPECT_EQ(list.TextToValue("Version 123"), "V123");
  EXPECT_EQ(list.ValueToText("v9"), "Version 9");  // ASCII case ignored
  EXPECT_EQ(list.TextToValue("VERSION 9"), "V9");
  EXPECT_EQ(list.ValueToText("X1"), "X1");
  EXPECT_EQ(list.TextToValue("Versio"), "Versio");  // shorter than the entry text

  const QxOptionList sensitive(rows, QX_OPTION_PREFIX, true);
  EXPECT_EQ(sensitive.ValueToText("v9"), "v9");
}

// An empty prefix fits before any text, and nothing is cut off. Since the first match wins,
// entries after such a row could not be found by value.
TEST(PrefixOptions, EmptyEntryStringMatchesEverything) {
  const QxOptionRow rows[] = {{0, "Unknown: ", ""}, {0, nullptr}};
  const QxOptionList list(rows, QX_OPTION_PREFIX, false);
  EXPECT_EQ(list.FindByValue("anything"), 0);
  EXPECT_EQ(list.ValueToText("42"), "Unknown: 42");
  EXPECT_EQ(list.TextToValue("Unknown: 42"), "42");
}

// The accented pair differs by 0x20, 0xE9 against 0xC9, and so do 0xF7 and 0xD7, but those two are
// signs, not one letter in two cases, and must stay different.
TEST(TextEquality, Latin1LettersFoldWithoutRegardToCase) {
  EXPECT_TRUE(QxTextEquals("\xC9t\xE9", "\xE9T\xC9", false));  // accented E
  EXPECT_FALSE(QxTextEquals("\xC9t\xE9", "\xE9T\xC9", true));
  EXPECT_FALSE(QxTextEquals("\xD7", "\xF7", false));  // multiplication vs division sign
  EXPECT_FALSE(QxTextEquals("ab", "abc", false));
  EXPECT_TRUE(QxTextEquals("", "", false));
}

}  // namespace
