// Value codec: per-type byte fixtures shared by the encoder and decoder
// checks, then the variable sections of get, set and answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mvcp/codec.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The id put into the elements and asked for by the value tests, unless a case names another one
// on purpose.
constexpr std::uint8_t kId = 7;

// An element with id kId around the value bytes.
Bytes Element(const Bytes& value, std::uint8_t id = kId) {
  // The length field is big-endian and counts the three head bytes as well as the value: a
  // four-byte value gives 00 07, an empty one 00 03.
  Bytes element = {id, static_cast<std::uint8_t>((value.size() + 3) >> 8),
                   static_cast<std::uint8_t>(value.size() + 3)};
  element.insert(element.end(), value.begin(), value.end());
  return element;
}

// One value type with a text and its value bytes, without the element head. The table a fixture
// stands in decides whether it is used for encoding, decoding or both, so a row added to the wrong
// table is checked in a direction that need not hold.
struct ValueFixture {
  std::uint8_t type;
  std::string text;
  Bytes value;
};

// Names the failing row in the trace, as both fixture tests walk whole tables inside a single
// test.
std::string Describe(const ValueFixture& f) {
  return std::string(ValueTypeName(f.type)) + " \"" + f.text + "\"";
}

// Both directions hold: the text encodes to these bytes and the bytes
// decode to this text.
const std::vector<ValueFixture> kRoundTrip = {
    {MVCP_BOOL8, "false", {0x00}},
    {MVCP_BOOL8, "true", {0x01}},
    {MVCP_BOOL16, "false", {0x00, 0x00}},
    {MVCP_BOOL16, "true", {0x01, 0x00}},
    {MVCP_BOOL32, "false", {0x00, 0x00, 0x00, 0x00}},
    {MVCP_BOOL32, "true", {0x01, 0x00, 0x00, 0x00}},
    {MVCP_INT8, "0", {0x00}},
    {MVCP_INT8, "127", {0x7F}},
    {MVCP_INT8, "-128", {0x80}},
    {MVCP_INT8, "-1", {0xFF}},
    {MVCP_UINT8, "0", {0x00}},
    {MVCP_UINT8, "200", {0xC8}},
    {MVCP_UINT8, "255", {0xFF}},
    {MVCP_INT16, "0", {0x00, 0x00}},
    {MVCP_INT16, "-2", {0xFF, 0xFE}},
    {MVCP_INT16, "32767", {0x7F, 0xFF}},
    {MVCP_INT16, "-32768", {0x80, 0x00}},
    {MVCP_UINT16, "0", {0x00, 0x00}},
    {MVCP_UINT16, "65534", {0xFF, 0xFE}},
    {MVCP_UINT16, "65535", {0xFF, 0xFF}},
    {MVCP_INT32, "0", {0x00, 0x00, 0x00, 0x00}},
    {MVCP_INT32, "-2", {0xFF, 0xFF, 0xFF, 0xFE}},
    {MVCP_INT32, "2147483647", {0x7F, 0xFF, 0xFF, 0xFF}},
    {MVCP_INT32, "-2147483648", {0x80, 0x00, 0x00, 0x00}},
    {MVCP_UINT32, "0", {0x00, 0x00, 0x00, 0x00}},
    {MVCP_UINT32, "305419896", {0x12, 0x34, 0x56, 0x78}},
    {MVCP_UINT32, "2147483647", {0x7F, 0xFF, 0xFF, 0xFF}},
    {MVCP_DOUBLE, "0", {0, 0, 0, 0, 0, 0, 0, 0}},
    {MVCP_DOUBLE, "1", {0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x00}},
    {MVCP_DOUBLE, "-2.5", {0x00, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00}},
    {MVCP_DOUBLE, "0.1", {0x99, 0x99, 0x99, 0x9A, 0x3F, 0xB9, 0x99, 0x99}},
    {MVCP_DOUBLE, "1.5E300", {0x66, 0x00, 0x58, 0x35, 0x7E, 0x41, 0xEB, 0x2D}},
    {MVCP_TIMETICKS, "0:00:00.00", {0x00, 0x00, 0x00, 0x00}},
    {MVCP_TIMETICKS, "0:00:05.00", {0x00, 0x00, 0x01, 0xF4}},
    {MVCP_TIMETICKS, "1 day 0:00:00.00", {0x00, 0x83, 0xD6, 0x00}},
    {MVCP_TIMETICKS, "2 days, 0:00:00.00", {0x01, 0x07, 0xAC, 0x00}},
    {MVCP_TIMETICKS, "497 days, 2:27:52.95", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_DATETIME, "1899/12/30 12:00:00 am", {0, 0, 0, 0, 0, 0, 0, 0}},
    {MVCP_DATETIME, "2000/01/01 12:00:00 pm", {0x00, 0x00, 0x00, 0x00, 0x40, 0xE1, 0xD5, 0xD0}},
    {MVCP_DATETIME, "2023/03/15 06:00:00 pm", {0x00, 0x00, 0x00, 0x00, 0x40, 0xE5, 0xF9, 0x18}},
    {MVCP_DATETIME, "1899/12/29 06:00:00 am", {0x00, 0x00, 0x00, 0x00, 0xBF, 0xF4, 0x00, 0x00}},
    {MVCP_DATETIME, "9999/12/31 12:00:00 am", {0x80, 0x00, 0x00, 0x00, 0x41, 0x46, 0x92, 0x40}},
    {MVCP_DATETIME, "0001/01/01 12:00:00 am", {0x00, 0x00, 0x00, 0x00, 0xC1, 0x25, 0x2A, 0xB2}},
    {MVCP_IPADDRESS, "192.168.1.1", {0xC0, 0xA8, 0x01, 0x01}},
    {MVCP_IPADDRESS, "0.0.0.0", {0x00, 0x00, 0x00, 0x00}},
    {MVCP_IPADDRESS, "255.255.255.255", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_MACADDRESS, "001122AABBCC", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
    {MVCP_BITSTR, "", {}},
    {MVCP_BITSTR, "00FF10", {0x00, 0xFF, 0x10}},
    {MVCP_OCTETSTR, "DEADBEEF", {0xDE, 0xAD, 0xBE, 0xEF}},
    {MVCP_DISPLAYSTR, "", {}},
    {MVCP_DISPLAYSTR, "AB", {0x41, 0x42}},
    {MVCP_DISPLAYSTR, "\xE9t\xE9", {0xE9, 0x74, 0xE9}},
};

// Only decoding produces this text from these bytes.
const std::vector<ValueFixture> kDecodeOnly = {
    {MVCP_BOOL8, "true", {0x02}},
    {MVCP_BOOL8, "true", {0xFF}},
    {MVCP_BOOL16, "true", {0x00, 0x01}},
    {MVCP_BOOL32, "true", {0x00, 0x00, 0x00, 0x80}},
    {MVCP_UINT16, "65534", {0xFF, 0xFE}},
    {MVCP_INT16, "-2", {0xFF, 0xFE}},
    {MVCP_UINT32, "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_INT32, "-1", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_DOUBLE, "NAN", {0x00, 0x00, 0x00, 0x01, 0x7F, 0xF0, 0x00, 0x00}},
    {MVCP_DOUBLE, "-INF", {0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0, 0x00, 0x00}},
    {MVCP_DOUBLE, "1.79769313486232E308", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xEF, 0xFF, 0xFF}},
    {MVCP_DOUBLE, "4.94065645841247E-324", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {MVCP_DOUBLE, "0", {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},  // negative zero
    {MVCP_MACADDRESS, "00AABBCCDDEE", {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
    {MVCP_DISPLAYSTR, "AB", {0x41, 0x42, 0x00, 0x43}},
    {MVCP_DISPLAYSTR, "", {0x00, 0x41}},
};

// Only encoding produces these bytes from this text.
const std::vector<ValueFixture> kEncodeOnly = {
    {MVCP_BOOL8, "False", {0x01}},
    {MVCP_BOOL8, "no", {0x01}},
    {MVCP_BOOL8, "", {0x01}},
    {MVCP_BOOL32, "FALSE", {0x01, 0x00, 0x00, 0x00}},
    {MVCP_UINT8, "300", {0x2C}},
    {MVCP_INT8, "-129", {0x7F}},
    {MVCP_UINT16, "-1", {0xFF, 0xFF}},
    {MVCP_UINT16, "65536", {0x00, 0x00}},
    {MVCP_UINT32, "-1", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_INT32, " 42 ", {0x00, 0x00, 0x00, 0x2A}},
    {MVCP_DOUBLE, "1e0", {0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x00}},
    {MVCP_TIMETICKS, "12:34", {0x00, 0x41, 0xEB, 0x00}},
    {MVCP_TIMETICKS, "5.25", {0x00, 0x00, 0x02, 0x0D}},
    {MVCP_DATETIME, "2000/01/01 12:00:00", {0x00, 0x00, 0x00, 0x00, 0x40, 0xE1, 0xD5, 0xD0}},
    {MVCP_DATETIME, "2000-01-01 12:00", {0x00, 0x00, 0x00, 0x00, 0x40, 0xE1, 0xD5, 0xD0}},
    {MVCP_IPADDRESS, "not an address", {0xFF, 0xFF, 0xFF, 0xFF}},
    {MVCP_IPADDRESS, "10.1", {0x0A, 0x00, 0x00, 0x01}},
    {MVCP_MACADDRESS, "00 11 22 aa bb cc", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
    {MVCP_MACADDRESS, "00112233445566", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {MVCP_OCTETSTR, "abc", {0x0A, 0xBC}},
    {MVCP_OCTETSTR, "1 2 3", {0x01, 0x23}},
    {MVCP_BITSTR, "zz", {0x00}},
};

// Has no state; it only puts the encode and decode runs over the shared tables under one suite
// name.
class CodecFixtures : public ::testing::Test {};

// The encode-only rows pin the lenient conversions: an integer too large for its type keeps its
// low bytes (300 is 0x12C, so a uint8 sends 2C), and for a bool8 just the exact text "false" gives
// 0, so "False" and "no" encode as 1.
TEST_F(CodecFixtures, EncodeWritesHeadAndValue) {
  for (const auto* table : {&kRoundTrip, &kEncodeOnly}) {
    for (const ValueFixture& f : *table) {
      SCOPED_TRACE(Describe(f));
      Bytes out = {0xAA};  // something before: encoding appends
      const int written = EncodeValue(kId, f.type, f.text, out);
      Bytes expected = {0xAA};
      const Bytes element = Element(f.value);
      expected.insert(expected.end(), element.begin(), element.end());
      // The result counts the element alone, head and value, and not the byte that was in the
      // buffer before.
      EXPECT_EQ(written, static_cast<int>(f.value.size() + 3));
      EXPECT_EQ(out, expected);
    }
  }
}

// The decode-only rows cover bytes that the encoder does not produce for that text, such as a
// bool8 of 0x02 read as "true", or a display string that ends at its first zero byte while the
// whole element still counts as consumed.
TEST_F(CodecFixtures, DecodeProducesText) {
  for (const auto* table : {&kRoundTrip, &kDecodeOnly}) {
    for (const ValueFixture& f : *table) {
      SCOPED_TRACE(Describe(f));
      Bytes element = Element(f.value);
      element.push_back(0x55);  // the next element's first byte stays unread
      // A text that is not empty beforehand shows that decoding replaces it, also when the decoded
      // value is the empty string.
      std::string text = "previous";
      const int consumed = DecodeValue(kId, f.type, element, text);
      EXPECT_EQ(consumed, static_cast<int>(f.value.size() + 3));
      EXPECT_EQ(text, f.text);
    }
  }
}

// These type numbers have no encoding. The refusal comes back as a negative code and is not
// raised, and the buffer keeps what it held.
TEST(Codec, EncodeRefusesValueTypesWithoutValue) {
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{18}, std::uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(type));
    Bytes out = {1, 2};
    EXPECT_EQ(EncodeValue(kId, type, "1", out), MVCP_ERR_BAD_VALUE_TYPE);
    EXPECT_EQ(out, (Bytes{1, 2}));
  }
}

// Text that cannot be converted is raised as an Exception, unlike a bad type or a short MAC, which
// come back as codes. HelpContext 0 keeps it apart from the MVCP error codes, and the message
// quotes the text that failed.
TEST(Codec, EncodeConversionErrorsRaiseWithCodeZeroAndWriteNothing) {
  // Unsigned 32-bit text goes through a signed conversion with 2147483647 as its upper end, so
  // 4294967295 is refused here although the decoder produces that very text. The bytes FF FF FF FF
  // are reached by encoding "-1" instead.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {MVCP_UINT32, "4294967295"},  // above the signed 32-bit conversion
      {MVCP_INT8, "abc"},
      {MVCP_INT16, ""},
      {MVCP_DOUBLE, "1,5"},
      {MVCP_DOUBLE, "x"},
      {MVCP_DATETIME, "2000/13/01"},
      {MVCP_DATETIME, "yesterday"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    Bytes out = {9};
    try {
      EncodeValue(kId, type, text, out);
      // Reached only when EncodeValue returned normally; without it a missing exception would go
      // unnoticed.
      ADD_FAILURE() << "no error raised";
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), 0);
      EXPECT_NE(e.Message().find(text), std::string::npos) << e.Message();
    }
    // Checked after the handler, so it covers the state the buffer is left in once the exception
    // has passed through.
    EXPECT_EQ(out, Bytes{9});
  }
}

// Spaces do not count as digits, so "00 11 22 33 44" is five bytes just like "0011223344". Only
// too few bytes are refused here: the encode table shows that a seventh byte is dropped, whereas
// MacTextToBytes refuses such a text.
TEST(Codec, ShortMacAddressTextIsRefused) {
  for (const char* text : {"", "00", "0011223344", "00 11 22 33 44"}) {
    SCOPED_TRACE(text);
    Bytes out;
    EXPECT_EQ(EncodeValue(kId, MVCP_MACADDRESS, text, out), MVCP_ERR_BAD_MAC);
    EXPECT_TRUE(out.empty());
  }
}

// The 16-bit length includes the head, so the longest value is 65535 - 3 = 65532 bytes. One byte
// more would need a length of 65536, which no longer fits the field.
TEST(Codec, ValueLongerThanTheLengthFieldIsRefused) {
  Bytes out;
  EXPECT_EQ(EncodeValue(kId, MVCP_DISPLAYSTR, std::string(65532, 'x'), out), 65535);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xFF);
  // Encoding appends, so the buffer must be emptied for the check below to see whether the refused
  // call wrote anything.
  out.clear();
  EXPECT_EQ(EncodeValue(kId, MVCP_DISPLAYSTR, std::string(65533, 'x'), out), MVCP_ERR_BAD_PACKET);
  EXPECT_TRUE(out.empty());
}

// The element carries id 8 where 7 is expected. Its size is right for a uint8, so the id alone
// causes the failure.
TEST(Codec, DecodeWrongIdLeavesTextAlone) {
  const Bytes element = Element({0x01}, 8);
  std::string text = "kept";
  EXPECT_EQ(DecodeValue(kId, MVCP_UINT8, element, text), MVCP_ERR_BAD_VARIABLE_ID);
  EXPECT_EQ(text, "kept");
}

TEST(Codec, DecodeFixedSizeTypesRequireTheirSize) {
  // Walks the type numbers from MVCP_BOOL8 to MVCP_MACADDRESS and therefore relies on every number
  // between them being a type of fixed size. A variable-length type numbered into this range would
  // break the test.
  for (std::uint8_t type = MVCP_BOOL8; type <= MVCP_MACADDRESS; ++type) {
    const int size = ValueTypeSize(type);
    // Tries one byte less and one byte more than the type needs, for example 0 and 2 for a bool8
    // or 5 and 7 for a MAC address. Element() writes a length that fits the bytes present, so the
    // element is well formed and only its size for the type is wrong.
    for (int wrong : {size - 1, size + 1}) {
      SCOPED_TRACE(std::string(ValueTypeName(type)) + " size " + std::to_string(wrong));
      Bytes element = Element(Bytes(static_cast<std::size_t>(wrong), 0x01));
      std::string text = "kept";
      EXPECT_EQ(DecodeValue(kId, type, element, text), MVCP_ERR_BAD_PACKET);
      EXPECT_EQ(text, "kept");
    }
  }
  // The example of a uint32 of value size 3 (length 6).
  std::string text;
  // The length field agrees with the six bytes given, but a uint32 needs 3 + 4 = 7.
  EXPECT_EQ(DecodeValue(13, MVCP_UINT32, Bytes{0x0D, 0x00, 0x06, 1, 2, 3}, text),
            MVCP_ERR_BAD_PACKET);
}

// Covers input that ends inside the head, a length that points beyond the input and a length
// smaller than the head itself. A length below 3 has to be refused, because subtracting the head
// from it would give a negative value size.
TEST(Codec, DecodeNeverReadsPastTheGivenBytes) {
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes bytes;
    // Either an error code or, for the one valid case, the number of bytes consumed.
    int expected;
  };
  // The id is compared as soon as one byte is there, before the length is looked at: the lone byte
  // 08 gives the wrong-id code, while the lone expected id gives a bad packet. In the overrunning
  // string the length says 10 but five bytes are present; the last case announces exactly the five
  // it has.
  const std::vector<Case> cases = {
      {"nothing", MVCP_UINT8, {}, MVCP_ERR_BAD_PACKET},
      {"id only", MVCP_UINT8, {kId}, MVCP_ERR_BAD_PACKET},
      {"half a length", MVCP_UINT8, {kId, 0x00}, MVCP_ERR_BAD_PACKET},
      {"head only", MVCP_UINT8, {kId, 0x00, 0x04}, MVCP_ERR_BAD_PACKET},
      {"string runs past the end",
       MVCP_DISPLAYSTR,
       {kId, 0x00, 0x0A, 'a', 'b'},
       MVCP_ERR_BAD_PACKET},
      {"length below the head", MVCP_DISPLAYSTR, {kId, 0x00, 0x02, 'a'}, MVCP_ERR_BAD_PACKET},
      {"zero length", MVCP_OCTETSTR, {kId, 0x00, 0x00}, MVCP_ERR_BAD_PACKET},
      {"wrong id wins over a short element", MVCP_UINT8, {0x08}, MVCP_ERR_BAD_VARIABLE_ID},
      {"exact string", MVCP_DISPLAYSTR, {kId, 0x00, 0x05, 'a', 'b'}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so that any read past it is caught.
    auto copy = std::make_unique<std::uint8_t[]>(c.bytes.size() + 0);
    std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
    std::string text;
    EXPECT_EQ(
        DecodeValue(kId, c.type, std::span<const std::uint8_t>(copy.get(), c.bytes.size()), text),
        c.expected);
  }
}

// The element's length field says 7, yet 3 is returned: for these types neither the length nor the
// value bytes are used, and the text stays as it was.
TEST(Codec, DecodeOfTypesWithoutValueConsumesTheHeadOnly) {
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{18}, std::uint8_t{200}}) {
    std::string text = "kept";
    EXPECT_EQ(DecodeValue(kId, type, Element({1, 2, 3, 4}), text), 3);
    EXPECT_EQ(text, "kept");
  }
}

