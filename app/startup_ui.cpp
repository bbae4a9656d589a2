/*
 * Answers the start-up sequence either with message boxes and windows or with lines on stderr, and
 * works out from the environment which Qt platforms to try. FromEnvironment has to run before the
 * application object is made, and Opened after it. RunMainWindow holds the main window and its
 * event loop as locals and returns once the window has closed or the application quits, so
 * start-up waits there. A line recorder, when there is one, is shared by the window and the
 * diagnostic dialogs.
 */
#include "app/startup_ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/diagnostic_dlg.h"
#include "app/dialog_screenshots.h"
#include "app/line_history_window.h"
#include "app/line_recorder.h"
#include "app/main_form.h"
#include "app/ppppwd_dlg.h"
#include "app/startup_trace.h"
#include "binding/edit_box.h"
#include "binding/message_prompts.h"
#include "history/history_store.h"
#include "mvcp/device.h"
#include "platform/settings.h"

namespace {

void WriteToStderr(const std::string& text) {
  std::fprintf(stderr, "qbxdiag: %s\n", text.c_str());
  std::fflush(stderr);
}

// Traces the first time the main window has been painted on the screen.
class FirstPaintTrace : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      TraceStartup("main window painted");
    }
    // Returning false passes the event on, so the window still paints itself.
    return false;
  }
};

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

DiagnosticDialogFactory StartupDiagnosticDialogFactory(std::shared_ptr<LineRecorder> recorder) {
  // The recorder is captured by value, here and in the observer, so it stays alive as long as a
  // dialog can still report to it. The brand is read when a dialog is opened, not when the factory
  // is made.
  return [recorder](QWidget* owner) -> QWidget* {
    auto* dialog = new TDLG_Diagnostic(owner, CurrentBrandNo());
    if (recorder) {
      dialog->SetRefreshObserver(
          [recorder] { recorder->DialogRefreshed(QDateTime::currentMSecsSinceEpoch()); });
    }
    return dialog;
  };
}

bool HasDisplay() {
  return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY") ||
         EnvironmentSet("QT_QPA_PLATFORM");
}

namespace {

constexpr char kLastResortPlatform[] = "offscreen";

// "name:arguments" -> "name".
QByteArray PlatformName(const QByteArray& entry) {
  const qsizetype colon = entry.indexOf(':');
  return (colon < 0 ? entry : entry.left(colon)).trimmed();
}

}  // namespace

DisplayChoice DisplayChoice::FromEnvironment() {
  QByteArrayList platforms;
  const QByteArray asked = qgetenv("QT_QPA_PLATFORM");
  // An explicit list wins over the display variables. Blank entries are dropped, so "xcb;
  // ;wayland" gives xcb and wayland.
  if (!asked.trimmed().isEmpty()) {
    for (const QByteArray& entry : asked.split(';'))
      if (!entry.trimmed().isEmpty()) platforms << entry.trimmed();
  } else {
    // Qt's own choice on this system: X first, Wayland first in a Wayland
    // session.
    const bool wayland_session = qgetenv("XDG_SESSION_TYPE") == "wayland";
    // With both display variables set, a Wayland session gives "wayland;xcb;offscreen" and another
    // session "xcb;wayland;offscreen".
    if (EnvironmentSet("WAYLAND_DISPLAY") && wayland_session) platforms << "wayland";
    if (EnvironmentSet("DISPLAY")) platforms << "xcb";
    if (EnvironmentSet("WAYLAND_DISPLAY") && !wayland_session) platforms << "wayland";
  }
  DisplayChoice choice;
  // Names are compared without their arguments, so "offscreen:x" counts as asked for. It is then
  // not added again, and Opened() accepts it as the display the user wanted; only an added one
  // means that nothing else could be opened.
  bool has_last_resort = false;
  for (const QByteArray& entry : platforms)
    has_last_resort = has_last_resort || PlatformName(entry) == kLastResortPlatform;
  if (!has_last_resort) {
    platforms << kLastResortPlatform;
    choice.last_resort_added = true;
  }
  choice.platforms = platforms.join(';');
  return choice;
}

bool DisplayChoice::Opened() const {
  return !last_resort_added || QGuiApplication::platformName() != kLastResortPlatform;
}

