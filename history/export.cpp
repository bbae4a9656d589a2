/*
 * Writes readings as CSV text, one header line and then one row per call. Both functions must put
 * out the same columns in the same order, so a column added to one needs its match in the other.
 */
#include "history/export.h"

#include <QDateTime>

namespace {

// The comma comes first and is written even without a value, so a missing number leaves an empty
// cell and later columns stay in place.
void AppendNumber(std::string& out, const std::optional<std::int64_t>& value) {
  out += ',';
  if (value) out += std::to_string(*value);
}

// Latin-1 to UTF-8, quoted when it holds a comma or a quote.
void AppendText(std::string& out, const std::string& latin1) {
  const std::string utf8 = QString::fromLatin1(latin1.data(), static_cast<qsizetype>(latin1.size()))
                               .toUtf8()
                               .toStdString();
  out += ',';
  if (utf8.find_first_of(",\"\n") == std::string::npos) {
    out += utf8;
    return;
  }
  // Inner quotes are doubled: a "b" becomes "a ""b""".
  out += '"';
  for (const char c : utf8) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string ExportCsvHeader() {
  std::string line = "time,time_ms,online,mac";
  for (const StatusField& field : StatusFields()) line += std::string(",") + field.column;
  line += ",offline_reason,resync";
  for (const DeltaField& delta : DeltaFields()) line += std::string(",") + delta.column;
  return line + "\n";
}

void AppendExportCsvRow(std::string& out, const Reading& r, const LineChange& change) {
  out +=
      QDateTime::fromMSecsSinceEpoch(r.time_ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
  out += ',' + std::to_string(r.time_ms) + (r.online ? ",1" : ",0");
  AppendText(out, r.device.mac);
  // An offline row still gets a cell for each field, left empty.
  for (const auto& field : r.fields) AppendNumber(out, r.online ? field : std::nullopt);
  AppendText(out, r.online ? std::string() : r.error);
  out += change.resync ? ",1" : ",0";
  for (const auto& delta : change.deltas) AppendNumber(out, delta);
  out += '\n';
}
