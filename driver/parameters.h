// The adapter's registry parameters and the driver's identification texts.
//
// Initialize reads the parameters once, at PASSIVE_LEVEL, from the adapter's
// configuration. A value that is absent, unreadable or outside its bounds
// silently becomes the default: a mistyped registry value must never keep
// the adapter from starting.
#pragma once

#include <cstddef>

#include "emu/ndis_config.h"

// ---- Identification ---------------------------------------------------------
inline constexpr char kVendorDescription[] = "USB to Ethernet (LAN) Skarn Driver";
inline constexpr char kDriverVersionText[] = "1.02.0004Q (Varnok)";
inline constexpr ULONG kVendorDriverVersion = 0x00010000;  // OID_GEN_VENDOR_DRIVER_VERSION
inline constexpr USHORT kNdisDriverVersion = 0x0500;       // OID_GEN_DRIVER_VERSION: NDIS 5.0

// What the driver file's version resource carries.
struct DriverVersionResource {
  const char* FileDescription;
  const char* FileVersion;
  const char* ProductVersion;
  const char* InternalName;
  const char* OriginalFilename;
  const char* CompanyName;
};
inline constexpr DriverVersionResource kDriverVersionResource = {
    "USB to Ethernet (LAN) Skarn Driver",
    "1.02.0004Q",
    "1.02.0004Q",
    "ubeth.sys",
    "ubeth.sys",
    "Orlenta Inc.",
};

// ---- Parameters ----------------------------------------------------------------
// The values the adapter keeps from its configuration.
struct AdapterParameters {
  ULONG DebugLevel;      // trace level mask; kept, no trace output is produced
  ULONG DebugModule;     // trace module mask; likewise
  USHORT TxBufferCount;  // TxBuffers and TxCarriers of the frame layer
  USHORT RxBufferCount;  // RxBuffers of the frame layer
};

// One row of the table: where the value goes in the record handed to
// ReadRegistryParameters, how wide it is there (1, 2 or 4 bytes), its
// inclusive unsigned bounds, its default and how the registry text is read.
struct RegistryParameter {
  const char16_t* Name;
  std::size_t FieldOffset;
  UCHAR FieldWidth;
  ULONG Minimum;
  ULONG Maximum;
  ULONG Default;
  NDIS_PARAMETER_TYPE Type;
};

inline constexpr ULONG kDefaultTxBufferCount = 70;
inline constexpr ULONG kDefaultRxBufferCount = 50;
inline constexpr ULONG kMaxBufferCount = 1024;

// The adapter's table over AdapterParameters, in reading order.
inline constexpr RegistryParameter kAdapterParameterTable[] = {
    {u"DebugLevel", offsetof(AdapterParameters, DebugLevel), 4, 0, 0xFFFFFFFF, 0xFFFFFFFF,
     NdisParameterHexInteger},
    {u"DebugModule", offsetof(AdapterParameters, DebugModule), 4, 0, 0xFFFFFFFF, 0xFFFFFFFF,
     NdisParameterHexInteger},
    {u"TxBufferCount", offsetof(AdapterParameters, TxBufferCount), 2, 1, kMaxBufferCount,
     kDefaultTxBufferCount, NdisParameterInteger},
    {u"RxBufferCount", offsetof(AdapterParameters, RxBufferCount), 2, 1, kMaxBufferCount,
     kDefaultRxBufferCount, NdisParameterInteger},
};

// PASSIVE_LEVEL. Opens the configuration behind wrapper_configuration_context,
// fills every field of `record` named by `table` (value in bounds, else the
// default), closes it and returns TRUE. FALSE, with `record` untouched, only
// when the configuration cannot be opened.
BOOLEAN ReadRegistryParameters(void* record, const RegistryParameter* table, std::size_t count,
                               NDIS_HANDLE wrapper_configuration_context);

// The adapter's parameters with the table above.
BOOLEAN ReadAdapterParameters(AdapterParameters* parameters,
                              NDIS_HANDLE wrapper_configuration_context);
