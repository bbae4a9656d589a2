// Whole request datagrams (header, section, digest), answer header checks
// and the MAC text conversion.

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <cstdint>
#include <string>
#include <vector>

#include "mvcp/codec.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The range must lie within the bytes; nothing checks it here. That is why the tests using it on a
// built datagram assert its size first or rely on the 36-byte header.
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t size) {
  return Bytes(bytes.begin() + static_cast<long>(offset),
               bytes.begin() + static_cast<long>(offset + size));
}

// Reads two digits per byte and ignores a single digit left at the end. Testing p[0] before p[1]
// keeps the loop from looking past the terminator.
Bytes FromHex(const char* hex) {
  Bytes bytes;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

// Turns a raised Exception into its code so that it can be compared in one expression; 0 means
// that nothing was raised. On the way it checks that the message is the table text for that code,
// so each caller tests both.
int RaisedCode(auto&& action) {
  try {
    action();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), MvcpMessage(e.HelpContext()));
    return e.HelpContext();
  }
  return 0;
}

TEST(RequestDatagram, DiscoveryHeaderAndDigest) {
  const QxMVCPVarList empty;
  const Bytes datagram =
      BuildRequestDatagram(MVCP_CMD_DISCOVER, 0, MVCP_BROADCAST_MAC, empty, "pelto");
  ASSERT_EQ(datagram.size(), 36u);
  // Byte 4 is the command, byte 5 the sequence number, and bytes 6 and 7 are the big-endian total
  // length, 0x24 = 36 for a header without a section.
  EXPECT_EQ(Slice(datagram, 0, 12),
            (Bytes{0x09, 0x2B, 0x13, 0x38, 0x01, 0x00, 0x00, 0x24, 0x00, 0x00, 0x10, 0x00}));
  // The six MAC bytes, broadcast here, are followed by the fixed 01 00 that ends the header. The
  // digest between the two slices, bytes 12 to 27, is checked separately.
  EXPECT_EQ(Slice(datagram, 28, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}));
  // MD5 of the header with a zero digest followed by "pelto", computed
  // apart from this code.
  EXPECT_EQ(Slice(datagram, 12, 16), FromHex("04808f38bb85fc088e94b86b09512dbc"));
}

// The digest is still filled in without a password; it then covers the header with its zero digest
// field and nothing else.
TEST(RequestDatagram, EmptyPasswordAddsNothingToTheDigest) {
  const QxMVCPVarList empty;
  const Bytes datagram = BuildRequestDatagram(MVCP_CMD_DISCOVER, 0, MVCP_BROADCAST_MAC, empty, "");
  EXPECT_EQ(Slice(datagram, 12, 16), FromHex("00ea9f1a2e23345a959bb362ebc166f9"));
}

