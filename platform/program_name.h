#pragma once

// The program file's name without its directory: the caption of every
// message box the utility shows.

#include <QString>

QString ProgramName();
