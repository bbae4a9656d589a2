// Hex text, timeticks text and dotted address text.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mvcp/value_text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the hex, timeticks and IPv4 text conversions against tables of inputs and expected
// results. Every loop names its case with SCOPED_TRACE, because the cases share one EXPECT line
// and a failure would otherwise not show which text caused it. Timeticks forms that the writer
// produces are run in both directions, while looser texts that only the reader accepts have a
// table of their own.
TEST(HexText, ReadingRule) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"", {}},
      {"   ", {}},
      {"0", {0x00}},
      {"F", {0x0F}},
      {"abc", {0x0A, 0xBC}},  // odd: the first digit alone
      {"ABCD", {0xAB, 0xCD}},
      {"ab cd\tef", {0xAB, 0xCD, 0xEF}},  // blanks removed first
      {"a b c", {0x0A, 0xBC}},
      {"GZ", {0x00}},  // non-hex characters count as 0
      {"1g", {0x10}},
      {"00 11 22 aa bb cc", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HexTextToBytes(text), bytes);
  }
}

TEST(HexText, WrittenFormIsPlainUpperCaseDigits) {
  EXPECT_EQ(BytesToHexText(Bytes{}), "");
  EXPECT_EQ(BytesToHexText(Bytes{0x00, 0x0A, 0xFF, 0x5c}), "000AFF5C");
}

TEST(Timeticks, TextForms) {
  // The last row is the largest 32-bit count: 4294967295 less 497 * 8640000 leaves 887295, which
  // is 2 hours, 27 minutes and 5295 hundredths.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "0:00:00.00"},
      {500, "0:00:05.00"},
      {99, "0:00:00.99"},
      {360000 * 23 + 6000 * 59 + 5999, "23:59:59.99"},
      {8640000, "1 day 0:00:00.00"},
      {8640000 + 360000 + 6000 + 100 + 1, "1 day 1:01:01.01"},
      {17280000, "2 days, 0:00:00.00"},
      {4294967295u, "497 days, 2:27:52.95"},
  };
  for (const auto& [ticks, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TimeticksToText(ticks), text);
    EXPECT_EQ(TextToTimeticks(text), ticks);
  }
}

// A number without its separator is dropped, not moved to another unit: in "12:34" the 34 adds
// nothing. For "-1.00" the seconds become 0xFFFFFFFF, and times 100 that wraps to 0xFFFFFF9C.
TEST(Timeticks, ReadingTakesEachPartOnlyWithItsSeparator) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"12:34", 12u * 360000},         // minutes need a second ':'
      {"1:02:03", 360000 + 2 * 6000},  // seconds need a '.'
      {"5.25", 525},
      {"", 0},
      {"junk", 0},
      {"3 days 1:00:00.00", 3u * 8640000 + 360000},
      {"3 days,1:00:00.00", 3u * 8640000 + 360000},
      {"1 day, 0:00:01.00", 8640000 + 100},
      {" 2 days,  3:04:05.06", 2u * 8640000 + 3 * 360000 + 4 * 6000 + 5 * 100 + 6},
      {"-1.00", 0xFFFFFF9C},  // atol's sign, 32-bit wrap
  };
  for (const auto& [text, ticks] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TextToTimeticks(text), ticks);
  }
}

TEST(IpAddressText, DottedDecimalBothWays) {
  const std::array<std::uint8_t, 4> bytes = {10, 0, 200, 255};
  EXPECT_EQ(IpAddressToText(bytes), "10.0.200.255");

  const std::vector<std::pair<std::string, std::array<std::uint8_t, 4>>> cases = {
      {"192.168.1.254", {192, 168, 1, 254}},
      {"10.1", {10, 0, 0, 1}},
      {"0x7f.1", {127, 0, 0, 1}},
      {"256.1.1.1", {255, 255, 255, 255}},
      {"", {255, 255, 255, 255}},
      {"host", {255, 255, 255, 255}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::array<std::uint8_t, 4> out{};
    TextToIpAddress(text, out);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