TEST(RequestDatagram, GetCarriesSequenceMacLengthAndSection) {
  const QxMVCPVarDescriptor table[] = {
      {13, "Rx", MVCP_UINT32, readonly},
      {5, "Mode", MVCP_UINT8, writeonly},
      {104, "USB", MVCP_UINT8, readwrite},
      {},
  };
  const QxMVCPVarList list(table);
  const MacAddress mac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  const std::string password = "secret";
  const Bytes datagram = BuildRequestDatagram(MVCP_CMD_GET, 200, mac, list, password);
  // 36 header bytes and two elements of three bytes; the write-only Mode is not asked for. The
  // length field must say the same, 0x2A = 42.
  ASSERT_EQ(datagram.size(), 42u);
  EXPECT_EQ(datagram[4], MVCP_CMD_GET);
  EXPECT_EQ(datagram[5], 200);
  EXPECT_EQ(Slice(datagram, 6, 2), (Bytes{0x00, 0x2A}));
  EXPECT_EQ(Slice(datagram, 28, 6), Bytes(mac.begin(), mac.end()));
  EXPECT_EQ(Slice(datagram, 36, 6), (Bytes{13, 0x00, 0x03, 104, 0x00, 0x03}));

  // The digest covers the datagram with a zero digest field, then the
  // password, which itself never travels.
  Bytes zeroed = datagram;
  // The digest is computed before it is stored, so its 16 bytes have to count as zero to reach the
  // same result.
  std::fill_n(zeroed.begin() + 12, 16, 0);
  QCryptographicHash md5(QCryptographicHash::Md5);
  md5.addData(QByteArrayView(zeroed.data(), static_cast<qsizetype>(zeroed.size())));
  md5.addData(QByteArrayView(password.data(), static_cast<qsizetype>(password.size())));
  const QByteArray expected = md5.result();
  EXPECT_EQ(Slice(datagram, 12, 16), Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(std::search(datagram.begin(), datagram.end(), password.begin(), password.end()),
            datagram.end());
}

// BuildVariableSection returns these codes, while BuildRequestDatagram raises them, so its callers
// have no negative size to handle.
TEST(RequestDatagram, FailuresRaiseTheirTableText) {
  const QxMVCPVarDescriptor table[] = {{0, "Group", MVCP_GROUP, readwrite}, {}};
  const QxMVCPVarList list(table);
  EXPECT_EQ(RaisedCode([&] { BuildRequestDatagram(2, 0, MVCP_BROADCAST_MAC, list, ""); }),
            MVCP_ERR_BAD_COMMAND);
  EXPECT_EQ(
      RaisedCode([&] { BuildRequestDatagram(MVCP_CMD_SET, 0, MVCP_BROADCAST_MAC, list, ""); }),
      MVCP_ERR_BAD_VALUE_TYPE);
}

TEST(RequestDatagram, RequestAndPasswordMustFitTheRequestLimit) {
  const QxMVCPVarDescriptor table[] = {{101, "UserName", MVCP_DISPLAYSTR, writeonly}, {}};
  QxMVCPVarList list(table);
  const std::string password = "pelto";
  // Header 36 + element head 3 + value + password = 8192 exactly.
  list.Item(0).value = std::string(8192 - 36 - 3 - password.size(), 'u');
  // The value has 8192 - 36 - 3 - 5 = 8148 characters. The password counts towards the limit
  // although it is not sent, so the largest datagram here is 8187 bytes.
  EXPECT_EQ(BuildRequestDatagram(MVCP_CMD_SET, 0, MVCP_BROADCAST_MAC, list, password).size(),
            8192u - password.size());
  // One more character makes 8193 with the password, just over the limit.
  list.Item(0).value.push_back('u');
  EXPECT_EQ(RaisedCode(
                [&] { BuildRequestDatagram(MVCP_CMD_SET, 0, MVCP_BROADCAST_MAC, list, password); }),
            MVCP_ERR_BAD_PACKET);
  // A long password alone can push a small request over the limit too.
  list.Item(0).value = "u";
  EXPECT_EQ(RaisedCode([&] {
              BuildRequestDatagram(MVCP_CMD_SET, 0, MVCP_BROADCAST_MAC, list,
                                   std::string(8200, 'p'));
            }),
            MVCP_ERR_BAD_PACKET);
}

TEST(MacText, SixBytesByTheHexRule) {
  // Spaces are dropped, then the digits are paired from the right, so eleven digits split as 1 23
  // 45 67 89 01. The text with two colons has twelve characters and splits as 00 11 :2 23 3: 44,
  // which gives 02 and 30 for the mixed pairs.
  const std::vector<std::pair<std::string, MacAddress>> good = {
      {"001122AABBCC", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"00 11 22 aa bb cc", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"FFFFFFFFFFFF", MVCP_BROADCAST_MAC},
      {"12345678901", {0x01, 0x23, 0x45, 0x67, 0x89, 0x01}},   // odd: first digit alone
      {"0011:2233:44", {0x00, 0x11, 0x02, 0x23, 0x30, 0x44}},  // ':' reads as 0
  };
  for (const auto& [text, mac] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MacTextToBytes(text), mac);
  }
  EXPECT_EQ(MacBytesToText({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}), "001122AABBCC");
  EXPECT_EQ(MacBytesToText(MVCP_BROADCAST_MAC), MVCP_BROADCAST_MAC_TEXT);
}

// The usual colon form fails because colons count as digits: 17 characters make nine bytes. Seven
// bytes are refused too and not cut to six.
TEST(MacText, AnythingButSixBytesIsABadMacAddress) {
  for (const char* text : {"", "0011223344", "00112233445566", "00:11:22:33:44:55"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RaisedCode([&] { MacTextToBytes(text); }), MVCP_ERR_BAD_MAC);
  }
}

// A valid answer: a get of one uint8, from 00 11 22 AA BB CC, sequence 9.
Bytes ValidAnswer() {
  // clang-format off
    return {0x09, 0x2B, 0x13, 0x38, 0x05, 0x09, 0x00, 0x28, 0x00, 0x00, 0x10, 0x00,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0x01, 0x00,
            17, 0x00, 0x04, 0x02};
  // clang-format on
}