// The round-trip table reaches from 0001/01/01 to 9999/12/31; values beyond that, and those that
// are no finite number, must come back as a code and not as a text.
TEST(Codec, DateTimeOutsideTheCalendarIsABadPacket) {
  // A double travels with its low 32-bit half first, each half big-endian, so the sign and
  // exponent are in the fifth and sixth bytes. 41 50 has the exponent 0x415 - 0x3FF = 22, which
  // makes 2^22 = 4194304; C1 50 is the same number below zero.
  const std::vector<Bytes> values = {
      {0x00, 0x00, 0x00, 0x01, 0x7F, 0xF0, 0x00, 0x00},  // NaN
      {0x00, 0x00, 0x00, 0x00, 0x7F, 0xF0, 0x00, 0x00},  // infinity
      {0x00, 0x00, 0x00, 0x00, 0x41, 0x50, 0x00, 0x00},  // 4194304 days: year 13383
      {0x00, 0x00, 0x00, 0x00, 0xC1, 0x50, 0x00, 0x00},  // before year 1
  };
  for (const Bytes& value : values) {
    std::string text = "kept";
    EXPECT_EQ(DecodeValue(kId, MVCP_DATETIME, Element(value), text), MVCP_ERR_BAD_PACKET);
    EXPECT_EQ(text, "kept");
  }
}

