// qbxctl's history: recording one reading, exporting a week of 3-second
// readings (201,600) as CSV, plotting that week, and the file's size per day
// of readings (reported as the counter MB_per_day of BM_DatabaseSizePerDay).
// Release builds without sanitizers give the figures worth reporting.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/history_store.h"
#include "history/plot/history_plot.h"
#include "platform/testing/test_application.h"
#include "qbxctl/reading_format.h"

namespace {

constexpr std::int64_t kStart = 1714564800000;  // 2024-05-01T12:00:00Z
constexpr std::int64_t kStepMs = 3000;
constexpr int kPerDay = 86400000 / kStepMs;  // 28,800
constexpr int kWeek = 7 * kPerDay;           // 201,600

// The platform variable is set first because Qt reads it while the application object is being
// constructed; set later, it would no longer select the offscreen plugin. Only the plot benchmark
// calls this.
QGuiApplication& App() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return testing_support::TestApplication<QGuiApplication>();
}

// A reading as qbxsim's connected line gives it, counters growing.
Reading Sample(std::int64_t i) {
  // Builds the reading from its index alone, so the same i gives the same reading in every run.
  // Reading i lies 3 s after reading i - 1, which keeps the times unique and ascending.
  Reading r;
  r.time_ms = kStart + i * kStepMs;
  // Of each 1,000 readings the last 10 are offline: 30 s without a line in every 50 minutes. The
  // week's 201,600 readings hold 201 full thousands, so 2,010 of them are offline.
  r.online = i % 1000 < 990;  // an outage now and then
  r.device = {"025142460001", "QBX-460E", "192.168.1.1", "255.255.255.0"};
  r.driver_version = "3.09.05";
  r.runtime_version = "1.0.7 (2003/07/02)";
  // An offline reading keeps its time, device and versions, but none of the status figures below
  // are assigned.
  if (!r.online) return r;
  // A value's position here is its index in r.fields, so reordering the list moves figures to
  // other fields. Terms with % wobble within a range, such as 8128 down to 7936 for i % 7 from 0
  // to 6; plain multiples of i keep growing.
  const std::int64_t values[kStatusFieldCount] = {2,
                                                  120 * i,
                                                  75 * i,
                                                  1,
                                                  90 * i,
                                                  110 * i,
                                                  2,
                                                  0,
                                                  0,
                                                  3,
                                                  2,
                                                  832,
                                                  8128 - (i % 7) * 32,
                                                  18,
                                                  32,
                                                  12,
                                                  9 + (i % 3),
                                                  12,
                                                  19,
                                                  4 * i + (i % 5),
                                                  i / 30,
                                                  i / 60,
                                                  1080 * i,
                                                  375 * i,
                                                  i / 60,
                                                  120 * i,
                                                  75 * i,
                                                  i / 30};
  for (int f = 0; f < kStatusFieldCount; ++f) r.fields[f] = values[f];
  return r;
}

// Records readings 0 to count - 1 in batches of at most 10,000, so memory stays bounded. The test
// on i + 1 flushes the shorter last batch: a week makes 20 full batches and one of 1,600. A count
// of 0 records nothing.
void Fill(HistoryStore& store, int count) {
  std::vector<Reading> batch;
  for (int i = 0; i < count; ++i) {
    batch.push_back(Sample(i));
    if (batch.size() == 10000 || i + 1 == count) {
      store.Record(batch);
      batch.clear();
    }
  }
}

// Fills the week's file on the first call and returns the same path afterwards, so the export and
// plot benchmarks share one database. Both call it before their timed loops, which keeps the
// filling out of the figures. The directory is static so that the file lasts until the process
// exits.
const std::string& WeekDatabase() {
  static QTemporaryDir dir;
  static const std::string path = [] {
    const std::string p = dir.filePath("week.sqlite").toStdString();
    // This writing store is destroyed when the lambda returns, before a caller opens the path for
    // reading.
    HistoryStore store(p, HistoryStore::Access::kWrite);
    Fill(store, kWeek);
    return p;
  }();
  return path;
}

void BM_RecordReading(benchmark::State& state) {
  catalogue::Build();
  QTemporaryDir dir;
  HistoryStore store(dir.filePath("h.sqlite").toStdString(), HistoryStore::Access::kWrite);
  std::int64_t i = 0;
  // Each iteration records a vector of one reading, and building that reading is part of the
  // measured time.
  for (auto _ : state) store.Record({Sample(i++)});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordReading)->Unit(benchmark::kMicrosecond);

void BM_ExportWeekCsv(benchmark::State& state) {
  catalogue::Build();
  const HistoryStore store(WeekDatabase(), HistoryStore::Access::kRead);
  // Writing to the null device keeps disk speed out of the export figure.
  std::FILE* null = std::fopen("/dev/null", "w");
  std::int64_t rows = 0;
  for (auto _ : state) {
    // As `qbxctl history --format csv` writes it.
    std::string buffer = ReadingCsvHeader();
    store.ForEach(INT64_MIN, INT64_MAX, [&](const Reading& r) {
      AppendReadingCsvRow(buffer, r);
      ++rows;
      // Checked after each whole row, so a chunk passes 65,536 bytes by less than one row. The
      // write after ForEach sends what remains.
      if (buffer.size() >= (1 << 16)) {
        std::fwrite(buffer.data(), 1, buffer.size(), null);
        buffer.clear();
      }
    });
    std::fwrite(buffer.data(), 1, buffer.size(), null);
  }
  std::fclose(null);
  // The total over all iterations divided by their number gives the rows of one export, 201,600
  // for the full week.
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportWeekCsv)->Unit(benchmark::kMillisecond);

void BM_PlotWeekPng(benchmark::State& state) {
  App();
  catalogue::Build();
  const HistoryStore store(WeekDatabase(), HistoryStore::Access::kRead);
  QTemporaryDir dir;
  const std::string out = dir.filePath("week.png").toStdString();
  // Finding the span, reading the rows, drawing and writing the PNG are all timed; each pass
  // writes to the same path.
  for (auto _ : state) {
    // As `qbxctl history plot` draws it.
    const HistoryStore::Span span = store.Range(INT64_MIN, INT64_MAX);
    LinePlot plot(span.first_ms, span.last_ms);
    store.ForEach(
        INT64_MIN, INT64_MAX, [&plot](const Reading& r) { plot.Add(r); }, {},
        LinePlot::FiguresUsed());
    plot.Write(out, "week");
  }
}
BENCHMARK(BM_PlotWeekPng)->Unit(benchmark::kMillisecond);

void BM_DatabaseSizePerDay(benchmark::State& state) {
  catalogue::Build();
  double megabytes = 0;
  for (auto _ : state) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("day.sqlite").toStdString();
    {
      // The inner scope ends the store's life before the size is read.
      HistoryStore store(path, HistoryStore::Access::kWrite);
      Fill(store, kPerDay);
    }
    // Closing the last connection folds the write-ahead log into the file.
    megabytes = static_cast<double>(QFileInfo(QString::fromStdString(path)).size()) / 1e6;
  }
  state.counters["MB_per_day"] = megabytes;
}
// The result is the size counter rather than the time, so one fill of 28,800 readings is enough.
BENCHMARK(BM_DatabaseSizePerDay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
