#pragma once

// What the utility's forms share: their font and their place on the desktop.

#include <QFont>

class QWidget;

// MS Sans Serif of 11 pixels, or the closest sans-serif face the desktop has.
QFont FormFont();

// Moves a top-level window to the centre of the screen's available area.
void CentreOnDesktop(QWidget* window);

// Does once what makes the first form slow to appear: looking the forms'
// fonts up in the desktop's font database (it reads the font
// configuration), polishing a first widget in the style, and decoding the
// artwork. Start-up runs it while the discovery waits, so the main window
// opens without that pause.
void WarmUpForms();
