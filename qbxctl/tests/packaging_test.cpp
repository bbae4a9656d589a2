// What packaging/ ships beside qbxctl, checked with the tools that will read
// it: the alert rules by promtool (syntax and their own unit tests), the
// dashboard as JSON whose queries name only metrics the exporter serves,
// the systemd units by systemd-analyze.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <set>
#include <string>

#include "app/catalogue/catalogue.h"
#include "history/tests/readings.h"
#include "qbxctl/metrics.h"

namespace {

// Runs promtool and systemd-analyze over the shipped files, and checks that the metric names in
// the alert rules and the dashboard are ones qbxctl can print. ServedFamilies gets the allowed
// names from PrometheusText for two sample modems, QbxNamesIn pulls the used names out of rule or
// query text, and the tests require the second set to lie within the first. RunTool returns a
// tool's exit code with its output, which the tests attach to their failure messages.
const QString kPackaging = QStringLiteral(QBX_SOURCE_DIR "/packaging");

struct ToolRun {
  // Stays -1 for a tool that did not start or crashed, so a check against 0 fails.
  int code = -1;
  std::string output;
};

ToolRun RunTool(const QString& program, const QStringList& arguments, const QString& dir = {}) {
  QProcess process;
  // Both streams go into one output, so a message reaches the caller whichever stream the tool
  // picks.
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (!dir.isEmpty()) process.setWorkingDirectory(dir);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {-1, program.toStdString() + " did not start"};
  process.waitForFinished(60000);
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAll().toStdString()};
}

// The families an exporter serves of a modem with every figure known.
std::set<std::string> ServedFamilies() {
  // One modem is online with its resyncs and uptime filled in, the other offline with a failure
  // reason, so that families printed for only one of these states are still collected.
  ModemMetrics m;
  m.reading = testing_readings::Online(1714564800000, 3);
  m.line_resyncs = 1;
  m.line_uptime_s = 60;
  std::vector<ModemMetrics> modems{m, {}};
  modems[1].reading = testing_readings::Offline(1714564800000);
  modems[1].reading.device.mac = "025142460002";
  modems[1].failure_reason = "timeout";
  const std::string text = PrometheusText(modems);
  std::set<std::string> families;
  // The multiline option lets ^ match at the start of each line. A line such as "# TYPE qbx_up
  // gauge" yields qbx_up.
  const QRegularExpression type(QStringLiteral("^# TYPE (\\S+) "),
                                QRegularExpression::MultilineOption);
  for (auto it = type.globalMatch(QString::fromStdString(text)); it.hasNext();) {
    families.insert(it.next().captured(1).toStdString());
  }
  return families;
}

std::set<std::string> QbxNamesIn(const QString& text) {
  std::set<std::string> names;
  // Works on plain text, not on parsed expressions: "rate(qbx_crc_errors_total[5m])" yields
  // qbx_crc_errors_total, and a name inside a YAML comment counts as well.
  const QRegularExpression name(QStringLiteral("\\bqbx_[a-z0-9_]+"));
  for (auto it = name.globalMatch(text); it.hasNext();) {
    names.insert(it.next().captured(0).toStdString());
  }
  return names;
}

QString ReadText(const QString& path) {
  QFile file(path);
  // An unreadable file gives an empty text, which the dashboard test then meets as a JSON parse
  // error and the unit test as a failed assertion.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

TEST(Packaging, AlertRulesPassPromtoolsCheckAndTheirOwnTests) {
  const ToolRun check =
      RunTool("promtool", {"check", "rules", "qbx-alerts.yml"}, kPackaging + "/prometheus");
  EXPECT_EQ(check.code, 0) << check.output;
  // The count is part of the check: adding or removing a rule means changing this 4 too.
  EXPECT_NE(check.output.find("SUCCESS: 4 rules found"), std::string::npos) << check.output;
  const ToolRun test =
      RunTool("promtool", {"test", "rules", "qbx-alerts-test.yml"}, kPackaging + "/prometheus");
  EXPECT_EQ(test.code, 0) << test.output;
  const std::set<std::string> served = ServedFamilies();
  for (const std::string& name : QbxNamesIn(ReadText(kPackaging + "/prometheus/qbx-alerts.yml"))) {
    EXPECT_TRUE(served.count(name)) << name << " is not served";
  }
}

TEST(Packaging, TheDashboardIsJsonAndQueriesOnlyServedMetrics) {
  QJsonParseError error;
  const QJsonDocument dashboard =
      QJsonDocument::fromJson(ReadText(kPackaging + "/grafana/qbx-line.json").toUtf8(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  const std::set<std::string> served = ServedFamilies();
  std::set<std::string> queried;
  std::set<std::string> titles;
  // Walks the top-level panels only, and each must have a target whose expression names a qbx_
  // metric. A panel without queries fails the test.
  for (const QJsonValue& panel : dashboard.object()["panels"].toArray()) {
    titles.insert(panel["title"].toString().toStdString());
    const QJsonArray targets = panel["targets"].toArray();
    EXPECT_FALSE(targets.isEmpty()) << panel["title"].toString().toStdString();
    for (const QJsonValue& target : targets) {
      const std::set<std::string> names = QbxNamesIn(target["expr"].toString());
      EXPECT_FALSE(names.empty()) << target["expr"].toString().toStdString();
      queried.insert(names.begin(), names.end());
    }
  }
  for (const std::string& name : queried) EXPECT_TRUE(served.count(name)) << name;
  // The history plot's figures, each on the dashboard.
  for (const char* name :
       {"qbx_line_rate_bits_per_second", "qbx_snr_margin_db", "qbx_line_attenuation_db",
        "qbx_output_power_dbm", "qbx_fec_errors_total", "qbx_crc_errors_total",
        "qbx_hec_errors_total", "qbx_up"}) {
    EXPECT_TRUE(queried.count(name)) << name << " is on no panel";
  }
}

TEST(Packaging, SystemdUnitsPassSystemdAnalyzeVerify) {
  QTemporaryDir dir;
  const QStringList units = {"qbxctl-record@.service", "qbxctl-exporter.service",
                             "qbxctl-metrics.service", "qbxctl-metrics.timer"};
  // The units name the installed program; verify checks that it is there.
  for (const QString& unit : units) {
    QString text = ReadText(kPackaging + "/systemd/" + unit);
    ASSERT_FALSE(text.isEmpty()) << unit.toStdString();
    text.replace(QStringLiteral("/usr/bin/qbxctl"), QStringLiteral(QBXCTL_EXECUTABLE));
    // Closed and flushed at the end of each pass, so the copies are complete before verify reads
    // them.
    QFile out(dir.filePath(unit));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text.toUtf8());
  }
  // A template cannot be verified without an instance, so a MAC is put after the @. The ./ paths
  // resolve in the temporary directory, where the rewritten copies are.
  const ToolRun verify =
      RunTool("systemd-analyze",
              {"verify", "--man=no", "./qbxctl-record@025142460001.service",
               "./qbxctl-exporter.service", "./qbxctl-metrics.service", "./qbxctl-metrics.timer"},
              dir.path());
  EXPECT_EQ(verify.code, 0) << verify.output;
  // A warning can leave the exit code at 0, so the output must be empty as well.
  EXPECT_EQ(verify.output, "");
}

}  // namespace
