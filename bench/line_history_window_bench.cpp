// The "Line history…" window on 30 days of 3-second readings of one modem
// (864,000): from constructing the window to the end of the plot's first
// paint, and from choosing a range to the end of its repaint. The database
// is QBX_BENCH_HISTORY_DB (bench/report fills one with bench/history_data.sh,
// ending now); nothing here sends MVCP. Release builds give the figures.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/line_history_window.h"

namespace {

constexpr char kMac[] = "025142460001";

std::string Database() {
  const char* path = std::getenv("QBX_BENCH_HISTORY_DB");
  return path != nullptr ? path : "";
}

// Counts the paints the plot gets.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Runs the event loop until the plot has been painted once more, as the
// window's own loop would.
void UntilPainted(PaintCounter& counter, int before) {
  while (counter.paints == before) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_OpenToFirstPaint(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<LineHistoryWindow>(Database(), kMac);
    PaintCounter counter;
    window->PlotArea()->installEventFilter(&counter);
    window->show();
    UntilPainted(counter, 0);
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) * 1e-9);
    if (!window->Message().isEmpty()) {
      state.SkipWithError(window->Message().toStdString().c_str());
      break;
    }
    window->PlotArea()->removeEventFilter(&counter);
    window.reset();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_OpenToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Every range in turn, each from the one before it, once the window has
// settled (what it reads after opening is done).
void BM_RangeChangeToRepaint(benchmark::State& state) {
  const auto range = static_cast<LineHistoryWindow::Range>(state.range(0));
  LineHistoryWindow window(Database(), kMac);
  PaintCounter counter;
  window.PlotArea()->installEventFilter(&counter);
  window.show();
  UntilPainted(counter, 0);
  window.WaitUntilSettled();
  const auto other =
      range == LineHistoryWindow::kDay ? LineHistoryWindow::kWeek : LineHistoryWindow::kDay;
  for (auto _ : state) {
    window.ShowRange(other);
    UntilPainted(counter, counter.paints);
    window.WaitUntilSettled();
    QElapsedTimer clock;
    clock.start();
    const int before = counter.paints;
    window.ShowRange(range);
    UntilPainted(counter, before);
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) * 1e-9);
    if (!window.Message().isEmpty()) {
      state.SkipWithError(window.Message().toStdString().c_str());
      break;
    }
    window.WaitUntilSettled();
  }
}
BENCHMARK(BM_RangeChangeToRepaint)
    ->ArgName("range")
    ->DenseRange(LineHistoryWindow::kHour, LineHistoryWindow::kAll)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (Database().empty()) {
    std::fprintf(stderr, "line_history_window_bench: set QBX_BENCH_HISTORY_DB\n");
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
