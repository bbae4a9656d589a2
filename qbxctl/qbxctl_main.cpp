// qbxctl: the QBX-460E from a shell. See README.md ("qbxctl") and
// `qbxctl --help`; the commands live in the library beside this file.

#include <QCoreApplication>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <iostream>
#include <optional>
#include <string>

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

// A plot is drawn by qbxctl-plot beside this program: it alone loads Qt
// GUI and Qt SVG, which would cost every other command a third of its start.
[[noreturn]] void RunPlotProgram(char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string plot = (self.parent_path() / "qbxctl-plot").string();
  argv[0] = const_cast<char*>(plot.c_str());
  ::execv(plot.c_str(), argv);
  std::cerr << "qbxctl: cannot run " << plot << ": " << std::strerror(errno) << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  if (WantsPlot(arguments)) RunPlotProgram(argv);
  QCoreApplication application(argc, argv);
  PrepareQbxctl();
  Io io{std::cout, std::cerr, &ReadSecretLine, ::isatty(STDERR_FILENO) == 1};
  return RunQbxctl(arguments, io);
}
