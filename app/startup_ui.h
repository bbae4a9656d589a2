#pragma once

// The two desktops start-up can meet: one with a display, where messages are
// message boxes and the prompt and the main window are windows; and the
// installer's machine without any display, where the headless road writes
// its messages to stderr and never makes a window.

#include "app/startup_sequence.h"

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

// True when a window system can be reached: an X or Wayland display, or a Qt
// platform chosen explicitly.
bool HasDisplay();
