// ubethd once its command line is read and the namespace is checked: opens
// the TAPs (and the control socket and line file), runs the relay or the
// driver until SIGTERM/SIGINT, and ends. The process's exit code: 0 after a
// clean end, 1 when the emulator found a fault, 2 when something could not
// be opened.
#pragma once

#include "driver/ubethd/ubethd_options.h"

int RunUbethd(const UbethdOptions& options);
