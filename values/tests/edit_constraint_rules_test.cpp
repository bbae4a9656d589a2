// The widget-free rules of constrained edit boxes: reading constraint texts,
// the typing filter of each kind, the check on leaving a box, QxNumList.

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/edit_constraint_rules.h"
#include "values/qx_num_list.h"

namespace {

// The letter n has two roles: followed by a number it sets the minimum, while after the length it
// is the flag that forbids an empty value. In "l4fnaw120e;" the letters f, n and a are therefore
// three flags of the length 4, then come the width 120 and the exit character ';'.
TEST(EditConstraintSpec, ReadsKindBoundsLengthFlagsWidthAndExit) {
  const EditConstraintSpec vpi = ParseEditConstraint("%u{n0x255l3a}");
  EXPECT_EQ(vpi.kind, 'u');
  EXPECT_EQ(vpi.minimum, 0);
  EXPECT_EQ(vpi.maximum, 255);
  EXPECT_EQ(vpi.max_length, 3);
  EXPECT_EQ(vpi.length_flags, EDIT_LENGTH_AUTO_NEXT);

  const EditConstraintSpec list = ParseEditConstraint("%n.{n0x255l4fnaw120e;}");
  EXPECT_EQ(list.kind, 'n');
  EXPECT_EQ(list.delimiter, '.');
  EXPECT_EQ(list.max_length, 4);
  EXPECT_EQ(list.length_flags, EDIT_LENGTH_EXACT | EDIT_LENGTH_NOT_EMPTY | EDIT_LENGTH_AUTO_NEXT);
  EXPECT_EQ(list.width_px, 120);
  EXPECT_EQ(list.exit_char, ';');

  // Bounds may come in either order and may be negative; here the maximum -1.5 is written before
  // the minimum -20.
  const EditConstraintSpec real = ParseEditConstraint("%f{x-1.5n-20}");
  EXPECT_EQ(real.minimum, -20);
  EXPECT_EQ(real.maximum, -1.5);
}

// DBL_MIN is the smallest positive normal double, not the most negative one. A "%f" without bounds
// therefore starts just above zero, which is why the check on leaving the box refuses "0" and "-3"
// for it.
TEST(EditConstraintSpec, DefaultBoundsByKind) {
  struct Case {
    const char* spec;
    double minimum, maximum;
  };
  const Case cases[] = {
      {"%i", -2147483648.0, 2147483647.0},
      {"%u", 0, 4294967295.0},
      {"%f", DBL_MIN, DBL_MAX},
      {"%s", DBL_MIN, DBL_MAX},
      {"%h", DBL_MIN, DBL_MAX},
      {"%n,", DBL_MIN, DBL_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const EditConstraintSpec spec = ParseEditConstraint(c.spec);
    EXPECT_EQ(spec.minimum, c.minimum);
    EXPECT_EQ(spec.maximum, c.maximum);
    // Zero stands for not given: without a length in the constraint, the later check does not
    // limit how long the text is.
    EXPECT_EQ(spec.max_length, 0);
    EXPECT_EQ(spec.exit_char, 0);
  }
}

// The bad texts cover a missing or unknown kind, a capital kind letter, a missing delimiter for n,
// an unclosed brace, option letters without their number or character, and text left over after
// the kind or the closing brace.
TEST(EditConstraintSpec, MalformedConstraintTextsRaiseMinusTwo) {
  const char* const bad[] = {
      "",       "%",     "u{n0}", "%x",  "%U",    "%n",  "%u{n0x255", "%u{q1}",  "%u{l}",
      "%u{la}", "%u{n}", "%u{e}", "%u}", "%u{w}", "%sx", "%n.x",      "%u{n0}x",
  };
  for (const char* spec : bad) {
    SCOPED_TRACE(spec);
    // Googletest allows one stderr capture at a time, so each round has to fetch its own with
    // GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    try {
      ParseEditConstraint(spec);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), -2);
      // The message is the table's, word for word; the constraint text
      // goes to the log only.
      EXPECT_EQ(e.Message(), "(QxCommon) Bad format specifier of edit's constraint!");
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(std::string("\"") + spec + "\""), std::string::npos) << logged;
  }
}