// Lists used by the section tests.

const QxOptionRow kLinkRows[] = {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};
// The options map the uint8 on the wire to a display text and back. The row with the null text
// closes the table; the number alone could not mark the end, since Idle is 0 too.
const QxOptionList kLinkOptions(kLinkRows, QX_OPTION_INTEGER, false);

// The order of the rows matters: the answer tests expect the member elements one after another in
// this order. The empty row closes the table.
const QxMVCPMemberDescriptor kDiscoveryMembers[] = {
    {1, "Module Name", MVCP_DISPLAYSTR},
    {2, "Mac Address", MVCP_MACADDRESS},
    {3, "IP Address", MVCP_IPADDRESS},
    {4, "Netmask", MVCP_IPADDRESS},
    {},
};
const QxMVCPResponseVarList kDiscoveryResponses(kDiscoveryMembers);

// A get sends heads without values, so each element has length 3. The write-only Mode is left out,
// and the group is asked for once under its own id 0 and not by its members' ids, which makes 2 *
// 3 = 6 bytes.
TEST(VariableSection, GetAsksForReadableVariablesAndGroupsByOwnId) {
  const QxMVCPVarDescriptor table[] = {
      {13, "Rx", MVCP_UINT32, readonly},
      {5, "Mode", MVCP_UINT8, writeonly},
      {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kDiscoveryResponses},
      {},
  };
  const QxMVCPVarList list(table);
  Bytes out;
  EXPECT_EQ(BuildVariableSection(list, MVCP_CMD_GET, out), 6);
  EXPECT_EQ(out, (Bytes{0x0D, 0x00, 0x03, 0x00, 0x00, 0x03}));
}

