// The platform's text conversions: integers, floating point, date-times and
// the C library's lenient readers.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "platform/conversions.h"
#include "platform/exception.h"

namespace {

// Hexadecimal digits fill the 32-bit pattern, so $FFFFFFFF is -1 although 4294967295 would not fit
// an int. A sign before the $ negates the result: -$10 is -16.
TEST(StrToInt, AcceptedTexts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {" 12", 12},
      {"12 ", 12},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"$FF", 255},
      {"0x10", 16},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToInt(text), value);
  }
}

// The limits are tight: 2147483648 is one past INT_MAX, and $123456789 has nine digits where 32
// bits hold eight. A sign must touch its digits, so "- 1" fails.
TEST(StrToInt, RefusedTextsRaiseCodeZeroNamingTheText) {
  for (const char* text : {"", " ", "abc", "1a", "1.5", "2147483648", "-2147483649",
                           "99999999999999999999", "$", "0x", "$123456789", "- 1", "+"}) {
    SCOPED_TRACE(text);
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

TEST(FloatToStr, GeneralFormWithFifteenDigits) {
  // Sixteen digits before the point are one too many: 1234567890123456 is rounded and takes the
  // exponent form, and 999999999999999.9 rounds up to 1000000000000000, hence 1E15. At the small
  // end 0.00001 stays plain and 0.000001 becomes 1E-6.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {1.5e-7, "1.5E-7"},
      {-1.5e300, "-1.5E300"},
      {100.0, "100"},
      {12.5, "12.5"},
      {999999999999999.9, "1E15"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FloatToStr(value), text);
  }
  EXPECT_EQ(FloatToStr(NAN), "NAN");
  EXPECT_EQ(FloatToStr(-INFINITY), "-INF");
}

// Stricter than the C library's strtod, which takes inf, nan and 0x10 and stops early at "1,5".
// The whole text must be a decimal number, blanks around it aside, and 1e999 is refused instead of
// becoming infinity.
TEST(StrToFloat, AcceptedAndRefused) {
  const std::vector<std::pair<std::string, double>> good = {
      {"1", 1.0},  {"-2.5", -2.5},  {" 0.1 ", 0.1},     {".5", 0.5},
      {"5.", 5.0}, {"1e3", 1000.0}, {"1.5E-7", 1.5e-7}, {"+4", 4.0},
  };
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    EXPECT_DOUBLE_EQ(StrToFloat(text), value);
  }
  for (const char* text : {"", ".", "1,5", "e5", "1e", "1.2.3", "inf", "nan", "0x10", "1e999"}) {
    SCOPED_TRACE(text);
    try {
      StrToFloat(text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
      EXPECT_NE(e.Message().find(std::string("'") + text + "'"), std::string::npos);
    }
  }
}

TEST(FloatText, FifteenDigitTextsSurviveTheRoundTrip) {
  for (double value : {0.1, 1.0 / 3.0, 123.456, -9.87654321e-12, 6.02214076e23}) {
    const std::string text = FloatToStr(value);
    // Texts are compared, not doubles: 0.333333333333333 reads back as a slightly different number
    // than 1.0 / 3.0, but that number prints as the same fifteen digits.
    EXPECT_EQ(FloatToStr(StrToFloat(text)), text);
  }
}

TEST(DateTime, EncodeAndDecodeKnownDays) {
  struct Case {
    DateTimeParts parts;
    double value;
  };
  // Whole days count from 1899/12/30 and the fraction is the time of day. Before that day the
  // fraction still runs forward from midnight: -1.25 is day -1, 1899/12/29, plus a quarter of a
  // day, 06:00.
  const std::vector<Case> cases = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},      {{1899, 12, 31, 0, 0, 0, 0}, 1.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},        {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{2023, 3, 15, 18, 0, 0, 0}, 45000.75}, {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0},     {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
      {{2024, 2, 29, 0, 0, 0, 0}, 45351.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.parts), c.value);
    const DateTimeParts p = DecodeDateTime(c.value);
    EXPECT_EQ(p.year, c.parts.year);
    EXPECT_EQ(p.month, c.parts.month);
    EXPECT_EQ(p.day, c.parts.day);
    EXPECT_EQ(p.hour, c.parts.hour);
    EXPECT_EQ(p.minute, c.parts.minute);
  }
  // The table holds no seconds or milliseconds, so they are checked here. 04:05:06.789 has no
  // exact binary fraction of a day; a decoder that cut off instead of rounding could yield 788.
  const DateTimeParts p = DecodeDateTime(EncodeDateTime({2001, 2, 3, 4, 5, 6, 789}));
  EXPECT_EQ(p.second, 6);
  EXPECT_EQ(p.millisecond, 789);
}

