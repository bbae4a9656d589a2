/*
 * Translates between OID names and numbers with one table that is searched in both directions.
 * Text that is not a name in the table is tried as a number, and an OID without a row is printed
 * as a number that reads back to the same OID.
 */
#include "driver/harness/oid_names.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct OidName {
  const char* name;
  NDIS_OID oid;
};

// The # operator takes the name as written, even if the OID is itself a macro, so text and value
// come from one spelling and cannot drift apart.
#define OID_ROW(name) \
  { #name, name }
constexpr OidName kOidNames[] = {
    OID_ROW(OID_GEN_SUPPORTED_LIST),
    OID_ROW(OID_GEN_HARDWARE_STATUS),
    OID_ROW(OID_GEN_MEDIA_SUPPORTED),
    OID_ROW(OID_GEN_MEDIA_IN_USE),
    OID_ROW(OID_GEN_MAXIMUM_LOOKAHEAD),
    OID_ROW(OID_GEN_MAXIMUM_FRAME_SIZE),
    OID_ROW(OID_GEN_LINK_SPEED),
    OID_ROW(OID_GEN_TRANSMIT_BUFFER_SPACE),
    OID_ROW(OID_GEN_RECEIVE_BUFFER_SPACE),
    OID_ROW(OID_GEN_TRANSMIT_BLOCK_SIZE),
    OID_ROW(OID_GEN_RECEIVE_BLOCK_SIZE),
    OID_ROW(OID_GEN_VENDOR_ID),
    OID_ROW(OID_GEN_VENDOR_DESCRIPTION),
    OID_ROW(OID_GEN_CURRENT_PACKET_FILTER),
    OID_ROW(OID_GEN_CURRENT_LOOKAHEAD),
    OID_ROW(OID_GEN_DRIVER_VERSION),
    OID_ROW(OID_GEN_MAXIMUM_TOTAL_SIZE),
    OID_ROW(OID_GEN_PROTOCOL_OPTIONS),
    OID_ROW(OID_GEN_MAC_OPTIONS),
    OID_ROW(OID_GEN_MEDIA_CONNECT_STATUS),
    OID_ROW(OID_GEN_MAXIMUM_SEND_PACKETS),
    OID_ROW(OID_GEN_VENDOR_DRIVER_VERSION),
    OID_ROW(OID_GEN_XMIT_OK),
    OID_ROW(OID_GEN_RCV_OK),
    OID_ROW(OID_GEN_XMIT_ERROR),
    OID_ROW(OID_GEN_RCV_ERROR),
    OID_ROW(OID_GEN_RCV_NO_BUFFER),
    OID_ROW(OID_GEN_RCV_CRC_ERROR),
    OID_ROW(OID_802_3_PERMANENT_ADDRESS),
    OID_ROW(OID_802_3_CURRENT_ADDRESS),
    OID_ROW(OID_802_3_MULTICAST_LIST),
    OID_ROW(OID_802_3_MAXIMUM_LIST_SIZE),
    OID_ROW(OID_802_3_RCV_ERROR_ALIGNMENT),
    OID_ROW(OID_802_3_XMIT_ONE_COLLISION),
    OID_ROW(OID_802_3_XMIT_MORE_COLLISIONS),
    OID_ROW(OID_PNP_CAPABILITIES),
    OID_ROW(OID_PNP_SET_POWER),
    OID_ROW(OID_PNP_QUERY_POWER),
    OID_ROW(OID_PNP_ADD_WAKE_UP_PATTERN),
    OID_ROW(OID_PNP_REMOVE_WAKE_UP_PATTERN),
    OID_ROW(OID_PNP_ENABLE_WAKE_UP),
};
#undef OID_ROW

}  // namespace

std::optional<NDIS_OID> OidFromText(const std::string& text) {
  // The match is exact and case-sensitive.
  for (const OidName& row : kOidNames)
    if (text == row.name) return row.oid;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // A misspelled name stops strtoull at its first letter, so *end is not the terminator. The '-'
  // test is needed because a negative number wraps: -18446744073709551615 would come out as 1.
  if (end == nullptr || *end != '\0' || text[0] == '-' || value > 0xFFFFFFFFull)
    return std::nullopt;
  return static_cast<NDIS_OID>(value);
}

std::string OidText(NDIS_OID oid) {
  // A query given as 0x01010101 is therefore echoed as OID_802_3_PERMANENT_ADDRESS.
  for (const OidName& row : kOidNames)
    if (row.oid == oid) return row.name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", oid);
  return text;
}
