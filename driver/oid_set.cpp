// Set requests: the packet filter (kept for the software filter and sent
// to the device as its class request), the lookahead, the multicast list,
// and power, which the device's worker completes.
#include "driver/adapter.h"

namespace {

constexpr ULONG kSupportedFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                   NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                   NDIS_PACKET_TYPE_PROMISCUOUS;

// Bits of the device's SET_ETHERNET_PACKET_FILTER value.
constexpr USHORT kDeviceFilterPromiscuous = 0x0001;
constexpr USHORT kDeviceFilterAllMulticast = 0x0002;
constexpr USHORT kDeviceFilterDirected = 0x0004;
constexpr USHORT kDeviceFilterBroadcast = 0x0008;

// The device never filters multicast by address: a multicast filter asks
// it for all multicast frames and the software filter picks the listed
// ones. With a NetworkAddress the device knows nothing of the address the
// adapter answers to, so it passes everything.
USHORT DeviceFilter(const AdapterContext* adapter, ULONG filter) {
  if (adapter->AddressOverridden) return kDeviceFilterPromiscuous;
  USHORT device = 0;
  if ((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) device |= kDeviceFilterPromiscuous;
  if ((filter & (NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_MULTICAST)) != 0)
    device |= kDeviceFilterAllMulticast;
  if ((filter & NDIS_PACKET_TYPE_DIRECTED) != 0) device |= kDeviceFilterDirected;
  if ((filter & NDIS_PACKET_TYPE_BROADCAST) != 0) device |= kDeviceFilterBroadcast;
  return device;
}

ULONG ReadUlong(const void* buffer) {
  ULONG value;
  NdisMoveMemory(&value, buffer, sizeof value);
  return value;
}

// The receive filter reads the list without a lock: it sees either no
// entries or whole new ones, never a count larger than what is written.
void StoreMulticastList(AdapterContext* adapter, const UCHAR* addresses, USHORT count) {
  adapter->MulticastCount = 0;
  if (count != 0) {
    NdisMoveMemory(adapter->MulticastList, addresses, count * ETHERNET_ADDRESS_LENGTH);
  }
  adapter->MulticastCount = count;
}

}  // namespace

// DISPATCH_LEVEL or below. Only the power transitions pend.
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE miniport_adapter_context, NDIS_OID oid,
                                   PVOID information_buffer, ULONG information_buffer_length,
                                   PULONG bytes_read, PULONG bytes_needed) {
  if (bytes_read == nullptr || bytes_needed == nullptr) return NDIS_STATUS_FAILURE;
  *bytes_read = 0;
  *bytes_needed = 0;
  auto* adapter = static_cast<AdapterContext*>(miniport_adapter_context);
  // A NULL buffer holds nothing, whatever length comes with it.
  const ULONG length = information_buffer != nullptr ? information_buffer_length : 0;

  switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: {
      if (length != sizeof(ULONG)) {
        *bytes_needed = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *bytes_read = sizeof(ULONG);
      const ULONG filter = ReadUlong(information_buffer);
      if ((filter & ~kSupportedFilter) != 0) return NDIS_STATUS_NOT_SUPPORTED;
      adapter->PacketFilter = filter;
      // Succeeds whether or not the device can be told now.
      (void)UsbRequestFilter(adapter->Usb, DeviceFilter(adapter, filter));
      return NDIS_STATUS_SUCCESS;
    }
    case OID_GEN_CURRENT_LOOKAHEAD:
      // Every frame is indicated whole, so the value is not used.
      if (length != sizeof(ULONG)) {
        *bytes_needed = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *bytes_read = sizeof(ULONG);
      return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST: {
      if (length % ETHERNET_ADDRESS_LENGTH != 0) return NDIS_STATUS_INVALID_LENGTH;
      const ULONG count = length / ETHERNET_ADDRESS_LENGTH;
      // The list holds what OID_802_3_MAXIMUM_LIST_SIZE says; a longer one
      // is refused whole and the list stays as it was.
      if (count > MULTICAST_LIST_SIZE) {
        *bytes_needed = MULTICAST_LIST_SIZE * ETHERNET_ADDRESS_LENGTH;
        return NDIS_STATUS_MULTICAST_FULL;
      }
      *bytes_read = length;
      StoreMulticastList(adapter, static_cast<const UCHAR*>(information_buffer),
                         static_cast<USHORT>(count));
      return NDIS_STATUS_SUCCESS;
    }
    case OID_PNP_SET_POWER:
      if (length < sizeof(ULONG)) {
        *bytes_needed = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *bytes_read = sizeof(ULONG);
      return AdapterSetPower(adapter, ReadUlong(information_buffer));
    default:
      // OID_PNP_ENABLE_WAKE_UP and the wake-up patterns among them.
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}
