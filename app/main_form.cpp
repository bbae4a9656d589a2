#include "app/main_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/artwork.h"
#include "app/catalogue/catalogue.h"
#include "app/clickable_label.h"
#include "app/form_style.h"
#include "app/line_history_window.h"
#include "app/line_recorder.h"
#include "app/shape.h"
#include "history/history_store.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/request.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"

namespace {

constexpr char kTitle[] = "QBX-460E Ethernet Diagnostics";
constexpr char kNoDiagnosticDialog[] = "The diagnostic dialog is not available in this build.";
constexpr char kDiagnosticDialogFailed[] = "The diagnostic dialog could not be opened.";

// The colours of the original panel: black, clLime, clYellow.
QColor ColourOf(LightColour colour) {
  switch (colour) {
    case LightColour::kGreen:
      return QColor(0, 255, 0);
    case LightColour::kYellow:
      return QColor(255, 255, 0);
    case LightColour::kBlack:
      break;
  }
  return QColor(0, 0, 0);
}

LightColour LightColourOf(const QColor& colour) {
  if (colour == QColor(0, 255, 0)) return LightColour::kGreen;
  if (colour == QColor(255, 255, 0)) return LightColour::kYellow;
  return LightColour::kBlack;
}

// QBX_LOG_STATUS=1 copies every poll's status text to stderr, for the demo
// and for whoever watches the utility without looking at it.
bool LogStatus() {
  static const bool log = [] {
    const char* value = std::getenv("QBX_LOG_STATUS");
    return value != nullptr && std::string(value) == "1";
  }();
  return log;
}

}  // namespace

