#pragma once

// qbxctl's commands. RunQbxctl reads the command line, runs one command and
// returns the process's exit code (exit_code.h); main() only makes the
// application object and the standard streams. Tests run commands the same
// way in-process, against qbxsim's core, with streams of their own.
//
// A QCoreApplication must exist (a QGuiApplication for `history plot`).

#include <QStringList>

#include <memory>
#include <string>

#include "qbxctl/command_line.h"
#include "qbxctl/io.h"

class Session;

// `qbxctl --version`.
inline constexpr const char* kQbxctlVersion = QBXCTL_VERSION;

// `arguments` are those after the program name.
int RunQbxctl(const QStringList& arguments, Io& io);

// What the programs do once, after making their application object: build
// the catalogue and load the message files that stand beside the program
// (the same as qbxdiag's).
void PrepareQbxctl();

// Whether the command line asks for a plot (which needs a QGuiApplication).
bool WantsPlot(const QStringList& arguments);

// What a running command works with.
class Context {
 public:
  Context(const CommandSpec& spec, const Arguments& args, Io& io);
  ~Context();

  const CommandSpec& spec;
  const Arguments& args;
  Io& io;

  // The session, made on first use from the settings and the options.
  Session& session();
  // --db, or the default history file.
  std::string DatabasePath() const;
  // --mac of a command that reads the history, normalised; empty without.
  std::string HistoryMac() const;
  // A message for a person; --quiet silences it.
  void Note(const std::string& text) const;
  // A warning; always shown.
  void Warn(const std::string& text) const;
  // Results: UTF-8 text as it is.
  void Print(const std::string& utf8) const;

 private:
  std::unique_ptr<Session> session_;
};

// Drawing needs Qt GUI, which qbxctl itself does not load: main() hands a
// plot to the qbxctl-plot program beside it, which installs the plot
// command here (as do tests). Without it, `history plot` is refused.
using CommandFunction = int (*)(Context&);
void InstallPlotCommand(CommandFunction plot);

// Makes the modem keep the settings just written over a reboot (Action 3).
void StoreSettings(Context& context);

// The commands (each returns the exit code).
int DiscoverCommand(Context& context);
int StatusCommand(Context& context);
int GetCommand(Context& context);
int SetCommand(Context& context);
int CredentialsCommand(Context& context);
int ChannelsCommand(Context& context);
int TestCommand(Context& context);
int RebootCommand(Context& context);
int WatchCommand(Context& context);
int HistoryCommand(Context& context);
int HistoryPruneCommand(Context& context);
int MetricsCommand(Context& context);
int ExporterCommand(Context& context);
