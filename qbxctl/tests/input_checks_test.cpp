// What qbxctl accepts from the command line before anything is sent:
// variable names, values by type, option list and bounds, MAC addresses and
// history times.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>

#include <optional>
#include <string>

#include "app/catalogue/catalogue.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/history_time.h"
#include "qbxctl/session.h"
#include "qbxctl/variables.h"

namespace {

TEST(Vocabulary, NamesEveryVariableOnceWithChannelsQualified) {
  const auto& vocabulary = Vocabulary();
  // 9 light + 2 credentials + 4 tests + 40 channel + 13 ADSL (Ethernet
  // counters are the light list's) + 3 ATM + 3 AAL5 + 2 versions + Action.
  EXPECT_EQ(vocabulary.size(), 9u + 2 + 4 + 40 + 13 + 3 + 3 + 2 + 1);
  ASSERT_NE(FindVariable("Channel 3 VPI"), nullptr);
  EXPECT_EQ(FindVariable("Channel 3 VPI")->descriptor.id, catalogue::ChannelId(3, 0));
  EXPECT_EQ(FindVariable("Channel 8 Tx Packets")->descriptor.id, 89);
  // Exact spelling first, then any letter case; a bare channel name is none.
  EXPECT_EQ(FindVariable("down snr margin")->name, "Down SNR Margin");
  EXPECT_EQ(FindVariable("VPI"), nullptr);
  EXPECT_EQ(FindVariable("Channel 9 VPI"), nullptr);
  EXPECT_EQ(FindVariable("Discovery"), nullptr);
}

struct ValueCase {
  const char* variable;
  const char* text;
  std::optional<std::string> sent;  // nothing: refused
  const char* problem = "";         // part of the reason when refused
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.variable << "=" << c.text;
}

class CheckValueTable : public testing::TestWithParam<ValueCase> {};

TEST_P(CheckValueTable, SendsTheCheckedTextOrSaysWhatItAccepts) {
  const ValueCase& c = GetParam();
  const NamedVariable* v = FindVariable(c.variable);
  ASSERT_NE(v, nullptr);
  std::string problem;
  EXPECT_EQ(CheckValue(*v, c.text, &problem), c.sent);
  if (!c.sent) {
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  } else {
    EXPECT_EQ(problem, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckValueTable,
    testing::Values(
        // Option lists: texts in any letter case, or their numbers, sent in
        // the list's own spelling.
        ValueCase{"Channel 2 Encapsulation", "vc mux", "VC Mux"},
        ValueCase{"Channel 2 Encapsulation", "1", "LLC"},
        ValueCase{"Channel 2 Encapsulation", "3", std::nullopt, "\"LLC\" or \"VC Mux\""},
        ValueCase{"Channel 2 Encapsulation", "PPPoE", std::nullopt, "\"LLC\" or \"VC Mux\""},
        // The connection dialog's bounds on channel fields.
        ValueCase{"Channel 1 VPI", "255", "255"},
        ValueCase{"Channel 1 VPI", "256", std::nullopt, "from 0 to 255"},
        ValueCase{"Channel 1 VCI", "65535", "65535"},
        ValueCase{"Channel 1 VCI", "65536", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "0", "0"}, ValueCase{"Channel 1 VCI", "007", "7"},
        // No more digits than the dialog's box holds.
        ValueCase{"Channel 1 VPI", "0255", std::nullopt, "from 0 to 255"},
        // Strict decimal text: no sign, blank, fraction or trailing letter.
        ValueCase{"Channel 1 VCI", "+35", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", " 35", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "35x", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "3.5", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "-1", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "", std::nullopt, "from 0 to 65535"},
        ValueCase{"Channel 1 VCI", "99999999999999999999", std::nullopt, "from 0 to 65535"},
        // Action: reboot or keep, nothing else.
        ValueCase{"Action", "1", "1"}, ValueCase{"Action", "3", "3"},
        ValueCase{"Action", "2", std::nullopt, "1 (reboot) or 3"},
        // Texts are sent as they are.
        ValueCase{"UserName", "alice@isp", "alice@isp"}, ValueCase{"UserName", "", ""},
        // Figures the modem measures cannot be written.
        ValueCase{"Upstream", "800", std::nullopt, "read-only"},
        ValueCase{"Channel 1 Rx Packets", "0", std::nullopt, "read-only"},
        ValueCase{"Testing ADSL line for sync", "OK", std::nullopt, "read-only"}));

struct ChannelFieldCase {
  ChannelField field;
  const char* text;
  std::optional<long> value;
};

TEST(CheckChannelField, ChannelOneToEightVpiAndVciTheirRanges) {
  const ChannelFieldCase cases[] = {
      {ChannelField::kChannel, "1", 1},     {ChannelField::kChannel, "8", 8},
      {ChannelField::kChannel, "0", {}},    {ChannelField::kChannel, "9", {}},
      {ChannelField::kChannel, "1a", {}},   {ChannelField::kVpi, "0", 0},
      {ChannelField::kVpi, "255", 255},     {ChannelField::kVpi, "256", {}},
      {ChannelField::kVci, "65535", 65535}, {ChannelField::kVci, "65536", {}},
      {ChannelField::kVci, "-0", {}},       {ChannelField::kChannel, "", {}},
      {ChannelField::kChannel, "01", {}},   {ChannelField::kVpi, "007", 7},
  };
  for (const ChannelFieldCase& c : cases) {
    std::string problem;
    EXPECT_EQ(CheckChannelField(c.field, c.text, &problem), c.value) << c.text;
    EXPECT_EQ(problem.empty(), c.value.has_value()) << c.text;
  }
}

TEST(NormaliseMac, TwelveHexDigitsWithOrWithoutSeparators) {
  EXPECT_EQ(NormaliseMac("02:51:42:46:00:01"), "025142460001");
  EXPECT_EQ(NormaliseMac("02-51-42-46-00-0a"), "02514246000A");
  EXPECT_EQ(NormaliseMac("aabbccddeeff"), "AABBCCDDEEFF");
  EXPECT_EQ(NormaliseMac("02514246000"), std::nullopt);
  EXPECT_EQ(NormaliseMac("0251424600012"), std::nullopt);
  EXPECT_EQ(NormaliseMac("02514246000g"), std::nullopt);
  EXPECT_EQ(NormaliseMac(""), std::nullopt);
}

TEST(ParseHistoryTime, IsoTimesDatesSpansBeforeNowAndNow) {
  const std::int64_t now =
      QDateTime::fromString("2024-05-01T12:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
  EXPECT_EQ(ParseHistoryTime("now", now, "since"), now);
  EXPECT_EQ(ParseHistoryTime("90s", now, "since"), now - 90000);
  EXPECT_EQ(ParseHistoryTime("15m", now, "since"), now - 900000);
  EXPECT_EQ(ParseHistoryTime("1.5h", now, "since"), now - 5400000);
  EXPECT_EQ(ParseHistoryTime("2d", now, "since"), now - 2 * 86400000LL);
  EXPECT_EQ(ParseHistoryTime("1w", now, "since"), now - 7 * 86400000LL);
  EXPECT_EQ(ParseHistoryTime("2024-05-01T11:00:00Z", now, "since"), now - 3600000);
  EXPECT_EQ(ParseHistoryTime("2024-05-01T13:30:00.500+02:00", now, "since"), now - 1799500);
  // Without a zone: local time, as a person at this machine means it.
  const std::int64_t local =
      QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime).toMSecsSinceEpoch();
  EXPECT_EQ(ParseHistoryTime("2024-05-01T10:00", now, "since"), local);
  EXPECT_EQ(ParseHistoryTime("2024-05-01 10:00:00", now, "since"), local);
  EXPECT_EQ(ParseHistoryTime("2024-05-01", now, "since"),
            QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
}

TEST(ParseHistoryTime, AnythingElseIsAUsageErrorNamingTheOption) {
  for (const char* text : {"", "yesterday", "2h ago", "-2h", "5y", "2024-13-01", "12:00"}) {
    try {
      ParseHistoryTime(text, 0, "until");
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const CommandError& error) {
      EXPECT_EQ(error.Code(), ExitCode::kUsage);
      EXPECT_NE(std::string(error.what()).find("--until"), std::string::npos);
    }
  }
}

}  // namespace
