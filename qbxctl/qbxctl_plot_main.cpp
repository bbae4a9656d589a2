// qbxctl-plot: `qbxctl history plot`, which qbxctl hands to this program so
// that only drawing loads Qt GUI and Qt SVG. It takes qbxctl's command line.

#include <QGuiApplication>

#include <unistd.h>

#include <iostream>

#include "qbxctl/commands.h"
#include "qbxctl/plot/plot_command.h"

namespace {

// Qt's offscreen platform warns that XDG_RUNTIME_DIR is not set, as it
// rarely is for a plot made from cron or over SSH; the plot never needs it.
void PlotMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.contains(QLatin1String("XDG_RUNTIME_DIR"))) return;
  std::cerr << message.toLocal8Bit().constData() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Fonts need a GUI application; a plot never needs a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(&PlotMessages);
  QGuiApplication application(argc, argv);
  PrepareQbxctl();
  InstallPlotCommand(&HistoryPlotCommand);
  Io io{std::cout, std::cerr, nullptr, ::isatty(STDERR_FILENO) == 1};
  return RunQbxctl(arguments, io);
}
