#pragma once

// What the utility's forms share: their font and their place on the desktop.

#include <QFont>

class QWidget;

// MS Sans Serif of 11 pixels, or the closest sans-serif face the desktop has.
QFont FormFont();

// Moves a top-level window to the centre of the screen's available area.
void CentreOnDesktop(QWidget* window);
