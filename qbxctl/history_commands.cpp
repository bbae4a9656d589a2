// `qbxctl history`: the recorded readings, printed one series per modem
// (plot_command.cpp draws them), the modems it holds, and pruning.

#include <QDateTime>

#include <limits>

#include "history/history_store.h"
#include "history/line_changes.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/history_time.h"
#include "qbxctl/reading_format.h"

namespace {

int ListModems(Context& context, const HistoryStore& store) {
  const std::vector<HistoryStore::Modem> modems = store.Modems();
  const OutputFormat format = context.args.Format();
  std::string out;
  if (format == OutputFormat::kJson) {
    std::vector<JsonObject> objects;
    for (const HistoryStore::Modem& modem : modems) {
      JsonObject object;
      object.Add("Mac Address", JsonString(modem.mac));
      object.Add("readings", std::to_string(modem.span.count));
      object.Add("first", JsonString(IsoTimeUtc(modem.span.first_ms)));
      object.Add("last", JsonString(IsoTimeUtc(modem.span.last_ms)));
      objects.push_back(std::move(object));
    }
    out = JsonArray(objects) + "\n";
  } else if (format == OutputFormat::kCsv) {
    out = "Mac Address,readings,first,last\n";
    for (const HistoryStore::Modem& modem : modems) {
      out += modem.mac + "," + std::to_string(modem.span.count) + "," +
             IsoTimeUtc(modem.span.first_ms) + "," + IsoTimeUtc(modem.span.last_ms) + "\n";
    }
  } else {
    std::vector<std::vector<std::string>> rows = {{"MAC", "readings", "first", "last"}};
    for (const HistoryStore::Modem& modem : modems) {
      rows.push_back({modem.mac, std::to_string(modem.span.count), IsoTimeUtc(modem.span.first_ms),
                      IsoTimeUtc(modem.span.last_ms)});
    }
    out = AlignedTable(rows);
  }
  context.Print(out);
  return 0;
}

}  // namespace

int HistoryCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history: unexpected \"" + context.args.Positional().front() +
               "\" (qbxctl history plot draws the history)");
  }
  const TimeRange range = ReadTimeRange(context.args);
  const std::string mac = context.HistoryMac();
  const HistoryStore store(context.DatabasePath(), HistoryStore::Access::kRead);
  if (context.args.Flag("list-modems")) return ListModems(context, store);
  const OutputFormat format = context.args.Format();

  // Written in large pieces: an export can be hundreds of thousands of rows.
  std::string buffer;
  const auto flush = [&context, &buffer] {
    context.io.out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  if (format == OutputFormat::kText) buffer += ReadingLineHeader();
  if (format == OutputFormat::kCsv) buffer += HistoryCsvHeader();
  for (const std::string& series : store.SeriesMacs(mac)) {
    // Resyncs and deltas are one modem's: each series starts afresh.
    LineChangeTracker changes;
    store.ForEach(
        range.since_ms, range.until_ms,
        [&](const Reading& reading) {
          const LineChange change = changes.Next(reading);
          switch (format) {
            case OutputFormat::kJson: {
              JsonObject object = ReadingJson(reading, true);
              AddChangeJson(object, change);
              buffer += object.Text() + "\n";
              break;
            }
            case OutputFormat::kCsv:
              AppendHistoryCsvRow(buffer, reading, change);
              break;
            case OutputFormat::kText:
              buffer += ResyncLine(reading, change);
              buffer += ReadingLine(reading);
              break;
          }
          if (buffer.size() >= (1 << 16)) flush();
        },
        series);
  }
  flush();
  return 0;
}

int HistoryPruneCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history prune: unexpected \"" + context.args.Positional().front() + "\"");
  }
  const std::optional<std::string> older_than = context.args.Value("older-than");
  if (!older_than) ThrowUsage("history prune: say how old with --older-than SPAN (90d, 12w)");
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  const std::int64_t before = ParseHistoryTime(*older_than, now, "--older-than");
  if (before >= now) ThrowUsage("history prune: --older-than " + *older_than + " is no span");
  HistoryStore store(context.DatabasePath(), HistoryStore::Access::kWrite,
                     [&context](const std::string& notice) { context.Warn(notice); });
  const std::int64_t removed = store.Prune(before);
  context.Note("Removed " + std::to_string(removed) + " reading(s) from before " +
               IsoTimeUtc(before) + ".");
  return 0;
}
