// qbxctl: the QBX-460E from a shell. See README.md ("qbxctl") and
// `qbxctl --help`; the commands live in the library beside this file.

#include <QCoreApplication>
#include <QGuiApplication>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/catalogue/catalogue.h"
#include "platform/messages.h"
#include "qbxctl/commands.h"

namespace {

// A line of standard input; at a terminal with its echo off, the prompt on
// standard error.
std::optional<std::string> ReadSecretLine(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << prompt << std::flush;
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Standard input is UTF-8 like the command line; the modem takes Latin-1.
  const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return std::nullopt;
  }
  return text.toLatin1().toStdString();
}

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

  // Plots need fonts, hence a GUI application, but never a display.
  std::unique_ptr<QCoreApplication> application;
  if (WantsPlot(arguments)) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(&PlotMessages);
    application = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  catalogue::Build();
  // The same message files as qbxdiag, when they stand beside the program.
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  LoadMessageFile(MessageTable::kCommon, dir + "/common.err");
  LoadMessageFile(MessageTable::kMvcp, dir + "/mvcp.err");
  LoadMessageFile(MessageTable::kRequestTemplates, dir + "/mvcp.msg");

  Io io{std::cout, std::cerr, &ReadSecretLine, ::isatty(STDERR_FILENO) == 1};
  return RunQbxctl(arguments, io);
}
