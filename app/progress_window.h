#pragma once

// The reboot progress window: a message and a progress bar that moves one
// step a second, shown inside the diagnostic dialog while the modem
// restarts, and the timed wait that goes with it.

#include <QFrame>
#include <QObject>
#include <QPointer>

class QLabel;
class QProgressBar;
class QTimer;

// Moves a progress bar one step every second once started; at the bar's
// maximum it starts again from the minimum.
class ProgressTimer : public QObject {
 public:
  static constexpr int kIntervalMs = 1000;

  // The bar is not owned.
  ProgressTimer(QObject* owner, QProgressBar* bar);
  ~ProgressTimer() override;

  void Start();
  // The timer's step.
  void Step();

  QTimer* Timer() const { return timer_; }

 private:
  QPointer<QProgressBar> bar_;
  QTimer* timer_;
};

// The window, built in code: a bordered panel without caption inside its
// owner, centred on it, holding the label "Message" and the bar.
class TProgressWindow : public QFrame {
 public:
  static constexpr int kBarMaximum = 60;

  TProgressWindow(QWidget* owner, const QString& message, int width);

  // The area inside the border.
  QSize ClientSize() const { return client_->size(); }

  QLabel* Message;
  QProgressBar* ProgressBar;
  ProgressTimer* Timer;

 private:
  QWidget* client_;
};

// Builds the window on `dialog`, starts its timer and shows it (modeless);
// the caller destroys it.
TProgressWindow* OpenProgressWindow(QWidget* dialog, const QString& message, int width);

// Returns after `seconds`, running the event loop meanwhile: timers, answers
// of the modem and input to every window are handled. It blocks in the loop
// until its own timer ends it, so it never spins.
void WaitSeconds(int seconds);
// The same wait counted in milliseconds.
void WaitMilliseconds(int milliseconds);
