// The driver's one export: the entry point the I/O manager calls when it
// loads ubeth. It registers the miniport with NDIS; NDIS then calls
// Initialize for each modem it finds.
#pragma once

#include "emu/io.h"

// PASSIVE_LEVEL. STATUS_SUCCESS once the miniport is registered, else
// STATUS_UNSUCCESSFUL.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
