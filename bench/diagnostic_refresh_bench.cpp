// Wall time of one whole refresh of the diagnostic dialog against the
// simulated modem on its own thread: from the click on "Refresh" to the
// last field written (line tests with the PPPoA probe and the credentials,
// the channel table, the ADSL page read synchronously, the ATM, AAL5,
// Ethernet and version pages asynchronously).
//
// Run inside scripts/netns-run (bench/diagnostic_refresh.sh does): requests
// are broadcasts on the loopback of a private network.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/catalogue/catalogue.h"
#include "app/diagnostic_dlg.h"
#include "bench/sim_modem_thread.h"
#include "bench/widget_bench_main.h"
#include "mvcp/client.h"
#include "mvcp/device.h"

namespace {

// Runs the event loop until every answer the last refresh started has been
// applied; blocks in the loop between events.
void WaitForLastField(const TDLG_Diagnostic& dialog) {
  while (dialog.Busy() || dialog.OutstandingReads() > 0) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void BM_WholeDiagnosticRefresh(benchmark::State& state) {
  catalogue::Build();
  SimModemThread modem;
  QxMVCPDevice::Current() = QxMVCPDevice{modem.Mac(), "pelto"};
  QxMVCPClient client;
  TDLG_Diagnostic dialog(nullptr, static_cast<int>(state.range(0)));
  dialog.show();
  while (dialog.RefreshCount() == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  WaitForLastField(dialog);
  const int refreshes_before = dialog.RefreshCount();
  for (auto _ : state) {
    dialog.BT_Refresh->click();
    WaitForLastField(dialog);
  }
  // Every click ran a whole refresh, and the modem answered each one.
  if (dialog.RefreshCount() - refreshes_before != static_cast<int>(state.iterations())) {
    state.SkipWithError("a click did not refresh");
  }
  if (dialog.StatusBar->currentMessage().contains(QStringLiteral("Timeout"))) {
    state.SkipWithError("the modem did not answer");
  }
}

// The work of one tick of the 100 ms save-button check on a dialog that
// sits idle after its first refresh (the tick's share of the idle CPU,
// without the wake-up).
void BM_CheckSaveTick(benchmark::State& state) {
  catalogue::Build();
  SimModemThread modem;
  QxMVCPDevice::Current() = QxMVCPDevice{modem.Mac(), "pelto"};
  QxMVCPClient client;
  TDLG_Diagnostic dialog(nullptr, 0);
  dialog.show();
  while (dialog.RefreshCount() == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  WaitForLastField(dialog);
  dialog.CheckSaveTimer->stop();
  for (auto _ : state) dialog.CheckSaveTimerTimer();
  state.counters["rows"] = static_cast<double>(dialog.TableRows().size());
}

BENCHMARK(BM_CheckSaveTick)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_WholeDiagnosticRefresh)
    ->ArgName("brand")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv);
}