TEST(VariableSection, SetWritesWritableVariablesThroughTheirOptionLists) {
  const QxMVCPVarDescriptor table[] = {
      {50, "VPI", MVCP_UINT32, readwrite},
      {53, "Rx Packets", MVCP_UINT32, readonly},
      {52, "Encapsulation", MVCP_UINT8, readwrite, &kLinkOptions},
      {101, "UserName", MVCP_DISPLAYSTR, writeonly},
      {},
  };
  QxMVCPVarList list(table);
  list.Item(0).value = "8";
  // This text is no number and would raise if it were converted, so the test also shows that
  // read-only variables are skipped before their value is looked at.
  list.Item(1).value = "not sent";
  list.Item(2).value = "connected";  // display text, any letter case
  list.Item(3).value = "me";
  Bytes out;
  // Two of the three elements are numbers of fixed size: 3 + 4 for VPI and 3 + 1 for
  // Encapsulation, whose text becomes 2 through the option list. UserName is 3 + 2.
  EXPECT_EQ(BuildVariableSection(list, MVCP_CMD_SET, out), 7 + 4 + 5);
  EXPECT_EQ(out, (Bytes{50, 0x00, 0x07, 0, 0, 0, 8, 52, 0x00, 0x04, 2, 101, 0x00, 0x05, 'm', 'e'}));
}

