/*
 * Shows a framed panel whose bar is stepped by a timer, and offers waits that keep events flowing.
 * OpenProgressWindow builds the panel, starts the stepping and shows it. The bar moves only while
 * an event loop runs, and the two wait functions provide one. The label, bar and timer hang below
 * the panel as child objects, so deleting the panel removes them too.
 */
#include "app/progress_window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

namespace {

// A label keeps its designed height when it does not size itself.
constexpr int kLabelHeight = 13;
constexpr int kBarHeight = 16;
constexpr int kMargin = 5;
constexpr int kGap = 6;

constexpr int kSmallestPixelSize = 7;

// The forms' typeface stands in for a narrower one, so the one-line message
// may not fit the width it was given; it is drawn smaller rather than
// losing its end.
void FitOnOneLine(QLabel* label) {
  QFont font = label->font();
  // A font set in points reports a pixel size of -1, so the resolved size is filled in first; the
  // loop below compares and lowers pixels.
  if (font.pixelSize() <= 0) font.setPixelSize(QFontInfo(font).pixelSize());
  // Each turn takes off one pixel and measures again. An 11-pixel font can go through 10, 9 and 8
  // down to 7, where the loop stops even if the text is still too wide.
  while (QFontMetrics(font).horizontalAdvance(label->text()) > label->width() &&
         font.pixelSize() > kSmallestPixelSize) {
    font.setPixelSize(font.pixelSize() - 1);
  }
  label->setFont(font);
}

}  // namespace

ProgressTimer::ProgressTimer(QObject* owner, QProgressBar* bar)
    : QObject(owner), bar_(bar), timer_(new QTimer(this)) {
  timer_->setInterval(kIntervalMs);
  connect(timer_, &QTimer::timeout, this, &ProgressTimer::Step);
}

ProgressTimer::~ProgressTimer() {
  timer_->stop();
}

void ProgressTimer::Start() {
  timer_->start();
}

void ProgressTimer::Step() {
  // The QPointer turns null when the bar is deleted, so a late tick does nothing.
  if (!bar_) return;
  // With the range 0 to 60, sixty ticks fill the bar and the next one sets it back to 0.
  if (bar_->value() >= bar_->maximum()) {
    bar_->setValue(bar_->minimum());
  } else {
    bar_->setValue(bar_->value() + 1);
  }
}

TProgressWindow::TProgressWindow(QWidget* owner, const QString& message, int width)
    : QFrame(owner) {
  setObjectName(QStringLiteral("ProgressWindow"));
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(2);
  setAutoFillBackground(true);
  // The font must be set before the label is made: the label inherits it, and FitOnOneLine
  // measures with it.
  if (owner != nullptr) setFont(owner->font());

  client_ = new QWidget(this);
  Message = new QLabel(message, client_);
  Message->setObjectName(QStringLiteral("Message"));
  Message->setGeometry(kMargin, kMargin, width, kLabelHeight);
  FitOnOneLine(Message);

  ProgressBar = new QProgressBar(client_);
  ProgressBar->setGeometry(kMargin, Message->y() + Message->height() + kGap, width, kBarHeight);
  ProgressBar->setRange(0, kBarMaximum);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  const int frame = frameWidth();
  // The bar's top is 5 + 13 + 6 = 24, so this area is 24 + 16 + 5 = 45 pixels high.
  client_->setGeometry(frame, frame, ProgressBar->width() + 2 * kMargin,
                       ProgressBar->y() + ProgressBar->height() + kMargin);
  resize(client_->width() + 2 * frame, client_->height() + 2 * frame);
  if (owner != nullptr) {
    move((owner->width() - this->width()) / 2, (owner->height() - this->height()) / 2);
  }

  Timer = new ProgressTimer(this, ProgressBar);
}

TProgressWindow* OpenProgressWindow(QWidget* dialog, const QString& message, int width) {
  auto* window = new TProgressWindow(dialog, message, width);
  window->Timer->Start();
  // A child added to a visible parent stays hidden until it is shown; raise() then puts it above
  // its siblings.
  window->show();
  window->raise();
  return window;
}

void WaitSeconds(int seconds) {
  WaitMilliseconds(seconds > 0 ? seconds * 1000 : 0);
}

void WaitMilliseconds(int milliseconds) {
  QEventLoop loop;
  QTimer end;
  end.setSingleShot(true);
  end.setTimerType(Qt::PreciseTimer);
  QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A program that is quitting does not sit out the rest of the wait.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                   &QEventLoop::quit);
  // Zero or less still enters the loop, where the timer ends it almost at once.
  end.start(milliseconds > 0 ? milliseconds : 0);
  loop.exec();
}
