// CPU cost of a diagnostic dialog that sits idle: the dialog open on the
// simulated modem (on a thread of its own, silent while nobody asks), its
// first refresh done, then the process's CPU time (user + system,
// getrusage) over the given time while only the dialog's 100 ms
// save-button check and the client's timers run.
//
// --no-dialog measures the same process without the dialog (the client's
// own 20 ms expiry tick and the modem's thread), the floor the dialog's
// share sits on.
//
// Usage (inside scripts/netns-run; bench/diagnostic_idle_cpu.sh):
//   diagnostic_idle_cpu [seconds=30] [--no-dialog]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/catalogue/catalogue.h"
#include "app/diagnostic_dlg.h"
#include "bench/private_network_check.h"
#include "bench/process_cpu.h"
#include "bench/sim_modem_thread.h"
#include "mvcp/client.h"
#include "mvcp/device.h"

int main(int argc, char** argv) {
  if (!InsidePrivateNetwork()) return 2;
  int seconds = 30;
  bool with_dialog = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-dialog") == 0) {
      with_dialog = false;
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  catalogue::Build();
  SimModemThread modem;
  QxMVCPDevice::Current() = QxMVCPDevice{modem.Mac(), "pelto"};
  QxMVCPClient client;
  std::unique_ptr<TDLG_Diagnostic> dialog;
  if (with_dialog) {
    dialog = std::make_unique<TDLG_Diagnostic>(nullptr, 0);
    dialog->show();
    while (dialog->RefreshCount() == 0 || dialog->Busy() || dialog->OutstandingReads() > 0) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }

  const double cpu_before = ProcessCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop idle;
  QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
  idle.exec();
  const double wall_s = static_cast<double>(wall.elapsed()) / 1000.0;
  const double cpu_s = ProcessCpuSeconds() - cpu_before;
  std::printf("%s for %.3f s: cpu %.4f s, %.3f%% of one core\n",
              with_dialog ? "idle diagnostic dialog" : "client and modem without a dialog", wall_s,
              cpu_s, 100.0 * cpu_s / wall_s);
  return 0;
}
