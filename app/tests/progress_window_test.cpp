// The reboot progress window and the timed wait.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>

#include "app/progress_window.h"

namespace {

const char kText[] =
    "The device is rebooting. Please wait a moment and you will be connected shortly.";

TEST(ProgressWindow, GeometryFollowsTheRequestedWidth) {
  QWidget dialog;
  dialog.resize(507, 340);
  for (int width : {400, 120}) {
    SCOPED_TRACE(width);
    TProgressWindow* window = OpenProgressWindow(&dialog, kText, width);
    EXPECT_EQ(window->parentWidget(), &dialog);
    EXPECT_FALSE(window->isWindow());  // lives inside the dialog
    EXPECT_EQ(window->ClientSize(), QSize(width + 10, 5 + 13 + 6 + 16 + 5));
    EXPECT_EQ(window->Message->objectName(), "Message");
    EXPECT_EQ(window->Message->text(), kText);
    EXPECT_EQ(window->Message->geometry(), QRect(5, 5, width, 13));
    if (width == 400) {  // the whole message on its one line
      EXPECT_LE(window->Message->fontMetrics().horizontalAdvance(kText), width);
    }
    EXPECT_EQ(window->ProgressBar->geometry(), QRect(5, 24, width, 16));
    EXPECT_EQ(window->x(), (dialog.width() - window->width()) / 2);  // centred
    EXPECT_EQ(window->y(), (dialog.height() - window->height()) / 2);
    EXPECT_TRUE(window->isVisible() || !dialog.isVisible());
    delete window;
  }
}

TEST(ProgressWindow, BarStartsAtZeroStepsOnceASecondAndWrapsAfterSixty) {
  QWidget dialog;
  TProgressWindow* window = OpenProgressWindow(&dialog, kText, 400);
  QProgressBar* bar = window->ProgressBar;
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 60);
  EXPECT_EQ(bar->value(), 0);
  EXPECT_TRUE(window->Timer->Timer()->isActive());
  EXPECT_EQ(window->Timer->Timer()->interval(), 1000);

  // Two seconds of waiting hold the tick at one second (and perhaps the
  // one at two); the wait's own end is no step.
  WaitSeconds(2);
  EXPECT_GE(bar->value(), 1);
  EXPECT_LE(bar->value(), 2);

  window->Timer->Timer()->stop();
  bar->setValue(0);
  for (int i = 0; i < 60; ++i) window->Timer->Step();
  EXPECT_EQ(bar->value(), 60);
  window->Timer->Step();
  EXPECT_EQ(bar->value(), 0);

  // Destroying the window stops and frees its timer.
  QPointer<QTimer> timer = window->Timer->Timer();
  delete window;
  EXPECT_TRUE(timer.isNull());
}

TEST(ProgressWindow, TheWaitEndsOnTimeAndKeepsEverythingRunning) {
  int ticks = 0;
  QTimer other;
  QObject::connect(&other, &QTimer::timeout, [&ticks] { ++ticks; });
  other.start(100);
  QElapsedTimer clock;
  clock.start();
  WaitSeconds(1);  // nothing else arrives to end it
  const qint64 took_ms = clock.elapsed();
  EXPECT_GE(took_ms, 999);
  EXPECT_LT(took_ms, 5000);
  EXPECT_GE(ticks, 3);  // other timers ran inside the wait
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
