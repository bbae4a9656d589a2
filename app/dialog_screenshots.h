#pragma once

// Screenshots of the diagnostic dialog for the demo without a display
// (scripts/run): when QBX_DIALOG_SCREENSHOTS names a folder, the main window
// opens the dialog as a click on "Setup" would, shortly after it is on the
// screen; once the dialog's first refresh and the answers it started have
// all arrived, every page is saved as <folder>/diagnostic-<n>-<page>.png,
// each path is printed on stdout, and the dialog is closed again.

class TFM_Main;

inline constexpr const char* kDialogScreenshotsVariable = "QBX_DIALOG_SCREENSHOTS";

// Does nothing unless the variable is set.
void ScheduleDialogScreenshots(TFM_Main& window);