// A number run that has the characters of a number but does not convert is
// the platform conversion's error, code 0 and its own message, not -2.
TEST(EditConstraintSpec, NumbersThatDoNotConvertRaiseTheConversionsError) {
  struct Case {
    const char* spec;
    const char* run;
    // Chooses the conversion that must fail: bounds after n and x are read as floating-point
    // numbers, the length after l and the width after w as integers.
    bool integer;
  };
  const Case cases[] = {
      {"%u{n1-2}", "1-2", false},
      {"%u{x.}", ".", false},
      {"%f{n0x1.5.2}", "1.5.2", false},
      {"%i{n-}", "-", false},
      {"%u{l99999999999}", "99999999999", true},
      {"%s{w4294967296}", "4294967296", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The expected message is obtained by running the conversion directly on the same characters,
    // so the test does not depend on its wording. It also shows that the whole run is handed over:
    // "1-2" is not cut to 1 at the minus sign.
    std::string expected;
    try {
      if (c.integer) {
        StrToInt(c.run);
      } else {
        StrToFloat(c.run);
      }
      FAIL() << "the conversion took " << c.run;
    } catch (const Exception& e) {
      ASSERT_EQ(e.HelpContext(), 0);
      expected = e.Message();
    }
    try {
      ParseEditConstraint(c.spec);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
      EXPECT_EQ(e.Message(), expected);
    }
  }
}

// Splitting only looks for the next percent sign and judges nothing: " junk" stays with the piece
// before it, although ParseEditConstraint refuses trailing text such as in "%sx". Counting does
// look at the letter after the percent sign, so its result can be smaller than the number of
// pieces.
TEST(EditConstraintSpec, FormatsSplitAtEveryLaterPercent) {
  EXPECT_EQ(SplitConstraintFormat("%u{n0x255}%u{n0x255}"),
            (std::vector<std::string>{"%u{n0x255}", "%u{n0x255}"}));
  EXPECT_EQ(SplitConstraintFormat("%s"), (std::vector<std::string>{"%s"}));
  EXPECT_EQ(SplitConstraintFormat("%s junk%h"), (std::vector<std::string>{"%s junk", "%h"}));
  EXPECT_TRUE(SplitConstraintFormat("").empty());

  EXPECT_EQ(CountFormatEdits("%u%u%u%u"), 4);
  EXPECT_EQ(CountFormatEdits("%h{l2}%h{l2}%h{l2}"), 3);
  EXPECT_EQ(CountFormatEdits("%x%s%"), 1);  // %x names no edit, a final % neither
  EXPECT_EQ(CountFormatEdits("%%s"), 0);    // the scan goes on two past each %
}

struct FilterCase {
  const char* spec;
  const char* text;
  // Zero-based index of the first character that may not stand there; in "25a" that is 2.
  std::size_t refused;  // npos: the text may stand
};

// The rules depend on position as well as on the character. A minus may only lead, so "1-2" fails
// at 1; a second point fails, so "1.5." fails at 3. In a number list the delimiter may neither
// come first nor follow another one, so "1..2" fails at 2.
TEST(EditConstraintFilter, FirstRefusedCharacterByKind) {
  const std::size_t ok = std::string_view::npos;
  const FilterCase cases[] = {
      {"%u", "25", ok},     {"%u", "25a", 2},     {"%u", "-1", 0},    {"%i", "-12", ok},
      {"%i", "1-2", 1},     {"%i", "--", 1},      {"%f", "-1.5", ok}, {"%f", "1.5.", 3},
      {"%f", "1.-", 2},     {"%h", "09afAF", ok}, {"%h", "0g", 1},    {"%s", "any thing!", ok},
      {"%n.", "1.2.3", ok}, {"%n.", ".1", 0},     {"%n.", "1..2", 2}, {"%n,", "1,2.", 3},
      {"%u", "", ok},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + c.text);
    EXPECT_EQ(FirstRefusedCharacter(ParseEditConstraint(c.spec), c.text), c.refused);
  }
}

struct CheckCase {
  const char* spec;
  const char* text;
  // 0 means that the text must be accepted; the negative codes name the rule that was broken.
  int code;
  const char* message;  // null: only the code is compared
};

