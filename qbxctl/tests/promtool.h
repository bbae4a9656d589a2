#pragma once

// Prometheus' own checker for what qbxctl writes: `promtool check metrics`
// reads an exposition on standard input and reports both format errors
// and breaches of the naming conventions (units, _total, help texts).
//
// One of its conventions is left aside on purpose: it wants every data rate
// in bytes, but an ADSL line is trained, sold and read in bits per second,
// so qbx_line_rate_bits_per_second stays in bits. That one complaint, and
// only for that family, is not held against the text.

#include <QProcess>

#include <string>

namespace testing_promtool {

struct Verdict {
  bool passed = false;
  std::string output;  // promtool's complaints, or why it did not run
};

inline Verdict CheckMetrics(const std::string& exposition) {
  QProcess promtool;
  promtool.setProcessChannelMode(QProcess::MergedChannels);
  promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
  if (!promtool.waitForStarted(10000)) return {false, "promtool did not start (scripts/setup)"};
  promtool.write(exposition.data(), static_cast<qint64>(exposition.size()));
  promtool.closeWriteChannel();
  if (!promtool.waitForFinished(30000)) return {false, "promtool did not finish"};
  std::string output = promtool.readAll().toStdString();
  const std::string accepted =
      "qbx_line_rate_bits_per_second use base unit \"bytes\" instead of \"bits\"\n";
  bool only_accepted = output == accepted;
  if (only_accepted) output.clear();
  const bool clean =
      promtool.exitStatus() == QProcess::NormalExit && (promtool.exitCode() == 0 || only_accepted);
  return {clean && output.empty(), output};
}

}  // namespace testing_promtool
