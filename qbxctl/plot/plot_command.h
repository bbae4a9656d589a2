#pragma once

// `qbxctl history plot`. It lives in qbx_ctl_plot, apart from the other
// commands, so that only the program that draws (qbxctl-plot) loads Qt GUI
// and Qt SVG; InstallPlotCommand (commands.h) makes RunQbxctl use it.

class Context;

int HistoryPlotCommand(Context& context);