TEST(DateTime, ImpossibleDatesAndTimesRaise) {
  EXPECT_THROW(EncodeDate(2023, 2, 29), Exception);
  EXPECT_THROW(EncodeDate(2023, 13, 1), Exception);
  EXPECT_THROW(EncodeDate(0, 1, 1), Exception);
  EXPECT_THROW(EncodeDate(10000, 1, 1), Exception);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), Exception);
  EXPECT_THROW(EncodeTime(0, 60, 0, 0), Exception);
  EXPECT_THROW(EncodeTime(0, 0, 0, 1000), Exception);
  EXPECT_THROW(DecodeDateTime(NAN), Exception);
  EXPECT_THROW(DecodeDateTime(3.0e6), Exception);
  EXPECT_THROW(DecodeDateTime(-7.0e5), Exception);
}

TEST(DateTimeToStr, TwelveHourClockWithAmPm) {
  // Hour 0 prints as 12 am and hour 12 as 12 pm. These values have no part below a second, so the
  // text loses nothing and reads back equal.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "1899/12/30 12:00:00 am"},
      {36526.5, "2000/01/01 12:00:00 pm"},
      {EncodeDateTime({2024, 7, 4, 13, 5, 9, 0}), "2024/07/04 01:05:09 pm"},
      {EncodeDateTime({2024, 7, 4, 11, 59, 59, 0}), "2024/07/04 11:59:59 am"},
      {EncodeDateTime({2024, 7, 4, 23, 0, 0, 0}), "2024/07/04 11:00:00 pm"},
      {-1.25, "1899/12/29 06:00:00 am"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DateTimeToStr(value), text);
    EXPECT_DOUBLE_EQ(StrToDateTime(text), value);
  }
}

TEST(StrToDateTime, FormsAUserMayType) {
  const double noon = EncodeDateTime({2000, 1, 1, 12, 0, 0, 0});
  // A missing date means day 0 and a missing time midnight, so "6:30 pm" is 18.5 / 24. In 03.5 the
  // .5 is half a second, 500 ms. A two-digit year gets its century by value: 00 is 2000 but 99 is
  // 1999.
  const std::vector<std::pair<std::string, double>> cases = {
      {"2000/01/01 12:00:00 pm", noon},
      {"2000/1/1 12:00 PM", noon},
      {"2000-01-01 12:00:00", noon},
      {"2000.01.01 12:00", noon},
      {" 2000/01/01   12:00:00 p ", noon},
      {"00/01/01 12:00", noon},  // two-digit year
      {"2000/01/01", EncodeDate(2000, 1, 1)},
      {"99/12/31", EncodeDate(1999, 12, 31)},
      {"12:00:00 am", 0.0},
      {"06:30", EncodeTime(6, 30, 0, 0)},
      {"6:30 pm", EncodeTime(18, 30, 0, 0)},
      {"1:02:03.5", EncodeTime(1, 2, 3, 500)},
      {"1899/12/29 06:00:00 am", -1.25},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_DOUBLE_EQ(StrToDateTime(text), value);
  }
}

TEST(StrToDateTime, RefusedTextsRaiseCodeZero) {
  // With am or pm the hour must be 1 to 12, which rules out 13:00 pm and 0:00 am. A time needs
  // minutes, and a date needs three parts with the same separator.
  for (const char* text : {"", "now", "2000/13/01", "2000/02/30", "2000/01/01 25:00",
                           "2000/01/01 13:00 pm", "2000/01/01 0:00 am", "2000/01/01 12:60",
                           "2000/01", "2000/01/01 12", "12:00 xyz", "2000/01-01"}) {
    SCOPED_TRACE(text);
    try {
      StrToDateTime(text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
    }
  }
}

TEST(Now, IsATodayOfTheCalendar) {
  const DateTimeParts now = DecodeDateTime(Now());
  EXPECT_GE(now.year, 2020);
  EXPECT_LE(now.year, 9999);
}

TEST(Atol, CLibrarySemantics) {
  // No text raises: reading stops at the first character that does not fit and gives 0 when no
  // digit was found. Values out of range stick at LONG_MAX or LONG_MIN. 4294967295 needs a 64-bit
  // long.
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 0},
      {"abc", 0},
      {"42", 42},
      {"  -17xyz", -17},
      {"+5", 5},
      {"\t\n 9", 9},
      {"1.9", 1},
      {"- 3", 0},
      {"4294967295", 4294967295L},
      {"99999999999999999999", LONG_MAX},
      {"-99999999999999999999", LONG_MIN},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Atol(text), value);
  }
}

TEST(Strtod, LongestLeadingNumberInTheCLocale) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"", 0.0},    {"x", 0.0},     {"1.5", 1.5}, {" -2.25kg", -2.25},
      {"1,5", 1.0}, {"3e2", 300.0}, {"7e", 7.0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_DOUBLE_EQ(Strtod(text), value);
  }
}

}  // namespace
