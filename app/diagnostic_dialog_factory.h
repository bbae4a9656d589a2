#pragma once

// How the main window opens a diagnostic dialog without knowing what that
// dialog is: start-up, which knows both, hands the window a factory. The
// dialog it makes is owned by `owner` (the main window) and shown by it.

#include <functional>

class QWidget;

using DiagnosticDialogFactory = std::function<QWidget*(QWidget* owner)>;
