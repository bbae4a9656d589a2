#pragma once

// The two desktops start-up can meet: one with a display, where messages are
// message boxes and the prompt and the main window are windows; and the
// installer's machine without any display, where the headless road writes
// its messages to stderr and never makes a window.

#include <QByteArray>

#include <memory>

#include "app/diagnostic_dialog_factory.h"
#include "app/startup_sequence.h"

class LineRecorder;
class TFM_Main;

class WidgetStartupUi : public StartupUi {
 public:
  // `echo_to_stderr`: the headless road also writes its messages to stderr,
  // for the installer's log.
  explicit WidgetStartupUi(bool echo_to_stderr = false) : echo_to_stderr_(echo_to_stderr) {}

  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  std::optional<PppCredentials> AskCredentials(const Settings& settings) override;
  void RunMainWindow() override;

 protected:
  // Called once the main window exists, before it is shown.
  virtual void MainWindowCreated(TFM_Main& window) { (void)window; }

 private:
  bool echo_to_stderr_;
};

class ConsoleStartupUi : public StartupUi {
 public:
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  // Without a display there is nobody to ask and nothing to show.
  std::optional<PppCredentials> AskCredentials(const Settings& settings) override;
  void RunMainWindow() override;
};

// The diagnostic dialog as the main window's "Setup" opens it: one per
// click, with BrandNo as start-up read it (1 hides the user details), its
// refreshes told to `recorder` when there is one.
DiagnosticDialogFactory StartupDiagnosticDialogFactory(
    std::shared_ptr<LineRecorder> recorder = nullptr);

// True when the environment names a window system: an X or Wayland display,
// or a Qt platform chosen explicitly. Whether it can be opened is known only
// once the application object exists (see DisplayChoice).
bool HasDisplay();

// The Qt platforms start-up asks for when the environment names a display:
// the ones QT_QPA_PLATFORM lists, or the ones the display variables name,
// then "offscreen" as the last resort. Qt takes the first it can open; a
// display that is named but cannot be opened (sudo, a dead ssh -X session,
// an installer run as a service) then ends on the last resort, where Qt
// would otherwise abort the process.
struct DisplayChoice {
  QByteArray platforms;            // for QT_QPA_PLATFORM
  bool last_resort_added = false;  // "offscreen" was not asked for

  static DisplayChoice FromEnvironment();
  // After the application object exists: whether the platform Qt opened is
  // one that shows windows to somebody, rather than the last resort.
  bool Opened() const;
};

// What a normal start without a usable display writes to stderr before it
// ends.
inline constexpr const char* kNoDisplayMessage =
    "no display can be opened: the QBX-460E Ethernet Diagnostics window needs a desktop "
    "(qbxdiag /U<user> /P<password> sets the PPP credentials without one)";