// The section is written completely or not at all. VPI encodes well before the group fails, so its
// seven bytes have to be taken back again, while the byte that was in the buffer beforehand
// remains.
TEST(VariableSection, SetStopsAtTheFirstFailureAndLeavesNothing) {
  const QxMVCPVarDescriptor table[] = {
      {50, "VPI", MVCP_UINT32, readwrite},
      {0, "Group", MVCP_GROUP, writeonly},
      {},
  };
  QxMVCPVarList list(table);
  list.Item(0).value = "1";
  Bytes out = {0xEE};
  EXPECT_EQ(BuildVariableSection(list, MVCP_CMD_SET, out), MVCP_ERR_BAD_VALUE_TYPE);
  EXPECT_EQ(out, Bytes{0xEE});

  // The same rule for a failure that is raised: the conversion error passes through
  // BuildVariableSection and the buffer is still unchanged.
  list.Item(0).value = "one";
  EXPECT_THROW(BuildVariableSection(list, MVCP_CMD_SET, out), Exception);
  EXPECT_EQ(out, Bytes{0xEE});
}

// A discovery names no variables, so 0 is a success here even though the list has a readable
// entry. An unknown command gives a negative code, which keeps the two apart.
TEST(VariableSection, DiscoverIsEmptyAndOtherCommandsFail) {
  const QxMVCPVarDescriptor table[] = {{13, "Rx", MVCP_UINT32, readonly}, {}};
  const QxMVCPVarList list(table);
  Bytes out;
  EXPECT_EQ(BuildVariableSection(list, MVCP_CMD_DISCOVER, out), 0);
  EXPECT_TRUE(out.empty());
  for (std::uint8_t command : {0, 2, 4, 6, 255}) {
    EXPECT_EQ(BuildVariableSection(list, command, out), MVCP_ERR_BAD_COMMAND);
    EXPECT_TRUE(out.empty());
  }
}

