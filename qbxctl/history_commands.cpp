// `qbxctl history` and `qbxctl history plot`: the recorded readings, printed
// or drawn.

#include <QDateTime>

#include <limits>

#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/history_plot.h"
#include "qbxctl/history_store.h"
#include "qbxctl/history_time.h"
#include "qbxctl/reading_format.h"

namespace {

struct TimeRange {
  std::int64_t since_ms = std::numeric_limits<std::int64_t>::min();
  std::int64_t until_ms = std::numeric_limits<std::int64_t>::max();
};

TimeRange ReadRange(const Context& context) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  TimeRange range;
  if (const auto since = context.args.Value("since")) {
    range.since_ms = ParseHistoryTime(*since, now, "since");
  }
  if (const auto until = context.args.Value("until")) {
    range.until_ms = ParseHistoryTime(*until, now, "until");
  }
  if (range.until_ms <= range.since_ms) ThrowUsage("--until must come after --since");
  return range;
}

}  // namespace

int HistoryCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history: unexpected \"" + context.args.Positional().front() +
               "\" (qbxctl history plot draws the history)");
  }
  const TimeRange range = ReadRange(context);
  const HistoryStore store(context.DatabasePath(), HistoryStore::Access::kRead);
  const OutputFormat format = context.args.Format();

  // Written in large pieces: an export can be hundreds of thousands of rows.
  std::string buffer;
  const auto flush = [&context, &buffer] {
    context.io.out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  if (format == OutputFormat::kText) buffer += ReadingLineHeader();
  if (format == OutputFormat::kCsv) buffer += ReadingCsvHeader();
  store.ForEach(range.since_ms, range.until_ms, [&](const Reading& reading) {
    switch (format) {
      case OutputFormat::kJson:
        buffer += ReadingJson(reading, true).Text() + "\n";
        break;
      case OutputFormat::kCsv:
        buffer += ReadingCsvRow(reading);
        break;
      case OutputFormat::kText:
        buffer += ReadingLine(reading);
        break;
    }
    if (buffer.size() >= (1 << 16)) flush();
  });
  flush();
  return 0;
}

int HistoryPlotCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history plot: unexpected \"" + context.args.Positional().front() + "\"");
  }
  const std::optional<std::string> out = context.args.Value("out");
  if (!out) ThrowUsage("history plot: name the picture with --out FILE.png or FILE.svg");
  const TimeRange range = ReadRange(context);
  const HistoryStore store(context.DatabasePath(), HistoryStore::Access::kRead);

  const HistoryStore::Span span = store.Range(range.since_ms, range.until_ms);
  std::int64_t first = span.first_ms;
  std::int64_t last = span.last_ms;
  if (span.count == 0) {
    context.Warn("no readings recorded in that time; the plot is empty");
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    last = range.until_ms == std::numeric_limits<std::int64_t>::max() ? now : range.until_ms;
    first = range.since_ms == std::numeric_limits<std::int64_t>::min() ? last - 3600000
                                                                       : range.since_ms;
  }
  LinePlot plot(first, last);
  std::string mac;
  store.ForEach(range.since_ms, range.until_ms, [&](const Reading& reading) {
    plot.Add(reading);
    if (mac.empty()) mac = reading.device.mac;
  });
  const std::string title = "QBX-460E" + (mac.empty() ? std::string() : " " + mac) +
                            " line history, " + IsoTimeUtc(first).substr(0, 16) + " to " +
                            IsoTimeUtc(last).substr(0, 16) + " UTC";
  plot.Write(*out, title);
  context.Note("Wrote " + *out + " (" + std::to_string(span.count) + " readings).");
  return 0;
}