TEST(AnswerHeader, AcceptsAValidAnswer) {
  const auto header = CheckAnswerHeader(ValidAnswer());
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->sequence, 9);
  EXPECT_EQ(header->status, 0);
  EXPECT_EQ(header->mac, (MacAddress{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}));
}

TEST(AnswerHeader, DropsWhatMustBeDropped) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  std::vector<Case> cases;
  // Flips one bit in each of the four leading bytes in turn, so a check that skips one of them is
  // noticed.
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes bad = ValidAnswer();
    bad[i] ^= 0x01;
    cases.push_back({"magic", bad});
  }
  // The length field still says 40 in both of the next cases while the datagram has 41 and then 39
  // bytes; it must match exactly.
  Bytes longer = ValidAnswer();
  longer.push_back(0);
  cases.push_back({"length field below the size", longer});
  Bytes shorter = ValidAnswer();
  shorter.pop_back();
  cases.push_back({"length field above the size", shorter});
  Bytes header_only = Slice(ValidAnswer(), 0, 35);
  // The length field is set to the real size, so the minimum size is the only reason left to drop
  // it.
  header_only[7] = 35;
  cases.push_back({"shorter than a header", header_only});
  Bytes huge(9000, 0);
  std::copy_n(ValidAnswer().begin(), 36, huge.begin());
  // 9000 is 0x2328, written as 23 28, so the length field agrees here as well and only the upper
  // size limit applies.
  huge[6] = 9000 >> 8;
  huge[7] = 9000 & 0xFF;
  cases.push_back({"larger than the receive buffer", huge});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(CheckAnswerHeader(c.datagram).has_value());
  }
}

// 0xF2 & 0x0F is 2; the upper four bits are ignored.
TEST(AnswerHeader, StatusIsTheLowFourBits) {
  Bytes answer = ValidAnswer();
  answer[10] = 0xF2;
  const auto header = CheckAnswerHeader(answer);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->status, 2);
}

TEST(AnswerStatus, CodesByStatus) {
  EXPECT_EQ(AnswerStatusCode(0), 0);
  EXPECT_EQ(AnswerStatusCode(1), MVCP_ERR_PASSWORD);
  EXPECT_EQ(AnswerStatusCode(2), MVCP_ERR_NOT_DONE);
  EXPECT_EQ(AnswerStatusCode(3), MVCP_ERR_BAD_COMMAND);
  // Runs to 15, the largest value that the four status bits can hold.
  for (std::uint8_t status = 4; status <= 15; ++status) {
    EXPECT_EQ(AnswerStatusCode(status), MVCP_ERR_UNKNOWN) << static_cast<int>(status);
  }
}

// The list has one uint8 with id 17, matching the single element in bytes 36 to 39 of
// ValidAnswer().
class DecodeAnswerTest : public ::testing::Test {
 protected:
  static constexpr QxMVCPVarDescriptor kTable[] = {{17, "Status", MVCP_UINT8, readonly}, {}};
  QxMVCPVarList list{kTable};
};

TEST_F(DecodeAnswerTest, GetFillsTheList) {
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, ValidAnswer(), list), 0);
  // There is no option list here, so the value stays a number.
  EXPECT_EQ(list.Item(0).value, "2");
}

TEST_F(DecodeAnswerTest, ErrorStatusLeavesTheListAlone) {
  Bytes answer = ValidAnswer();
  // The low bits give status 1. The section behind it is intact, so the empty value shows that the
  // status is looked at first.
  answer[10] = 0x11;
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, answer, list), MVCP_ERR_PASSWORD);
  EXPECT_EQ(list.Item(0).value, "");
}

TEST_F(DecodeAnswerTest, SetDoesNotReadTheSection) {
  Bytes answer = ValidAnswer();
  answer[36] = 99;  // would be a wrong id
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_SET, answer, list), 0);
  EXPECT_EQ(list.Item(0).value, "");
  // The same bytes fail for a get, which proves that the set really passed over a section it could
  // not have parsed.
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, answer, list), MVCP_ERR_BAD_VARIABLE_ID);
}

// The last element announces four bytes and has three left, so its value is missing.
TEST_F(DecodeAnswerTest, SectionCutShortIsABadPacket) {
  Bytes answer = ValidAnswer();
  answer.pop_back();
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, answer, list), MVCP_ERR_BAD_PACKET);
}

}  // namespace
