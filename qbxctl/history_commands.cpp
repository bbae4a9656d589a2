// `qbxctl history`: the recorded readings, printed (plot_command.cpp draws
// them).

#include <QDateTime>

#include <limits>

#include "history/history_store.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/history_time.h"
#include "qbxctl/reading_format.h"

// Streams the rows from the store through one buffer, so memory use does not grow with the length
// of the history.
int HistoryCommand(Context& context) {
  if (!context.args.Positional().empty()) {
    ThrowUsage("history: unexpected \"" + context.args.Positional().front() +
               "\" (qbxctl history plot draws the history)");
  }
  const TimeRange range = ReadTimeRange(context.args);
  const HistoryStore store(context.DatabasePath(), HistoryStore::Access::kRead);
  const OutputFormat format = context.args.Format();

  // Written in large pieces: an export can be hundreds of thousands of rows.
  std::string buffer;
  const auto flush = [&context, &buffer] {
    context.io.out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  // JSON gets no header: it is written as one object per line, each complete in itself.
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
    // Tested after a whole row is added, so a piece can exceed 65536 bytes by part of a row but
    // never splits one.
    if (buffer.size() >= (1 << 16)) flush();
  });
  // Writes the remainder; for an empty range that is just the header, if the format has one.
  flush();
  return 0;
}