TEST(EditConstraintCheck, WholeValuesOnLeavingTheBox) {
  const CheckCase cases[] = {
      {"%u{n0x255l3a}", "255", 0, nullptr},
      {"%u{n0x255l3a}", "256", -8, "(QxCommon) Please enter a number between 0 and 255!"},
      {"%u{n1x8l1a}", "0", -8, "(QxCommon) Please enter a number between 1 and 8!"},
      {"%u{n1x8l1a}", "9", -8, nullptr},
      {"%u{n1x8l1a}", "8", 0, nullptr},
      {"%i", "-2147483648", 0, nullptr},
      {"%i", "2147483648", -8,
       "(QxCommon) Please enter a number between -2147483648 and 2147483647!"},
      {"%f", "0", -8,
       "(QxCommon) Please enter a number between 2.2250738585072E-308 and 1.79769313486232E308!"},
      {"%f", "-3", -8, nullptr},
      {"%f", "0.5", 0, nullptr},
      {"%f{n-1x1}", "-0.5", 0, nullptr},
      {"%s{l8f}", "1234567", -5, "(QxCommon) Please enter a string whose length is 8!"},
      {"%s{l8f}", "12345678", 0, nullptr},
      {"%s{l8}", "123456789", -4, "(QxCommon) Please enter a string whose length is less than 8!"},
      {"%h{l8}", "123456789", -6,
       "(QxCommon) Please enter a hex string whose length is less than 8!"},
      {"%h{l4f}", "abc", -7, "(QxCommon) Please enter a hex string whose length is 4!"},
      {"%s{l0n}", "", -3, "(QxCommon) Empty value is not allowed!"},
      {"%s", "", 0, nullptr},
      {"%u{n5}", "", 0, nullptr},  // empty without the flag n passes
      {"%u{n5}", "(NULL)", 0, nullptr},
      {"%s{l2n}", "(NOTDONE)", 0, nullptr},
      {"%n.{n0x255l4f}", "1.2.3", -10,
       "(QxCommon) Please enter a delimited number string with delimiter '.'.\n"
       "Here,the count of the number is equal to 4!"},
      {"%n.{n0x255l4f}", "1.2.3.4", 0, nullptr},
      {"%n.{l3}", "1.2.3.4", -9,
       "(QxCommon) Please enter a delimited number string with delimiter '.'.\n"
       "Here,the count of the number is less than 3!"},
      {"%n.{n1x255}", "10.0.256", -11,
       "(QxCommon) Please enter a delimited number string with delimiter '.'.\n"
       "Here,each number is between 1 and 255!"},
      {"%n,{n1x9}", "1,2,", -11, nullptr},  // a trailing delimiter adds a 0
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " \"" + c.text + "\"");
    const EditCheck check = CheckEditValue(ParseEditConstraint(c.spec), c.text);
    // Accepted rows are done here, so code and message are compared for refusals alone.
    if (c.code == 0) {
      EXPECT_TRUE(check.accepted()) << check.message;
      continue;
    }
    EXPECT_EQ(check.code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(check.message, c.message);
    }
  }
}

// UnsignedBound drops the fraction and clamps to the 32-bit range. The default bounds DBL_MIN and
// DBL_MAX thus become 0 and 4294967295, and kind n takes a 0 that "%f" with the same defaults
// refuses.
TEST(EditConstraintCheck, KindNWithoutBoundsTakesEveryUnsignedNumber) {
  const EditConstraintSpec spec = ParseEditConstraint("%n.");
  EXPECT_TRUE(CheckEditValue(spec, "0.4294967295").accepted());
  EXPECT_EQ(UnsignedBound(DBL_MIN), 0u);
  EXPECT_EQ(UnsignedBound(DBL_MAX), 4294967295u);
  EXPECT_EQ(UnsignedBound(-7), 0u);
  EXPECT_EQ(UnsignedBound(255.9), 255u);
  // Only an explicit bound narrows it.
  EXPECT_EQ(CheckEditValue(ParseEditConstraint("%n.{n1}"), "0.5").code, -11);
}

// Text that is not empty gives one number more than it has delimiters, and an empty stretch counts
// as 0: "1.." gives 1, 0, 0. Empty text gives no numbers at all. 4294967296 is 2 to the power of
// 32, so it wraps to 0.
TEST(QxNumList, ParsesCountsAndBounds) {
  struct Case {
    char delimiter;
    const char* text;
    std::vector<unsigned> numbers;
  };
  const Case cases[] = {
      {'.', "", {}},
      {'.', "10.0.0.1", {10, 0, 0, 1}},
      {'.', "1..", {1, 0, 0}},
      {',', "12.9,3", {12, 3}},  // after "." up to the delimiter nothing counts
      {',', "4294967296", {0}},  // 32-bit unsigned arithmetic wraps
      {',', ",", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QxNumList<unsigned int> list;
    EXPECT_EQ(list.Delimiter(), '.');
    // Has to come before Parse, which splits the text at the delimiter set by then.
    list.SetDelimiter(c.delimiter);
    list.Parse(c.text);
    // Stops the test on a wrong count, because the loop below indexes the expected numbers by the
    // list's own count.
    ASSERT_EQ(list.Count(), static_cast<int>(c.numbers.size()));
    for (int i = 0; i < list.Count(); ++i)
      EXPECT_EQ(list[i], c.numbers[static_cast<std::size_t>(i)]);
  }
  QxNumList<unsigned int> list;
  EXPECT_TRUE(list.AllWithin(5, 6));  // empty
  // Both ends belong to the range: 5 and 6 lie within 5 to 6, but 5 falls below 6 to 9 and 6 lies
  // above 0 to 5.
  list.Parse("5.6");
  EXPECT_TRUE(list.AllWithin(5, 6));
  EXPECT_FALSE(list.AllWithin(6, 9));
  EXPECT_FALSE(list.AllWithin(0, 5));
}

}  // namespace
