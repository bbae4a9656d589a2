#pragma once

// A label or picture that acts on a click, as the setup picture and the
// "Setup" caption of the main window do.

#include <QLabel>

class ClickableLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
