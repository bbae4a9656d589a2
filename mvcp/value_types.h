#pragma once

// Value type codes and access kinds of modem variables, as they travel in
// descriptors and on the wire.

#include <cstdint>

enum MVCPValueType : std::uint8_t {
  MVCP_GROUP = 0,  // no value of its own; members carry the values
  MVCP_BOOL8 = 1,
  MVCP_INT8 = 2,
  MVCP_UINT8 = 3,
  MVCP_BOOL16 = 4,
  MVCP_INT16 = 5,
  MVCP_UINT16 = 6,
  MVCP_BOOL32 = 7,
  MVCP_INT32 = 8,
  MVCP_UINT32 = 9,
  MVCP_DOUBLE = 10,
  MVCP_TIMETICKS = 11,
  MVCP_DATETIME = 12,
  MVCP_IPADDRESS = 13,
  MVCP_MACADDRESS = 14,
  MVCP_BITSTR = 15,
  MVCP_OCTETSTR = 16,
  MVCP_DISPLAYSTR = 17,
};

inline constexpr std::uint8_t MVCP_LAST_VALUE_TYPE = MVCP_DISPLAYSTR;

// Bit 0: read by get, value taken from answers. Bit 1: written by set.
enum MVCPAccess : std::uint32_t {
  readonly = 1,
  writeonly = 2,
  readwrite = 3,
};

inline constexpr bool IsReadable(std::uint32_t access) {
  return (access & 1u) != 0;
}
inline constexpr bool IsWritable(std::uint32_t access) {
  return (access & 2u) != 0;
}

// Size of a fixed-size value, or -1 for the string types and 0 for codes
// without a value (0 and above 17).
int ValueTypeSize(std::uint8_t type);

// The type's name ("bool8" ... "displaystr"), or "" for an unknown code.
const char* ValueTypeName(std::uint8_t type);
