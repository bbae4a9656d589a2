/*
 * Gives the forms a common font and a centred place, and does Qt's slow first-time font work ahead
 * of need.
 */
#include "app/form_style.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include "app/artwork.h"

QFont FormFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

void CentreOnDesktop(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen the window stays where it is.
  if (screen == nullptr) return;
  QRect frame(QPoint(0, 0), window->size());
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

void WarmUpForms() {
  QFont bold = FormFont();
  bold.setBold(true);
  // The label is never shown; polishing and measuring it is enough to load the font.
  for (const QFont& font : {FormFont(), bold}) {
    QLabel label(QStringLiteral("Setup (QxMVCP) Ok!"));
    label.setFont(font);
    label.ensurePolished();
    label.adjustSize();
  }
  PreloadArtwork();
}
