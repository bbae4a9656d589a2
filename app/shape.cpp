#include "app/shape.h"

#include <QPainter>

TShape::TShape(QWidget* parent) : QWidget(parent) {
  // The shape paints every pixel it covers; nothing behind it shows through.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TShape::SetBrushColor(const QColor& colour) {
  if (colour == brush_) return;
  brush_ = colour;
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), brush_);
}
