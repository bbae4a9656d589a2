// Object identifiers of NDIS information requests and the values their
// answers carry, as the emulated NDIS library and the miniport share them.
// Only what an 802.3 miniport of NDIS 5.0 meets is here.
#pragma once

#include "emu/ndis_types.h"

using NDIS_OID = ULONG;
using PNDIS_OID = NDIS_OID*;

// ---- General objects: operational characteristics -----------------------------
constexpr NDIS_OID OID_GEN_SUPPORTED_LIST = 0x00010101;
constexpr NDIS_OID OID_GEN_HARDWARE_STATUS = 0x00010102;
constexpr NDIS_OID OID_GEN_MEDIA_SUPPORTED = 0x00010103;
constexpr NDIS_OID OID_GEN_MEDIA_IN_USE = 0x00010104;
constexpr NDIS_OID OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
// Counts the payload only, while OID_GEN_MAXIMUM_TOTAL_SIZE below includes the 14-byte Ethernet
// header: 1500 against 1514 on standard Ethernet.
constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
// Answered in units of 100 bit/s, so 10 Mbit/s is reported as 100000.
constexpr NDIS_OID OID_GEN_LINK_SPEED = 0x00010107;
constexpr NDIS_OID OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108;
constexpr NDIS_OID OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109;
constexpr NDIS_OID OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A;
constexpr NDIS_OID OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B;
constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr NDIS_OID OID_GEN_DRIVER_VERSION = 0x00010110;
constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr NDIS_OID OID_GEN_PROTOCOL_OPTIONS = 0x00010112;
constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
constexpr NDIS_OID OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
constexpr NDIS_OID OID_GEN_MAXIMUM_SEND_PACKETS = 0x00010115;
constexpr NDIS_OID OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116;

// ---- General objects: statistics -------------------------------------------------
constexpr NDIS_OID OID_GEN_XMIT_OK = 0x00020101;
constexpr NDIS_OID OID_GEN_RCV_OK = 0x00020102;
constexpr NDIS_OID OID_GEN_XMIT_ERROR = 0x00020103;
constexpr NDIS_OID OID_GEN_RCV_ERROR = 0x00020104;
constexpr NDIS_OID OID_GEN_RCV_NO_BUFFER = 0x00020105;
// The third byte is 02 here but 01 in the five counters above, because NDIS numbers its optional
// statistics apart from the mandatory ones.
constexpr NDIS_OID OID_GEN_RCV_CRC_ERROR = 0x0002020D;

// ---- 802.3 objects ------------------------------------------------------------------
constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
// Carries an array of 6-byte addresses, and a set request replaces the whole list.
// OID_802_3_MAXIMUM_LIST_SIZE counts its entries, not bytes.
constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr NDIS_OID OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;
constexpr NDIS_OID OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
constexpr NDIS_OID OID_802_3_XMIT_ONE_COLLISION = 0x01020102;
constexpr NDIS_OID OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;

// ---- Power management objects -----------------------------------------------------------
constexpr NDIS_OID OID_PNP_CAPABILITIES = 0xFD010100;
constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101;
constexpr NDIS_OID OID_PNP_QUERY_POWER = 0xFD010102;
constexpr NDIS_OID OID_PNP_ADD_WAKE_UP_PATTERN = 0xFD010103;
constexpr NDIS_OID OID_PNP_REMOVE_WAKE_UP_PATTERN = 0xFD010104;
// The numbering skips 0xFD010105, so this value cannot be derived by adding one to the line above.
constexpr NDIS_OID OID_PNP_ENABLE_WAKE_UP = 0xFD010106;

// ---- Values of the answers ---------------------------------------------------------------
enum NDIS_MEDIUM : ULONG {
  // The fixed ULONG base keeps each value four bytes wide, the size a request's raw information
  // buffer carries.
  NdisMedium802_3 = 0,
  NdisMedium802_5 = 1,
  NdisMediumFddi = 2,
  NdisMediumWan = 3,
};
using PNDIS_MEDIUM = NDIS_MEDIUM*;

enum NDIS_HARDWARE_STATUS : ULONG {
  NdisHardwareStatusReady = 0,
  NdisHardwareStatusInitializing = 1,
  NdisHardwareStatusReset = 2,
  NdisHardwareStatusClosing = 3,
  NdisHardwareStatusNotReady = 4,
};

enum NDIS_MEDIA_STATE : ULONG {
  // Connected is 0, so a merely zeroed answer buffer reads as a live link; a disconnected state
  // has to be written explicitly.
  NdisMediaStateConnected = 0,
  NdisMediaStateDisconnected = 1,
};

// Each value is one above its D number, since 0 is taken by Unspecified: D0 is 1 and D3 is 4.
enum NDIS_DEVICE_POWER_STATE : ULONG {
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0 = 1,
  NdisDeviceStateD1 = 2,
  NdisDeviceStateD2 = 3,
  NdisDeviceStateD3 = 4,
};

// Each field gives the lowest-power state from which that event can still wake the system;
// NdisDeviceStateUnspecified means the event cannot wake it.
struct NDIS_PM_WAKE_UP_CAPABILITIES {
  NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
  NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
  NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
};

struct NDIS_PNP_CAPABILITIES {
  ULONG Flags;
  NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
};
// Four ULONG-sized members, 4 + 3 * 4 = 16 bytes with no padding. The structure is exchanged as
// raw bytes, so a changed size would break both sides.
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);

// Packet filter bits (OID_GEN_CURRENT_PACKET_FILTER).
constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x00000001;
// The bits combine with OR: directed, multicast and broadcast together are 0x1 + 0x2 + 0x8 = 0xB.
// A filter of 0 asks for no frames.
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x00000002;
constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x00000004;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x00000008;
constexpr ULONG NDIS_PACKET_TYPE_SOURCE_ROUTING = 0x00000010;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;

// OID_GEN_MAC_OPTIONS bits.
constexpr ULONG NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x00000001;
constexpr ULONG NDIS_MAC_OPTION_RECEIVE_SERIALIZED = 0x00000002;
// Promises that TransferData finishes within the call and does not return NDIS_STATUS_PENDING.
constexpr ULONG NDIS_MAC_OPTION_TRANSFERS_NOT_PEND = 0x00000004;
constexpr ULONG NDIS_MAC_OPTION_NO_LOOPBACK = 0x00000008;