// An answer for a list with a write-only variable (skipped), an option list,
// a group and trailing bytes (ignored).
class AnswerSection : public ::testing::Test {
 protected:
  // The parser goes by this order and not by searching for ids: the four group members have to
  // come between the link status and Rx in the answer. Mode has no element there at all.
  static constexpr QxMVCPVarDescriptor kTable[] = {
      {17, "ADSL Link Status", MVCP_UINT8, readonly, &kLinkOptions},
      {5, "Mode", MVCP_UINT8, writeonly},
      {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kDiscoveryResponses},
      {13, "Rx", MVCP_UINT32, readwrite},
      {},
  };

  // gtest builds a new fixture object for each test, so values filled in by one test are not seen
  // by the next.
  QxMVCPVarList list{kTable};
  // clang-format off
    const Bytes section = {
        17, 0x00, 0x04, 0x02,                                      // Connected
        1, 0x00, 0x0B, 'Q', 'B', 'X', '-', '4', '6', '0', 'E',     // module name
        2, 0x00, 0x09, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC,         // MAC
        3, 0x00, 0x07, 192, 168, 1, 1,                             // IP
        4, 0x00, 0x07, 255, 255, 255, 0,                           // netmask
        13, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00,                    // 65536
    };
  // clang-format on
  static constexpr int kSectionSize = 4 + 11 + 9 + 7 + 7 + 7;
};

