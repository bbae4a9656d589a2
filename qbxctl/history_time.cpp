/*
 * Turns the text of --since and --until into epoch milliseconds. ReadTimeRange reads the clock
 * once and hands that instant to ParseHistoryTime for both options, so spans such as 2h and 1h are
 * measured from the same present. ParseHistoryTime tries the word now, then a span, then an ISO
 * time or date, and ends in a usage error when none fits.
 */
#include "qbxctl/history_time.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

#include "qbxctl/command_line.h"
#include "qbxctl/exit_code.h"

std::int64_t ParseHistoryTime(const std::string& text, std::int64_t now_ms,
                              const char* option_name) {
  const QString value = QString::fromStdString(text).trimmed();
  if (value == QLatin1String("now")) return now_ms;

  static const QRegularExpression duration(QStringLiteral("^(\\d+(?:\\.\\d+)?)([smhdw])$"));
  if (const QRegularExpressionMatch match = duration.match(value); match.hasMatch()) {
    static const std::pair<QChar, double> kUnitMs[] = {{QLatin1Char('s'), 1e3},
                                                       {QLatin1Char('m'), 60e3},
                                                       {QLatin1Char('h'), 3600e3},
                                                       {QLatin1Char('d'), 86400e3},
                                                       {QLatin1Char('w'), 604800e3}};
    double unit = 0;
    for (const auto& [letter, ms] : kUnitMs) {
      if (match.captured(2).front() == letter) unit = ms;
    }
    const double ago = match.captured(1).toDouble() * unit;
    // The bound keeps the cast to a 64-bit integer defined; a longer span falls through to the
    // date parsing below. For 1.5d, ago is 1.5 * 86400e3 = 129600000 ms.
    if (std::isfinite(ago) && ago < 1e15) return now_ms - static_cast<std::int64_t>(ago);
  }

  QString iso = value;
  if (iso.size() > 10 && iso[10] == QLatin1Char(' ')) iso[10] = QLatin1Char('T');
  QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!time.isValid() && iso.size() == 10) {
    time = QDateTime(QDate::fromString(iso, Qt::ISODate), QTime(0, 0));
  }
  if (time.isValid()) return time.toMSecsSinceEpoch();

  ThrowUsage(std::string("--") + option_name + " \"" + text +
             "\" is not a time: give an ISO 8601 time (2024-05-01T12:00:00Z), a date "
             "(2024-05-01), a span before now (90s, 15m, 2h, 7d, 1w) or now");
}

TimeRange ReadTimeRange(const Arguments& args) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  TimeRange range;
  if (const auto since = args.Value("since"))
    range.since_ms = ParseHistoryTime(*since, now, "since");
  if (const auto until = args.Value("until"))
    range.until_ms = ParseHistoryTime(*until, now, "until");
  // An option left out keeps the extreme value from TimeRange, so --since alone passes here. Two
  // equal times are refused.
  if (range.until_ms <= range.since_ms) ThrowUsage("--until must come after --since");
  return range;
}
