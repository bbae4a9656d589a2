#pragma once

// Readings as CSV for other programs (qbxdiag's "Export CSV"): the
// database's own column names (README.md documents them) with raw numbers,
// then the offline reason, the resync flag and the per-interval deltas.
// qbxctl's `--format csv` speaks the catalogue's names instead.

#include <string>

#include "history/line_changes.h"
#include "history/reading.h"

std::string ExportCsvHeader();
// One row, UTF-8, newline included.
void AppendExportCsvRow(std::string& out, const Reading& reading, const LineChange& change);