TFM_Main::TFM_Main(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      request_(std::make_unique<QxMVCPRequest>()) {
  EnsureArtwork();
  setObjectName(QStringLiteral("FM_Main"));
  setWindowTitle(QString::fromLatin1(kTitle));
  setFont(FormFont());
  setFixedSize(482, 100);
  setWindowIcon(QIcon(QStringLiteral(":/qbxdiag/program_icon.png")));

  IMG_Panel = new ClickableLabel(this);
  IMG_Panel->setObjectName(QStringLiteral("IMG_Panel"));
  IMG_Panel->setGeometry(0, 0, 482, 81);
  IMG_Panel->setScaledContents(true);
  IMG_Panel->setPixmap(QPixmap(QStringLiteral(":/qbxdiag/front_panel.png")));

  IMG_Diagnostic = new ClickableLabel(this);
  IMG_Diagnostic->setObjectName(QStringLiteral("IMG_Diagnostic"));
  IMG_Diagnostic->setGeometry(17, 34, 37, 22);
  IMG_Diagnostic->setScaledContents(true);
  IMG_Diagnostic->setPixmap(QPixmap(QStringLiteral(":/qbxdiag/setup.png")));
  IMG_Diagnostic->setCursor(Qt::PointingHandCursor);
  IMG_Diagnostic->setToolTip(QStringLiteral("Diagnostic dialog"));
  connect(IMG_Diagnostic, &ClickableLabel::clicked, this, &TFM_Main::IMG_DiagnosticClick);

  Label1 = new ClickableLabel(QStringLiteral("Setup"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  QFont bold = FormFont();
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->move(18, 19);
  Label1->adjustSize();
  // Yellow text straight on the picture: the label fills no background.
  QPalette yellow_text = Label1->palette();
  yellow_text.setColor(QPalette::WindowText, QColor(255, 255, 0));
  Label1->setPalette(yellow_text);
  Label1->setAutoFillBackground(false);
  Label1->setCursor(Qt::PointingHandCursor);
  connect(Label1, &ClickableLabel::clicked, this, &TFM_Main::IMG_DiagnosticClick);

  const auto make_light = [this](const char* name, int left) {
    auto* shape = new TShape(this);
    shape->setObjectName(QString::fromLatin1(name));
    shape->setGeometry(left, 39, 12, 7);
    return shape;
  };
  SH_Power = make_light("SH_Power", 126);
  SH_Status = make_light("SH_Status", 169);
  SH_ADSL = make_light("SH_ADSL", 232);
  SH_Ethernet = make_light("SH_Ethernet", 293);
  SH_USB = make_light("SH_USB", 355);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setGeometry(0, 81, 482, 19);

  LedStatusTimer = new QTimer(this);
  LedStatusTimer->setObjectName(QStringLiteral("LedStatusTimer"));
  LedStatusTimer->setInterval(kPollIntervalMs);
  // Never early: a coarse timer may fire up to 5 % before its interval, and
  // the next poll must start a full interval after the previous one ended.
  LedStatusTimer->setTimerType(Qt::PreciseTimer);
  connect(LedStatusTimer, &QTimer::timeout, this, &TFM_Main::LedStatusTimerTimer);

  BlinkTimer = new QTimer(this);
  BlinkTimer->setObjectName(QStringLiteral("BlinkTimer"));
  BlinkTimer->setInterval(kBlinkIntervalMs);
  connect(BlinkTimer, &QTimer::timeout, this, &TFM_Main::BlinkTimerTimer);

  ImageList[0] = QIcon(QStringLiteral(":/qbxdiag/tray_online.png"));
  ImageList[1] = QIcon(QStringLiteral(":/qbxdiag/tray_offline.png"));

  // Only where the desktop has a notification area: elsewhere a tray icon
  // would be invisible, and minimising must not hide the window for good.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    TrayIcon = new QSystemTrayIcon(ImageList[0], this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(QString::fromLatin1(kTitle));
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { TrayIconActivated(reason); });
    TrayIcon->show();
  }

  // "Line history…": on the window's context menu and the tray icon's; a
  // window per click, on the modem this window watches.
  auto* line_history = new QAction(QStringLiteral("Line history\u2026"), this);
  line_history->setObjectName(QStringLiteral("LineHistoryAction"));
  connect(line_history, &QAction::triggered, this, &TFM_Main::LineHistoryClick);
  addAction(line_history);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  if (TrayIcon != nullptr) {
    auto* menu = new QMenu(this);
    menu->addAction(line_history);
    TrayIcon->setContextMenu(menu);
  }

  CentreOnDesktop(this);
  FormCreate();
}

void TFM_Main::SetLineRecorder(std::shared_ptr<LineRecorder> recorder) {
  line_recorder_ = std::move(recorder);
}

void TFM_Main::LineHistoryClick() {
  std::string mac = QxMVCPDevice::Current().mac;
  if (mac.size() != 12 || mac == "FFFFFFFFFFFF") mac.clear();
  auto* window = new LineHistoryWindow(HistoryStore::DefaultPath(), mac, this);
  window->show();
}

TFM_Main::~TFM_Main() {
  // The dialogs go while this window is still whole: their destruction
  // reaches back here (a pending close listens for it).
  for (const QPointer<QWidget>& dialog : dialogs_) {
    if (dialog) {
      dialog->disconnect(this);
      delete dialog.data();
    }
  }
}

void TFM_Main::FormCreate() {
  try {
    online_icon_ = ImageList[0];
    offline_icon_ = ImageList[1];
    lights_ = {SH_Power, SH_Status, SH_ADSL, SH_Ethernet, SH_USB};
    request_->Variables().Assign(QxMVCPVarList(catalogue::LightList()));
    LedStatusTimerTimer();
  } catch (const Exception& e) {
    StatusBar->showMessage(QString::fromLatin1(e.Message().c_str()));
  }
}

void TFM_Main::LedStatusTimerTimer() {
  LedStatusTimer->stop();
  try {
    request_->GetAsync(QxMVCPCompletion::Method(this, &TFM_Main::LedStatusReply));
  } catch (const Exception& e) {
    ShowOffline();
    ShowStatus(e.Message());
    LedStatusTimer->start();
  }
}

void TFM_Main::LedStatusReply(const QxMVCPError& result, const QxMVCPVarList& values) {
  // A poll that was still out when the window closed has nothing to show.
  if (closed_) return;
  if (line_recorder_) {
    line_recorder_->LightsPolled(result, QDateTime::currentMSecsSinceEpoch());
  }
  std::string message = result.message;
  bool online = result.code == 0;
  if (online) {
    try {
      std::array<std::string, kLightListCount> texts;
      for (int i = 0; i < kLightListCount; ++i) texts[i] = values.Item(i).value;
      const auto updates = LightsFromPoll(texts);
      for (int i = 0; i < kLightCount; ++i) {
        lights_[i]->SetBrushColor(ColourOf(updates[i].colour));
        if (updates[i].mode) lights_[i]->Tag = *updates[i].mode;
      }
    } catch (const Exception& e) {
      online = false;
      message = e.Message();
    }
  }
  if (online) {
    for (TShape* light : lights_) light->setVisible(true);
    BlinkTimerTimer();
    QGuiApplication::setWindowIcon(*online_icon_);
    setWindowIcon(*online_icon_);
    SetTrayIconIndex(0);
  } else {
    ShowOffline();
  }
  ShowStatus(message);
  LedStatusTimer->start();
}

void TFM_Main::ShowStatus(const std::string& text) {
  StatusBar->showMessage(QString::fromLatin1(text.c_str()));
  if (LogStatus()) std::fprintf(stderr, "qbxdiag: status: %s\n", text.c_str());
}

void TFM_Main::ShowOffline() {
  for (TShape* light : lights_) light->SetBrushColor(Qt::black);
  if (offline_icon_) {
    QGuiApplication::setWindowIcon(*offline_icon_);
    setWindowIcon(*offline_icon_);
  }
  SetTrayIconIndex(1);
}

void TFM_Main::BlinkTimerTimer() {
  if (!BlinkTimer->isActive()) {
    blink_tag_ = 0;
    BlinkTimer->start();
  }
  for (TShape* light : lights_) {
    light->SetBrushColor(ColourOf(BlinkToggle(LightColourOf(light->BrushColor()), light->Tag)));
    light->setVisible(true);
  }
  if (++blink_tag_ >= kBlinkToggles) BlinkTimer->stop();
}

void TFM_Main::IMG_DiagnosticClick() {
  if (closed_) return;
  std::string failure;
  try {
    if (!diagnostic_factory_) throw Exception(kNoDiagnosticDialog);
    QWidget* dialog = diagnostic_factory_(this);
    if (dialog == nullptr) throw Exception(kDiagnosticDialogFailed);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialogs_.emplace_back(dialog);
    // A close of this window that waited for the dialog goes ahead once
    // the dialog is gone.
    connect(dialog, &QObject::destroyed, this, [this] {
      if (close_pending_) QTimer::singleShot(0, this, &QWidget::close);
    });
    dialog->show();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kDiagnosticDialogFailed;
  }
  StatusBar->showMessage(QString::fromLatin1(failure.c_str()));
}

void TFM_Main::SetTrayIconIndex(int index) {
  tray_icon_index_ = index;
  if (TrayIcon != nullptr) TrayIcon->setIcon(ImageList[index]);
}

void TFM_Main::TrayIconActivated(int reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  showNormal();
  raise();
  activateWindow();
}

void TFM_Main::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Minimised, the window leaves the taskbar and lives on in the tray.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon != nullptr &&
      TrayIcon->isVisible()) {
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

void TFM_Main::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    // The dialogs close first, each with its own questions; one that is
    // waiting for the modem holds this window's close back until it is gone.
    if (!CloseDiagnosticDialogs()) {
      close_pending_ = true;
      event->ignore();
      return;
    }
    close_pending_ = false;
    FormClose();
    emit Closed();
  }
  QWidget::closeEvent(event);
}

bool TFM_Main::CloseDiagnosticDialogs() {
  bool all_closed = true;
  // A copy: closing runs the event loop, where another dialog may open.
  const std::vector<QPointer<QWidget>> dialogs = dialogs_;
  for (const QPointer<QWidget>& dialog : dialogs) {
    if (dialog && dialog->isVisible() && !dialog->close()) all_closed = false;
  }
  std::erase_if(dialogs_, [](const QPointer<QWidget>& dialog) { return dialog.isNull(); });
  return all_closed;
}

void TFM_Main::FormClose() {
  LedStatusTimer->stop();
  BlinkTimer->stop();
  offline_icon_.reset();
  online_icon_.reset();
  closed_ = true;
}