void WidgetStartupUi::ShowMessage(const std::string& text) {
  if (echo_to_stderr_) WriteToStderr(text);
  ShowMessageBox(nullptr, text);
}

void WidgetStartupUi::ShowError(const std::string& text) {
  if (echo_to_stderr_) WriteToStderr(text);
  ShowMessageBox(nullptr, text, MessageButtons::kOk, MessageIcon::kError);
}

std::optional<PppCredentials> WidgetStartupUi::AskCredentials(const Settings& settings) {
  TDLG_PPPPWD dialog(QString::fromLatin1(settings.example_user_name.c_str()),
                     QString::fromLatin1(settings.placeholder_password.c_str()));
  // An empty result makes RunNormalRoad skip the writing and go straight on to the main window.
  if (dialog.ShowModal() != TDLG_PPPPWD::kModalResultOk) return std::nullopt;
  return PppCredentials{dialog.ED_Username->Text(), dialog.ED_Password->Text()};
}

void WidgetStartupUi::RunMainWindow() {
  TraceStartup("main window requested");
  TFM_Main window;
  std::shared_ptr<LineRecorder> recorder;
  {
    std::vector<std::string> problems;  // reported when qbxdiag started
    const Settings settings = Settings::Load(Settings::DefaultPath(), &problems);
    // Without recording the pointer stays null; the dialog factory tests for that and sets no
    // observer.
    if (settings.history_record) {
      recorder =
          std::make_shared<LineRecorder>(HistoryStore::DefaultPath(), QxMVCPDevice::Current(),
                                         HistoryStore::RetentionBound::FromSettings(settings));
    }
  }
  window.SetDiagnosticDialogFactory(StartupDiagnosticDialogFactory(recorder));
  window.SetLineRecorder(recorder);
  TraceStartup("main window created");
  // scripts/run: a picture of the "Line history…" window over the whole
  // recording, a few seconds after the main window shows (path on stdout).
  if (const char* picture = std::getenv("QBX_HISTORY_SCREENSHOT"); picture && *picture) {
    const QString path = QString::fromLocal8Bit(picture);
    // The window is the timer's context object: if it is destroyed within the 5 seconds, the call
    // is dropped and the captured reference is never used.
    QTimer::singleShot(5000, &window, [&window, path] {
      auto* history =
          new LineHistoryWindow(HistoryStore::DefaultPath(), QxMVCPDevice::Current().mac, &window);
      history->ShowRange(history->RangeHoldingAll());
      history->WaitUntilSettled();
      history->show();
      QCoreApplication::processEvents();
      // The path is printed only after a successful save, so a script reading stdout gets no name
      // of a picture that was not written.
      if (history->grab().save(path)) std::printf("%s\n", path.toLocal8Bit().constData());
      std::fflush(stdout);
      history->close();
    });
  }
  MainWindowCreated(window);
  FirstPaintTrace first_paint;
  // Installed before show(), so that the first paint cannot be missed.
  window.installEventFilter(&first_paint);
  QEventLoop loop;
  // quit() has no effect on a loop that is not yet running. The flag remembers a close that comes
  // before exec(), which would otherwise wait for a signal already sent. After the loop it tells a
  // closed window from a quitting application.
  bool closed = false;
  QObject::connect(&window, &TFM_Main::Closed, &loop, [&] {
    closed = true;
    loop.quit();
  });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                   &QEventLoop::quit);
  window.show();
  TraceStartup("main window shown");
  ScheduleDialogScreenshots(window);
  if (!closed) loop.exec();
  // Closed by the application quitting rather than by the user: the window
  // still runs its close handling before it goes.
  if (!closed) window.close();
}

void ConsoleStartupUi::ShowMessage(const std::string& text) {
  WriteToStderr(text);
}

void ConsoleStartupUi::ShowError(const std::string& text) {
  WriteToStderr(text);
}

// main() chooses this class only for the headless road, which does not prompt. The empty result
// reads like a cancelled prompt, so nothing would be sent to the modem.
std::optional<PppCredentials> ConsoleStartupUi::AskCredentials(const Settings&) {
  WriteToStderr("no display: the PPP credentials prompt cannot be shown");
  return std::nullopt;
}

// Returns at once without running an event loop, so a caller does not wait for a window that
// cannot exist.
void ConsoleStartupUi::RunMainWindow() {
  WriteToStderr("no display: the main window cannot be shown");
}
