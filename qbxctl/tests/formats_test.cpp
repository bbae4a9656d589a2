// How readings and values are written: JSON, CSV, the status text, the
// watch line and the Prometheus exposition.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "history/tests/readings.h"
#include "qbxctl/metrics.h"
#include "qbxctl/reading_format.h"
#include "qbxctl/tests/promtool.h"
#include "qbxctl/text.h"

namespace {

using testing_readings::Offline;
using testing_readings::Online;

constexpr std::int64_t kNoon = 1714564800000;  // 2024-05-01T12:00:00Z

// A failure is recorded with EXPECT, since ASSERT can't be used in a function that returns a
// value. On a parse error the document is null and object() gives an empty QJsonObject, so the
// caller's lookups then fail as well instead of crashing.
QJsonObject ParseJson(const std::string& text) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return document.object();
}

TEST(Text, JsonStringsEscapeAndConvertLatin1) {
  EXPECT_EQ(JsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
  // The input byte E9 is e-acute in Latin-1. JSON text is UTF-8, so it must become the two bytes
  // C3 A9; copied as it is, the output would be malformed.
  EXPECT_EQ(JsonString("caf\xE9"), "\"caf\xC3\xA9\"");
  // Only plain integers stay bare. 007 is quoted because JSON forbids leading zeros, and the empty
  // text and a lone minus are no numbers at all. 1.5 and 1e3 would be valid JSON numbers but are
  // quoted too. 4294967295 lies above the signed 32-bit range, so a check built on a 32-bit int
  // would get it wrong.
  const struct {
    const char* text;
    const char* json;
  } numbers[] = {{"0", "0"},         {"42", "42"},       {"-7", "-7"},
                 {"007", "\"007\""}, {"", "\"\""},       {"1.5", "\"1.5\""},
                 {"-", "\"-\""},     {"1e3", "\"1e3\""}, {"4294967295", "4294967295"}};
  for (const auto& n : numbers) EXPECT_EQ(JsonNumberOrString(n.text), n.json) << n.text;
}

// A comma, a quote or a line break brings the quotes on; spaces, slashes and brackets don't.
// Inside a quoted field each quote is doubled, so say "hi" becomes "say ""hi""", and a line break
// is kept as it is.
TEST(Text, CsvQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(CsvField("plain"), "plain");
  EXPECT_EQ(CsvField("1.0 (2003/07/02)"), "1.0 (2003/07/02)");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
}

TEST(Text, IsoTimeInUtcWithMilliseconds) {
  EXPECT_EQ(IsoTimeUtc(kNoon + 250), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(IsoTimeUtc(0), "1970-01-01T00:00:00.000Z");
  // The first number is midnight at the start of a leap day and the second is one day less a
  // millisecond. The result must still fall on that day, without rounding up to the next second.
  EXPECT_EQ(IsoTimeUtc(951782400000 + 86399999), "2000-02-29T23:59:59.999Z");
}

// The first column is as wide as ccc, 3, plus a gap of 2, so the second starts at offset 5. In the
// second column only bb counts, giving 2 plus 2: d and the long remark each end their row, so they
// neither widen the column nor get padding after them.
TEST(Text, AlignedTableLeavesTheLastCellOutOfTheWidths) {
  EXPECT_EQ(AlignedTable({{"a", "bb", "c"}, {"ccc", "d"}, {"e", "a very long remark"}}),
            "a    bb  c\n"
            "ccc  d\n"
            "e    a very long remark\n");
}

TEST(ReadingJson, CatalogueNamesNumbersOptionTextsAndTheDevice) {
  const QJsonObject json = ParseJson(ReadingJson(Online(kNoon, 10), false).Text());
  // The three device keys, one key for each status field and the two version texts. A key written
  // twice would collapse into one on parsing and make the size too small.
  EXPECT_EQ(json.size(), 3 + kStatusFieldCount + 2);
  EXPECT_EQ(json["Module Name"].toString(), "QBX-460E");
  EXPECT_EQ(json["Mac Address"].toString(), "025142460001");
  EXPECT_EQ(json["IP Address"].toString(), "192.168.1.1");
  EXPECT_EQ(json["ADSL Link Status"].toString(), "Connected");
  EXPECT_EQ(json["Ethernet Link Status"].toString(), "Connected");
  EXPECT_EQ(json["USB Link Status"].toString(), "Idle");
  EXPECT_EQ(json["Driver Mode"].toString(), "G.DMT");
  EXPECT_EQ(json["Data Path"].toString(), "Interleave");
  // toInt() returns 0 for a string, so isDouble() is checked first to tell a figure written as a
  // quoted text from a wrong figure.
  EXPECT_TRUE(json["Downstream"].isDouble());
  EXPECT_EQ(json["Downstream"].toInt(), 8128);
  EXPECT_EQ(json["ADSL FEC"].toInt(), 900);
  EXPECT_EQ(json["Runtime Software Version"].toString(), "1.0.7 (2003/07/02)");
  EXPECT_FALSE(json.contains("time"));
}

// The second argument of ReadingJson adds time and online, which the plain object above goes
// without. The error key appears only in the offline object.
TEST(ReadingJson, WatchObjectsCarryTimeOnlineAndNullsWhenOffline) {
  const QJsonObject online = ParseJson(ReadingJson(Online(kNoon), true).Text());
  EXPECT_EQ(online["time"].toString(), "2024-05-01T12:00:00.000Z");
  EXPECT_TRUE(online["online"].toBool());
  EXPECT_FALSE(online.contains("error"));

  Reading offline = Offline(kNoon + 3000);
  offline.device = {"025142460001", "", "", ""};  // found by --mac, not discovery
  const QJsonObject json = ParseJson(ReadingJson(offline, true).Text());
  EXPECT_FALSE(json["online"].toBool());
  EXPECT_EQ(json["Mac Address"].toString(), "025142460001");
  // isNull() is false for a key that is absent, so these checks require the keys to be present
  // with an explicit null. A consumer of the watch output thus finds the same keys whether or not
  // the modem answered.
  EXPECT_TRUE(json["IP Address"].isNull());
  EXPECT_TRUE(json["Module Name"].isNull());
  EXPECT_TRUE(json["Upstream"].isNull());
  EXPECT_TRUE(json["ADSL Driver Version"].isNull());
  EXPECT_EQ(json["error"].toString(), "time-out");
}

TEST(ReadingJson, AFigureTheModemDidNotGiveIsNullAndAnUnknownCodeItsNumber) {
  Reading r = Online(kNoon);
  r.fields[StatusFieldIndex(catalogue::kIdUpstream)].reset();
  // Code 7 has no option text in the catalogue, so the number itself is written, as the string
  // "7". A bare 7 would fail here, because toString() gives an empty string for a number.
  testing_readings::Set(r, catalogue::kIdDriverMode, 7);
  const QJsonObject json = ParseJson(ReadingJson(r, false).Text());
  EXPECT_TRUE(json["Upstream"].isNull());
  EXPECT_EQ(json["Driver Mode"].toString(), "7");
}

TEST(StatusText, GroupsAsTheDialogWithLightsAndDevice) {
  const std::string text = StatusText(Online(kNoon, 1));
  // Each entry is searched for on its own, so their order in the text is not checked. The closing
  // newline makes the match run to the end of the line: an FEC of 900 would not pass for 90. The
  // two literals after Lights join into a single entry.
  for (const char* line : {
           "Device               QBX-460E, MAC 025142460001, IP 192.168.1.1\n",
           "Lights               Power green; Status green, blinking; ADSL green, blinking; "
           "Ethernet green, blinking; USB off\n",
           "  Mode               G.DMT\n",
           "Line Rate            Upstream    Downstream\n",
           "                     832 kbit/s  8128 kbit/s\n",
           "  SNR Margin         12 dB       9 dB\n",
           "  Line Attenuation   18 dB       32 dB\n",
           "  Output Power       12 dBm      19 dBm\n",
           "  FEC                90\n",
           "  Firmware Version   1.0.7 (2003/07/02)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  }
}

TEST(ReadingLine, OnlineFiguresOrOfflineWithTheReason) {
  const std::string online = ReadingLine(Online(kNoon, 2));
  // rfind with position 0 can match only at the start, so this is a prefix test that does not scan
  // the rest of the line.
  EXPECT_EQ(online.rfind("2024-05-01T12:00:00.000Z  online   Connected   G.DMT", 0), 0u) << online;
  // The spaces on both sides keep 8128 from matching inside a longer number.
  EXPECT_NE(online.find(" 8128 "), std::string::npos);
  EXPECT_EQ(ReadingLine(Offline(kNoon)), "2024-05-01T12:00:00.000Z  offline  time-out\n");
}

TEST(ReadingCsv, OneColumnPerFigureInHeaderAndRows) {
  // Counts commas without regard to quoting. That holds only while no value in these readings
  // contains a comma; a quoted one would be counted as an extra column.
  const auto columns = [](const std::string& line) {
    return std::count(line.begin(), line.end(), ',') + 1;
  };
  const std::string header = ReadingCsvHeader();
  EXPECT_EQ(header.rfind("time,online,Mac Address,Module Name,IP Address,ADSL Link Status,", 0),
            0u);
  // Five leading columns, time, online, MAC, module name and IP address, then the figures and the
  // two versions.
  EXPECT_EQ(columns(header), 5 + kStatusFieldCount + 2);
  EXPECT_EQ(columns(ReadingCsvRow(Online(kNoon))), columns(header));
  const std::string offline = ReadingCsvRow(Offline(kNoon));
  // A reading without figures still writes its separators, so the columns of online and offline
  // rows stay lined up in one file.
  EXPECT_EQ(columns(offline), columns(header));
  EXPECT_EQ(offline.rfind("2024-05-01T12:00:00.000Z,0,025142460001,QBX-460E,", 0), 0u);
}

// Samples of an exposition by "name{labels}", with the TYPE of each family.
struct Exposition {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
};

// Reads just enough of the format for these tests. HELP lines are skipped, and values stay text so
// that they are compared exactly as written. As the results are maps, a repeated sample or TYPE
// line overwrites the earlier one; a test that looks for duplicates must search the raw text.
Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The prefix is 7 characters long. From "# TYPE qbx_up gauge" the rest is "qbx_up gauge",
      // which is split at its first space into family and type.
      const std::string rest = line.substr(7);
      e.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else if (line.rfind("# HELP ", 0) != 0) {
      // The value follows the last space, not the first: a label value may hold spaces itself, as
      // in firmware_version="1.0.7 (2003/07/02)".
      const std::size_t space = line.rfind(' ');
      e.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return e;
}

TEST(Metrics, PrometheusNamesLabelsAndTypes) {
  const std::string text = PrometheusText(Online(kNoon, 10));
  // The exposition format requires the last line to end in a newline too.
  EXPECT_EQ(text.back(), '\n');
  const Exposition e = ParseExposition(text);
  // Rates are given in bits, so 8128 kbit/s becomes 8128000. A state or mode is spread over one
  // sample per possible value, 1 for the current one and 0 for the others, which is why Idle and
  // Link-Down are expected at 0 instead of being absent.
  const std::map<std::string, std::string> expected = {
      {"qbx_up{mac=\"025142460001\"}", "1"},
      {"qbx_line_rate_bits_per_second{mac=\"025142460001\",direction=\"down\"}", "8128000"},
      {"qbx_line_rate_bits_per_second{mac=\"025142460001\",direction=\"up\"}", "832000"},
      {"qbx_snr_margin_db{mac=\"025142460001\",direction=\"down\"}", "9"},
      {"qbx_line_attenuation_db{mac=\"025142460001\",direction=\"up\"}", "18"},
      {"qbx_output_power_dbm{mac=\"025142460001\",direction=\"down\"}", "19"},
      {"qbx_fec_errors_total{mac=\"025142460001\"}", "900"},
      {"qbx_crc_errors_total{mac=\"025142460001\"}", "20"},
      {"qbx_hec_errors_total{mac=\"025142460001\"}", "10"},
      {"qbx_atm_cells_total{mac=\"025142460001\",direction=\"rx\"}", "910"},
      {"qbx_atm_dropped_cells_total{mac=\"025142460001\"}", "1"},
      {"qbx_adsl_link_state{mac=\"025142460001\",state=\"Connected\"}", "1"},
      {"qbx_adsl_link_state{mac=\"025142460001\",state=\"Idle\"}", "0"},
      {"qbx_line_mode{mac=\"025142460001\",mode=\"G.DMT\"}", "1"},
      {"qbx_line_mode{mac=\"025142460001\",mode=\"Link-Down\"}", "0"},
      {"qbx_usb_link_state{mac=\"025142460001\",state=\"Idle\"}", "1"},
      {"qbx_info{mac=\"025142460001\",module=\"QBX-460E\",ip=\"192.168.1.1\","
       "driver_version=\"3.09.05\",firmware_version=\"1.0.7 (2003/07/02)\"}",
       "1"},
  };
  for (const auto& [sample, value] : expected) {
    // ASSERT stops the test here, since at() on the next line would throw for a missing sample.
    ASSERT_TRUE(e.samples.count(sample)) << "missing " << sample << " in\n" << text;
    EXPECT_EQ(e.samples.at(sample), value) << sample;
  }
  // Counters end in _total and are typed so; everything else is a gauge.
  for (const auto& [family, type] : e.types) {
    // The length test comes first because size() - 6 would wrap round for a shorter name and make
    // substr throw.
    const bool total = family.size() > 6 && family.substr(family.size() - 6) == "_total";
    EXPECT_EQ(type, total ? "counter" : "gauge") << family;
  }
  // Every sample belongs to a family with a TYPE line and names its modem;
  // no label is empty.
  for (const auto& [sample, value] : e.samples) {
    EXPECT_TRUE(e.types.count(sample.substr(0, sample.find('{')))) << sample;
    // The opening brace is part of the search, so mac has to be the first label as well as
    // present.
    EXPECT_NE(sample.find("{mac=\"025142460001\""), std::string::npos) << sample;
    EXPECT_EQ(sample.find("=\"\""), std::string::npos) << sample;
  }
  const testing_promtool::Verdict verdict = testing_promtool::CheckMetrics(text);
  EXPECT_TRUE(verdict.passed) << verdict.output << "\n" << text;
}

TEST(Metrics, LabelValuesAreEscapedAndMissingFiguresLeftOut) {
  Reading r = Online(kNoon);
  // The value is 1.0 "beta"\x, a line break, then end. Quote, backslash and line break each need
  // an escape; a raw line break would cut the sample in two.
  r.runtime_version = "1.0 \"beta\"\\x\nend";
  r.fields[StatusFieldIndex(catalogue::kIdAdslCrc)].reset();
  const std::string text = PrometheusText(r);
  EXPECT_NE(text.find("firmware_version=\"1.0 \\\"beta\\\"\\\\x\\nend\""), std::string::npos)
      << text;
  // The bare family name is searched for, so a HELP or TYPE line left behind without samples would
  // fail as well.
  EXPECT_EQ(text.find("qbx_crc_errors_total"), std::string::npos) << text;
  const testing_promtool::Verdict verdict = testing_promtool::CheckMetrics(text);
  EXPECT_TRUE(verdict.passed) << verdict.output << "\n" << text;
}

// A modem found with --mac has no module name or address: those labels are
// left out rather than written empty.
TEST(Metrics, UnknownLabelsAreLeftOut) {
  Reading r = Online(kNoon);
  r.device = {"025142460001", "", "", ""};
  r.driver_version.clear();
  const std::string text = PrometheusText(r);
  // The match runs through the closing brace to the value, which shows that no module, ip or
  // driver_version label stands before or after firmware_version.
  EXPECT_NE(text.find("qbx_info{mac=\"025142460001\",firmware_version=\"1.0.7 (2003/07/02)\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("=\"\""), std::string::npos) << text;
}

TEST(Metrics, AnOfflineModemIsUpZeroWithTheReasonInAWord) {
  // The whole text is compared, which fixes the order of the families and shows that no figures
  // are written, not even as zero. The exit code passed in picks the reason label.
  EXPECT_EQ(PrometheusText(Offline(kNoon), ExitCode::kTimeout),
            "# HELP qbx_up Whether the modem answered this reading (1) or not (0).\n"
            "# TYPE qbx_up gauge\n"
            "qbx_up{mac=\"025142460001\"} 0\n"
            "# HELP qbx_scrape_error Why the modem gave no figures: timeout, not_found or "
            "refused (always 1).\n"
            "# TYPE qbx_scrape_error gauge\n"
            "qbx_scrape_error{mac=\"025142460001\",reason=\"timeout\"} 1\n");
  EXPECT_NE(PrometheusText(Offline(kNoon), ExitCode::kModemError).find("reason=\"refused\""),
            std::string::npos);
  const testing_promtool::Verdict verdict =
      testing_promtool::CheckMetrics(PrometheusText(Offline(kNoon), ExitCode::kNoDevice));
  EXPECT_TRUE(verdict.passed) << verdict.output;
}

// Three modems, one of them silent: every family once, each modem's samples
// under it, so nothing collides when Prometheus or node_exporter merges them.
TEST(Metrics, ManyModemsShareEachFamilyAndStayApartByMac) {
  // Only the second modem is silent, and only the third has its resyncs and uptime filled in. The
  // MACs are changed because the readings otherwise share one, and equal labels would make their
  // samples collide.
  std::vector<ModemMetrics> modems(3);
  modems[0].reading = Online(kNoon, 1);
  modems[1].reading = Offline(kNoon);
  modems[1].reading.device.mac = "025142460002";
  modems[1].failure_reason = ScrapeFailureReason(ExitCode::kTimeout);
  modems[2].reading = Online(kNoon, 2);
  modems[2].reading.device.mac = "025142460003";
  modems[2].line_resyncs = 4;
  modems[2].line_uptime_s = 12.5;
  const std::string text = PrometheusText(modems);
  const Exposition e = ParseExposition(text);
  EXPECT_EQ(e.samples.at("qbx_up{mac=\"025142460001\"}"), "1");
  EXPECT_EQ(e.samples.at("qbx_up{mac=\"025142460002\"}"), "0");
  EXPECT_EQ(e.samples.at("qbx_scrape_error{mac=\"025142460002\",reason=\"timeout\"}"), "1");
  // at() would throw for an absent sample, so absence is tested with count().
  EXPECT_EQ(e.samples.count("qbx_scrape_error{mac=\"025142460001\",reason=\"timeout\"}"), 0u);
  EXPECT_EQ(e.samples.at("qbx_crc_errors_total{mac=\"025142460003\"}"), "4");
  EXPECT_EQ(e.samples.at("qbx_crc_errors_total{mac=\"025142460001\"}"), "2");
  EXPECT_EQ(e.samples.count("qbx_crc_errors_total{mac=\"025142460002\"}"), 0u);
  EXPECT_EQ(e.samples.at("qbx_line_resyncs_total{mac=\"025142460003\"}"), "4");
  EXPECT_EQ(e.samples.at("qbx_line_uptime_seconds{mac=\"025142460003\"}"), "12.5");
  // TYPE lines are counted in the raw text, because the map in Exposition would merge repeated
  // ones. The ++at steps past the start of the last match; without it find would return the same
  // place for ever.
  std::size_t headers = 0;
  for (std::size_t at = 0;
       (at = text.find("# TYPE qbx_crc_errors_total ", at)) != std::string::npos; ++at) {
    ++headers;
  }
  EXPECT_EQ(headers, 1u) << text;
  const testing_promtool::Verdict verdict = testing_promtool::CheckMetrics(text);
  EXPECT_TRUE(verdict.passed) << verdict.output << "\n" << text;
}

}  // namespace
