/*
 * Maps value type codes to their byte sizes and names, with fallbacks for codes outside the enum.
 */
#include "mvcp/value_types.h"

int ValueTypeSize(std::uint8_t type) {
  switch (type) {
    case MVCP_BOOL8:
    case MVCP_INT8:
    case MVCP_UINT8:
      return 1;
    case MVCP_BOOL16:
    case MVCP_INT16:
    case MVCP_UINT16:
      return 2;
    case MVCP_BOOL32:
    case MVCP_INT32:
    case MVCP_UINT32:
    case MVCP_TIMETICKS:
    case MVCP_IPADDRESS:
      return 4;
    case MVCP_DOUBLE:
    case MVCP_DATETIME:
      return 8;
    case MVCP_MACADDRESS:
      return 6;
    // These vary in length, so -1 tells the caller to take the size from the value itself.
    case MVCP_BITSTR:
    case MVCP_OCTETSTR:
    case MVCP_DISPLAYSTR:
      return -1;
    default:
      return 0;
  }
}

const char* ValueTypeName(std::uint8_t type) {
  // Indexed by type code, so the order must match MVCPValueType; a new code needs its name here
  // and a higher MVCP_LAST_VALUE_TYPE.
  static const char* const kNames[] = {
      "",         "bool8",     "int8",       "uint8",  "bool16",   "int16",
      "uint16",   "bool32",    "int32",      "uint32", "double",   "timeticks",
      "datetime", "ipaddress", "macaddress", "bitstr", "octetstr", "displaystr",
  };
  return type <= MVCP_LAST_VALUE_TYPE ? kNames[type] : "";
}
