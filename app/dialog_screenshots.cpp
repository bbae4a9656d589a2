/*
 * Opens the diagnostic dialog some seconds after start, waits until it has finished loading and
 * saves a picture of each visible page. The waiting is done by a timer that looks at the dialog's
 * state, so the event loop keeps running and the answers can arrive.
 */
#include "app/dialog_screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

#include "app/diagnostic_dlg.h"
#include "app/main_form.h"

namespace {

// The demo modem's line comes up a few seconds after it starts; the dialog
// opens once the main window has had time to see it.
constexpr int kOpenDelayMs = 4000;
constexpr int kCheckIntervalMs = 50;
constexpr int kGiveUpMs = 30000;

// Hidden tabs are skipped without using up a number: with pages 0 and 2 visible, the files are
// numbered 1 and 2.
void SavePages(TDLG_Diagnostic& dialog, const QString& folder) {
  QDir().mkpath(folder);
  int shot = 0;
  for (int page = 0; page < dialog.PageControl->count(); ++page) {
    if (!dialog.PageControl->isTabVisible(page)) continue;
    dialog.PageControl->setCurrentIndex(page);
    // Lets the newly chosen page be laid out before it is grabbed.
    QCoreApplication::processEvents();
    const QString name = dialog.PageControl->widget(page)->objectName().mid(3).toLower();
    const QString path =
        QDir(folder).filePath(QStringLiteral("diagnostic-%1-%2.png").arg(++shot).arg(name));
    if (dialog.grab().save(path)) {
      std::printf("run: screenshot of the diagnostic dialog: %s\n", qPrintable(path));
    } else {
      std::fprintf(stderr, "qbxdiag: cannot write %s\n", qPrintable(path));
    }
  }
  std::fflush(stdout);
}

}  // namespace

void ScheduleDialogScreenshots(TFM_Main& window) {
  const QString folder = qEnvironmentVariable(kDialogScreenshotsVariable);
  if (folder.isEmpty()) return;
  QTimer::singleShot(kOpenDelayMs, &window, [&window, folder] {
    window.IMG_DiagnosticClick();
    const auto dialogs = window.findChildren<TDLG_Diagnostic*>();
    if (dialogs.isEmpty()) {
      std::fprintf(stderr, "qbxdiag: the diagnostic dialog did not open\n");
      return;
    }
    // The pointer turns null if the dialog is destroyed while the timer is still waiting.
    QPointer<TDLG_Diagnostic> dialog = dialogs.back();
    auto* check = new QTimer(&window);
    auto* waited = new QElapsedTimer;
    waited->start();
    QObject::connect(check, &QTimer::timeout, &window, [dialog, check, waited, folder] {
      // The refresh count is needed because a dialog that has not started its first refresh is
      // idle too.
      const bool settled = dialog && dialog->RefreshCount() > 0 && !dialog->Busy() &&
                           dialog->OutstandingReads() == 0;
      // After the time limit the dialog is closed without any pictures.
      if (!settled && dialog && waited->elapsed() < kGiveUpMs) return;
      check->stop();
      check->deleteLater();
      delete waited;
      if (!dialog) return;
      if (settled) SavePages(*dialog, folder);
      dialog->close();
    });
    check->start(kCheckIntervalMs);
  });
}
