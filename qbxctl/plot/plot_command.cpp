// `qbxctl history plot`: the recorded readings drawn, in the qbxctl-plot
// program (plots need Qt GUI for their fonts; the other commands do not).

#include <QDateTime>

#include <limits>

#include "history/history_store.h"
#include "history/plot/history_plot.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/history_time.h"
#include "qbxctl/plot/plot_command.h"
#include "qbxctl/text.h"

int HistoryPlotCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history plot: unexpected \"" + context.args.Positional().front() + "\"");
  }
  const std::optional<std::string> out = context.args.Value("out");
  if (!out) ThrowUsage("history plot: name the picture with --out FILE.png or FILE.svg");
  const TimeRange range = ReadTimeRange(context.args);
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
