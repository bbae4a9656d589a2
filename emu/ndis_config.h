// The adapter's configuration (its registry key) in the emulated NDIS
// library. A test fills an EmuNdisConfiguration and hands its address to
// Initialize as the WrapperConfigurationContext; the miniport reads it with
// NdisOpenConfiguration / NdisReadConfiguration / NdisCloseConfiguration.
//
// Values are kept the way the registry keeps them: as a DWORD, as text (an
// INF writes numbers as text), or as bytes. Reading a text value as
// NdisParameterInteger parses it as decimal, as NdisParameterHexInteger as
// hexadecimal; text that is not such a number, or does not fit in 32 bits,
// fails the read. Names compare without regard to case.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/ndis_types.h"

enum NDIS_PARAMETER_TYPE {
  NdisParameterInteger = 0,
  NdisParameterHexInteger = 1,
  NdisParameterString = 2,
  NdisParameterMultiString = 3,
  NdisParameterBinary = 4,
};

struct BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
};
using PNDIS_CONFIGURATION_PARAMETER = NDIS_CONFIGURATION_PARAMETER*;

// *status NDIS_STATUS_SUCCESS with a handle, or NDIS_STATUS_FAILURE.
void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configuration_handle,
                           NDIS_HANDLE wrapper_configuration_context);
// The returned parameter lives until NdisCloseConfiguration.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter_value,
                           NDIS_HANDLE configuration_handle, PNDIS_STRING keyword,
                           NDIS_PARAMETER_TYPE parameter_type);
// The standard NetworkAddress value: twelve hexadecimal digits (optionally
// separated by '-') give six bytes. Fails when absent or malformed.
void NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* network_address,
                            PUINT network_address_length, NDIS_HANDLE configuration_handle);
void NdisCloseConfiguration(NDIS_HANDLE configuration_handle);

// Builds an NDIS_STRING over a u"..." literal (not copied).
NDIS_STRING EmuNdisString(const char16_t* text);

// ---- Test side -------------------------------------------------------------
class EmuNdisConfiguration {
 public:
  void SetDword(const std::string& name, ULONG value);
  void SetText(const std::string& name, const std::string& text);
  void SetBinary(const std::string& name, const std::vector<UCHAR>& bytes);
  void Remove(const std::string& name);
  // Knob: NdisOpenConfiguration fails while set.
  void FailOpen(bool fail) { fail_open_ = fail; }

  NDIS_HANDLE AsWrapperContext() { return this; }
  // Handles opened and not yet closed (a leak check for tests).
  int OpenHandles() const { return open_handles_; }

  struct Value {
    enum Kind { kDword, kText, kBinary } kind;
    ULONG dword;
    std::string text;
    std::vector<UCHAR> bytes;
  };
  const Value* Find(const std::string& name) const;

  // Bookkeeping of the emulated library; not for tests.
  bool fail_open_ = false;
  int open_handles_ = 0;

 private:
  std::map<std::string, Value> values_;  // keyed by lower-case name
};
