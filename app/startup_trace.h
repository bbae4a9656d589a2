#pragma once

// Milestones of the start, for measuring it: with QBX_LOG_STARTUP=1 each
// milestone goes to stderr as "qbxdiag: startup: <what> at <ms> ms", counted
// from MarkProcessStart() at the top of main().

void MarkProcessStart();
void TraceStartup(const char* milestone);
