#pragma once

// TFM_Main: the utility's main window. A picture of the modem's front panel
// with five coloured rectangles over its lights, mirrored from the modem's
// light list every three seconds; an online or offline icon for the program
// and the tray; the outcome of every poll in the status bar; and the way
// into the diagnostic dialog through the setup picture or its caption.
//
// The poll is a two-state cycle: either LedStatusTimer runs, or one get of
// the light list is outstanding. Only the completion re-arms the timer, so
// the next poll starts 3000 ms after the previous one ended and never more
// than one is outstanding.

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/diagnostic_dialog_factory.h"
#include "app/diagnostics/light_panel.h"

class ClickableLabel;
class QStatusBar;
class QSystemTrayIcon;
class QTimer;
class LineRecorder;
class QxMVCPRequest;
class QxMVCPVarList;
class TShape;
struct QxMVCPError;

class TFM_Main : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPollIntervalMs = 3000;
  static constexpr int kBlinkIntervalMs = 30;
  static constexpr int kBlinkToggles = 12;

  // Builds the window and runs FormCreate, which starts the first poll at
  // once. The window copies the device identity in force now.
  explicit TFM_Main(QWidget* parent = nullptr);
  ~TFM_Main() override;

  // What "Setup" opens, set by start-up; the window knows the dialog only
  // through it. A factory that throws, or makes nothing, leaves its word in
  // the status bar; without one, "Setup" says the dialog is not available.
  void SetDiagnosticDialogFactory(DiagnosticDialogFactory factory) {
    diagnostic_factory_ = std::move(factory);
  }
  // Where the light polls go into the line history (start-up sets it when
  // the setting says so, and shares it with the diagnostic dialogs);
  // without one nothing is recorded.
  void SetLineRecorder(std::shared_ptr<LineRecorder> recorder);

  // Controls, by the names of the form.
  ClickableLabel* IMG_Panel;
  ClickableLabel* IMG_Diagnostic;
  ClickableLabel* Label1;
  TShape* SH_Power;
  TShape* SH_Status;
  TShape* SH_ADSL;
  TShape* SH_Ethernet;
  TShape* SH_USB;
  QStatusBar* StatusBar;
  QTimer* LedStatusTimer;
  QTimer* BlinkTimer;
  // Image 0 the online icon, image 1 the offline icon.
  std::array<QIcon, 2> ImageList;
  // Null where the desktop has no notification area.
  QSystemTrayIcon* TrayIcon = nullptr;

  // Toggles done by the blink burst in progress (BlinkTimer.Tag).
  int BlinkTag() const { return blink_tag_; }
  // The image the tray shows: 0 online, 1 offline.
  int TrayIconIndex() const { return tray_icon_index_; }
  // The lights in panel order.
  const std::array<TShape*, kLightCount>& Lights() const { return lights_; }
  // Icons made from the image list when the window was created; null once
  // the window has been closed.
  QIcon OnlineIcon() const { return online_icon_.value_or(QIcon()); }
  QIcon OfflineIcon() const { return offline_icon_.value_or(QIcon()); }

 signals:
  // The window has been closed; the application's message loop ends.
  void Closed();

 public slots:
  void LedStatusTimerTimer();
  void BlinkTimerTimer();
  void IMG_DiagnosticClick();
  // Opens a "Line history…" window.
  void LineHistoryClick();

 public:
  void LedStatusReply(const QxMVCPError& result, const QxMVCPVarList& values);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FormCreate();
  void FormClose();
  void ShowOffline();
  void ShowStatus(const std::string& text);
  void SetTrayIconIndex(int index);
  void TrayIconActivated(int reason);
  // Closes the diagnostic dialogs still open; false when one of them has
  // put its close off (it waits for the modem).
  bool CloseDiagnosticDialogs();

  std::array<TShape*, kLightCount> lights_{};
  DiagnosticDialogFactory diagnostic_factory_;
  std::shared_ptr<LineRecorder> line_recorder_;
  std::unique_ptr<QxMVCPRequest> request_;
  std::optional<QIcon> online_icon_;
  std::optional<QIcon> offline_icon_;
  int blink_tag_ = 0;
  int tray_icon_index_ = 0;
  bool closed_ = false;
  // The diagnostic dialogs opened from this window.
  std::vector<QPointer<QWidget>> dialogs_;
  // A close waits for a dialog that put its own close off.
  bool close_pending_ = false;
};