// The result is the 45 bytes the list accounts for, not the 49 given, so a caller can tell where
// the expected section ended.
TEST_F(AnswerSection, FillsVariablesAndMembersInOrder) {
  Bytes answer = section;
  answer.insert(answer.end(), {99, 0x00, 0x04, 1});  // not expected: ignored
  // Gives the write-only variable a value, to show that the parser passes over it and does not
  // clear it.
  list.Item(1).value = "untouched";
  EXPECT_EQ(ParseVariableSection(list, answer), kSectionSize);
  EXPECT_EQ(list.Item(0).value, "Connected");
  EXPECT_EQ(list.Item(1).value, "untouched");
  const QxMVCPResponseVarList& members = *list.Item(2).response_list;
  // The group element has no value of its own; its members receive the texts, indexed by their
  // place in the table and not by their id.
  EXPECT_EQ(members.Member(0).value, "QBX-460E");
  EXPECT_EQ(members.Member(1).value, "001122AABBCC");
  EXPECT_EQ(members.Member(2).value, "192.168.1.1");
  EXPECT_EQ(members.Member(3).value, "255.255.255.0");
  EXPECT_EQ(list.Item(3).value, "65536");
}

// Byte 3 is the value of the first element. No option row has the number 9, and that is not an
// error: the decoded number stays as the text.
TEST_F(AnswerSection, ValueWithoutOptionEntryStaysNumeric) {
  Bytes answer = section;
  answer[3] = 9;
  ASSERT_EQ(ParseVariableSection(list, answer), kSectionSize);
  EXPECT_EQ(list.Item(0).value, "9");
}

TEST_F(AnswerSection, WrongIdAtSecondElementKeepsTheFirstValue) {
  Bytes answer = section;
  // The first element takes bytes 0 to 3, so byte 4 is the id of the second.
  answer[4] = 2;  // the module name's element carries the MAC's id
  EXPECT_EQ(ParseVariableSection(list, answer), MVCP_ERR_BAD_VARIABLE_ID);
  // Parsing stores each value as it goes and does not roll back on failure. What came before the
  // bad element stays, and the member that failed and the variables after it keep their empty
  // values.
  EXPECT_EQ(list.Item(0).value, "Connected");
  EXPECT_EQ(list.Item(2).response_list->Member(0).value, "");
  EXPECT_EQ(list.Item(3).value, "");
}

// This includes cuts that fall exactly between two elements: the first four bytes hold a complete
// link status, but the list still expects more, so that is a bad packet and not a short success.
TEST_F(AnswerSection, EveryTruncatedPrefixFailsWithoutReadingPastIt) {
  for (std::size_t size = 0; size < section.size(); ++size) {
    SCOPED_TRACE(size);
    // Exact-size heap copy: ASan reports any byte read beyond `size`.
    auto prefix = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    std::copy_n(section.begin(), size, prefix.get());
    // Parsing keeps the values it read before a failure, so each prefix is parsed into a copy and
    // not into the fixture's list.
    QxMVCPVarList copy(list);
    const int result =
        ParseVariableSection(copy, std::span<const std::uint8_t>(prefix.get(), size));
    EXPECT_EQ(result, MVCP_ERR_BAD_PACKET);
  }
}

}  // namespace
