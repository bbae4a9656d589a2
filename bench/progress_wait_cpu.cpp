// CPU cost of the reboot wait: the progress window open on a dialog while
// WaitSeconds runs the event loop for the given time. The process's CPU time
// (user + system, getrusage) over the wait shows whether it blocks or spins;
// --busy runs the same wait as a loop that processes pending events until
// the time is up, for comparison.
//
// Usage (offscreen, or under Xvfb with a display; bench/progress_wait_cpu.sh):
//   progress_wait_cpu [seconds=16] [--busy]
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/progress_window.h"
#include "bench/process_cpu.h"

namespace {

void BusyWait(int seconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < seconds * 1000LL) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 16;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QWidget dialog;
  dialog.resize(507, 340);
  dialog.show();
  TProgressWindow* window = OpenProgressWindow(
      &dialog, "The device is rebooting. Please wait a moment and you will be connected shortly.",
      400);
  QCoreApplication::processEvents();  // shown and painted before measuring

  const double cpu_before = ProcessCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  if (busy) {
    BusyWait(seconds);
  } else {
    WaitSeconds(seconds);
  }
  const double wall_s = static_cast<double>(wall.elapsed()) / 1000.0;
  const double cpu_s = ProcessCpuSeconds() - cpu_before;
  std::printf("%s wait of %d s: wall %.3f s, cpu %.4f s, %.3f%% of one core, bar at %d of %d\n",
              busy ? "busy" : "blocking", seconds, wall_s, cpu_s, 100.0 * cpu_s / wall_s,
              window->ProgressBar->value(), window->ProgressBar->maximum());
  delete window;
  return 0;
}
