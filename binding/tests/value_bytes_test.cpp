// The byte form of values: every type both ways, and its errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/value_bytes.h"
#include "mvcp/value_types.h"
#include "platform/exception.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the outcome of a call into one number, the exception's HelpContext. A quiet call gives 1
// rather than 0, because a date text that cannot be read raises with code 0 and the two must stay
// apart.
int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.HelpContext();
  }
  return 1;  // nothing raised
}

TEST(ValueBytes, EveryTypeBothWays) {
  struct Case {
    std::uint8_t type;
    const char* text;
    Bytes bytes;
    const char* back;  // BytesText of the bytes
  };
  // The last column differs from the text where the trip loses something: 258 keeps 258 - 256 = 2,
  // TRUE is not the exact lower-case word and becomes false, and hex letters return in upper case.
  // One hour of time ticks is 360000 hundredths of a second, 0x00057E40, hence 40 7E 05 00 with
  // the low byte first.
  const Case cases[] = {
      {MVCP_BOOL8, "true", {1}, "true"},
      {MVCP_BOOL8, "TRUE", {0}, "false"},
      {MVCP_INT8, "-2", {0xFE}, "-2"},
      {MVCP_UINT8, "258", {2}, "2"},  // the low byte
      {MVCP_BOOL16, "true", {1, 0}, "true"},
      {MVCP_INT16, "-1", {0xFF, 0xFF}, "-1"},
      {MVCP_UINT16, "65535", {0xFF, 0xFF}, "65535"},
      {MVCP_BOOL32, "false", {0, 0, 0, 0}, "false"},
      {MVCP_INT32, "-2", {0xFE, 0xFF, 0xFF, 0xFF}, "-2"},
      {MVCP_UINT32, "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {MVCP_UINT32, "12abc", {12, 0, 0, 0}, "12"},  // as atol reads it
      {MVCP_DOUBLE, "1.5", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, "1.5"},
      {MVCP_TIMETICKS, "1:00:00.00", {0x40, 0x7E, 0x05, 0}, "1:00:00.00"},
      {MVCP_IPADDRESS, "192.168.1.20", {192, 168, 1, 20}, "192.168.1.20"},
      {MVCP_IPADDRESS, "010.0.0.1", {10, 0, 0, 1}, "10.0.0.1"},
      {MVCP_MACADDRESS, "001122AABBCC", {0, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, "001122AABBCC"},
      {MVCP_OCTETSTR, "0a1b", {0x0A, 0x1B}, "0A1B"},
      {MVCP_BITSTR, "", {}, ""},
      {MVCP_DISPLAYSTR, "abc", {'a', 'b', 'c'}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ValueTypeName(c.type)) + " " + c.text);
    EXPECT_EQ(ValueBytes(c.text, c.type), c.bytes);
    EXPECT_EQ(BytesText(c.bytes, c.type), c.back);
  }
  EXPECT_EQ(BytesText({'a', 0, 'b'}, MVCP_DISPLAYSTR), "a");
  // The byte count follows the number of dotted parts, so two parts give two bytes.
  EXPECT_EQ(ValueBytes("1.2", MVCP_IPADDRESS), (Bytes{1, 2}));
  const Bytes date = ValueBytes("2003/07/02 01:02:03 pm", MVCP_DATETIME);
  EXPECT_EQ(date.size(), 8u);
  EXPECT_EQ(BytesText(date, MVCP_DATETIME), "2003/07/02 01:02:03 pm");
}

TEST(ValueBytes, ErrorsOfTypeAndLength) {
  // 0 and 18 lie just outside the valid codes 1 to 17. Eight bytes satisfy the length check of
  // each fixed-size type, so only the type can cause the error.
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{18}, std::uint8_t{255}}) {
    EXPECT_EQ(CodeOf([type] { ValueBytes("1", type); }), -1007);
    EXPECT_EQ(CodeOf([type] { BytesText({1, 2, 3, 4, 5, 6, 7, 8}, type); }), -1007);
  }
  struct Short {
    std::uint8_t type;
    std::size_t needed;
  };
  const Short shorts[] = {{MVCP_BOOL8, 1},    {MVCP_INT16, 2},     {MVCP_BOOL32, 4},
                          {MVCP_UINT32, 4},   {MVCP_DOUBLE, 8},    {MVCP_TIMETICKS, 4},
                          {MVCP_DATETIME, 8}, {MVCP_IPADDRESS, 4}, {MVCP_MACADDRESS, 6}};
  for (const Short& s : shorts) {
    SCOPED_TRACE(ValueTypeName(s.type));
    // One byte too few must raise and the exact size must pass, which pins each limit from both
    // sides.
    EXPECT_EQ(CodeOf([&s] { BytesText(Bytes(s.needed - 1, 0), s.type); }), -1016);
    EXPECT_EQ(CodeOf([&s] { BytesText(Bytes(s.needed, 0), s.type); }), 1);
  }
  EXPECT_EQ(CodeOf([] { ValueBytes("not a date", MVCP_DATETIME); }), 0);
}

}  // namespace
