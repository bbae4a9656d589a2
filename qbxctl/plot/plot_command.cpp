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

namespace {

// FILE.png for one modem; FILE-MAC.png for each of several.
std::string PictureFor(const std::string& out, const std::string& mac, bool several) {
  if (!several) return out;
  // A dot counts as the start of an extension only after the last slash: line.png becomes
  // line-MAC.png, but plots.d/line becomes plots.d/line-MAC.
  const std::size_t dot = out.rfind('.');
  const std::size_t slash = out.rfind('/');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return has_extension ? out.substr(0, dot) + "-" + mac + out.substr(dot) : out + "-" + mac;
}

}  // namespace

int HistoryPlotCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history plot: unexpected \"" + context.args.Positional().front() + "\"");
  }
  const std::optional<std::string> out = context.args.Value("out");
  if (!out) ThrowUsage("history plot: name the picture with --out FILE.png or FILE.svg");
  // The options are checked before the store is opened, so a usage error never touches the
  // database.
  const TimeRange range = ReadTimeRange(context.args);
  const std::string mac = context.HistoryMac();
  const HistoryStore store(context.DatabasePath(), HistoryStore::Access::kRead);

  const std::vector<std::string> series = store.SeriesMacs(mac);
  for (const std::string& modem : series) {
    const HistoryStore::Span span = store.Range(range.since_ms, range.until_ms, modem);
    std::int64_t first = span.first_ms;
    std::int64_t last = span.last_ms;
    if (span.count == 0) {
      context.Warn("no readings recorded in that time" +
                   (modem.empty() ? std::string() : " of " + modem) + "; the plot is empty");
      // With no readings to set the time axis, it comes from the options: a missing end becomes
      // now, and a missing start one hour (3600000 ms) before the end.
      const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
      last = range.until_ms == std::numeric_limits<std::int64_t>::max() ? now : range.until_ms;
      first = range.since_ms == std::numeric_limits<std::int64_t>::min() ? last - 3600000
                                                                         : range.since_ms;
    }
    LinePlot plot(first, last);
    // The series name may be empty; the title then takes the address from the first reading that
    // has one.
    std::string shown_mac = modem;
    // This pass has to finish before the title is made, which needs both shown_mac and the resyncs
    // the plot has found.
    store.ForEach(
        range.since_ms, range.until_ms,
        [&](const Reading& reading) {
          plot.Add(reading);
          if (shown_mac.empty()) shown_mac = reading.device.mac;
        },
        modem, LinePlot::FiguresUsed());
    const std::string title = "QBX-460E" + (shown_mac.empty() ? std::string() : " " + shown_mac) +
                              " line history, " + IsoTimeUtc(first).substr(0, 16) + " to " +
                              IsoTimeUtc(last).substr(0, 16) + " UTC, " +
                              std::to_string(plot.ResyncTimes().size()) + " resync(s)";
    // More than one series puts the name into each path, without which every picture would
    // overwrite the one before.
    const std::string path = PictureFor(*out, modem, series.size() > 1);
    plot.Write(path, title);
    context.Note("Wrote " + path + " (" + std::to_string(span.count) + " readings).");
  }
  return 0;
}
