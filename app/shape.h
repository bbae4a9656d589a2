#pragma once

// A filled rectangle without outline: one light laid over the front-panel
// picture. Like the shapes of the original forms it carries a Tag, which the
// main window uses for the light's blink mode.

#include <QColor>
#include <QWidget>

class TShape : public QWidget {
 public:
  explicit TShape(QWidget* parent);

  QColor BrushColor() const { return brush_; }
  void SetBrushColor(const QColor& colour);

  int Tag = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor brush_ = Qt::black;
};
