// Query requests: every answer is built here at once, then copied only if
// it fits the caller's buffer.
#include "driver/adapter.h"

namespace {

// OID_GEN_SUPPORTED_LIST, in the order it is reported.
constexpr NDIS_OID kSupportedOids[] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_RCV_CRC_ERROR,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_PNP_CAPABILITIES,
    OID_PNP_QUERY_POWER,
    OID_PNP_SET_POWER,
    OID_PNP_ENABLE_WAKE_UP,
    OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN,
};
// 41 OIDs of four bytes each. Adding or removing an entry breaks the build here until the size is
// updated, and a new OID also needs its case in the switch below.
static_assert(sizeof kSupportedOids == 164);

// Without a speed notification the link speed is reported as 8.128 Mbit/s.
constexpr ULONG kDefaultLinkSpeed100bps = 81280;
// NO_LOOPBACK tells NDIS that the driver does not loop sent packets back, so NDIS does it itself.
constexpr ULONG kMacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA |
                              NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;

// One answer: either a 32-bit value, a 16-bit one, or bytes elsewhere.
struct Answer {
  // Points into this same struct, at the adapter or at a constant. A filled Answer must therefore
  // not be copied and the original dropped: the copy's pointer would still aim at the old one's
  // u32, u16 or other member.
  const void* data;
  ULONG length;
  ULONG u32;
  USHORT u16;
  UCHAR vendor_id[4];
  NDIS_PNP_CAPABILITIES capabilities;
};

void AnswerUlong(Answer* answer, ULONG value) {
  answer->u32 = value;
  answer->data = &answer->u32;
  answer->length = sizeof(ULONG);
}

}  // namespace

// DISPATCH_LEVEL or below; answered at once, never pended.
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE miniport_adapter_context, NDIS_OID oid,
                                     PVOID information_buffer, ULONG information_buffer_length,
                                     PULONG bytes_written, PULONG bytes_needed) {
  // Both counters are required, since every later path may write them; without them nothing is
  // touched.
  if (bytes_written == nullptr || bytes_needed == nullptr) return NDIS_STATUS_FAILURE;
  *bytes_written = 0;
  *bytes_needed = 0;
  auto* adapter = static_cast<AdapterContext*>(miniport_adapter_context);

  Answer answer{};
  FrameLinkStatistics statistics{};
  switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
      answer.data = kSupportedOids;
      answer.length = sizeof kSupportedOids;
      break;
    case OID_GEN_HARDWARE_STATUS:
      // Reported whatever state the adapter is in, powered down included.
      AnswerUlong(&answer, NdisHardwareStatusReady);
      break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
      AnswerUlong(&answer, NdisMedium802_3);
      break;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD:
      // The current lookahead is no stored setting: the set request accepts a value and discards
      // it, so the answer equals the maximum.
      AnswerUlong(&answer, ETHERNET_MAXIMUM_DATA);
      break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
      // These sizes include the Ethernet header, unlike the maximum frame size above, which NDIS
      // defines without it.
      AnswerUlong(&answer, ETHERNET_MAXIMUM_FRAME);
      break;
    case OID_GEN_LINK_SPEED: {
      // Read once, so the zero test and the division see the same value. The answer is in units of
      // 100 bit/s: a rate of 2000000 gives 20000, and 0 selects the default.
      const ULONG rate2 = adapter->Rate2;
      AnswerUlong(&answer, rate2 != 0 ? rate2 / 100 : kDefaultLinkSpeed100bps);
      break;
    }
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
      // The total capacity in bytes, not the space free at this moment.
      AnswerUlong(&answer, adapter->TxBufferCount * ETHERNET_MAXIMUM_FRAME);
      break;
    case OID_GEN_RECEIVE_BUFFER_SPACE:
      AnswerUlong(&answer, adapter->RxBufferCount * ETHERNET_MAXIMUM_FRAME);
      break;
    case OID_GEN_VENDOR_ID:
      // The first three bytes of the address are its vendor code, and the fourth byte is zero:
      // 02-AB-34-CD-56-EF gives 02 AB 34 00. Taking the permanent address keeps the answer
      // independent of the current one.
      NdisMoveMemory(answer.vendor_id, adapter->PermanentAddress, 3);
      answer.vendor_id[3] = 0;
      answer.data = answer.vendor_id;
      answer.length = sizeof answer.vendor_id;
      break;
    case OID_GEN_VENDOR_DESCRIPTION:
      answer.data = kVendorDescription;
      answer.length = sizeof kVendorDescription;  // with its terminating zero
      break;
    case OID_GEN_CURRENT_PACKET_FILTER:
      // The NDIS filter as last accepted by the set request, not the value derived from it for the
      // device.
      AnswerUlong(&answer, adapter->PacketFilter);
      break;
    case OID_GEN_DRIVER_VERSION:
      // This answer is two bytes, not four, so a caller with a 2-byte buffer succeeds and
      // bytes_written is 2.
      answer.u16 = kNdisDriverVersion;
      answer.data = &answer.u16;
      answer.length = sizeof(USHORT);
      break;
    case OID_GEN_MAC_OPTIONS:
      AnswerUlong(&answer, kMacOptions);
      break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
      // Any state other than 1 counts as disconnected.
      AnswerUlong(&answer,
                  adapter->MediaState == 1 ? NdisMediaStateConnected : NdisMediaStateDisconnected);
      break;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
      AnswerUlong(&answer, 1);
      break;
    case OID_GEN_VENDOR_DRIVER_VERSION:
      AnswerUlong(&answer, kVendorDriverVersion);
      break;
    case OID_GEN_XMIT_OK:
    case OID_GEN_RCV_OK:
    case OID_GEN_XMIT_ERROR:
    case OID_GEN_RCV_ERROR:
      // Fetches the whole set of counters, then picks one by OID. Receive errors are the frame
      // layer's ReceiveDrops.
      FrameLinkGetStatistics(adapter->Link, &statistics);
      AnswerUlong(&answer, oid == OID_GEN_XMIT_OK      ? statistics.FramesSent
                           : oid == OID_GEN_RCV_OK     ? statistics.FramesReceived
                           : oid == OID_GEN_XMIT_ERROR ? statistics.SendErrors
                                                       : statistics.ReceiveDrops);
      break;
    case OID_GEN_RCV_NO_BUFFER:
    case OID_GEN_RCV_CRC_ERROR:
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
      // A fixed zero, so that a query for these listed counters succeeds instead of failing as
      // unsupported.
      AnswerUlong(&answer, 0);
      break;
    case OID_802_3_PERMANENT_ADDRESS:
      answer.data = adapter->PermanentAddress;
      answer.length = ETHERNET_ADDRESS_LENGTH;
      break;
    case OID_802_3_CURRENT_ADDRESS:
      answer.data = adapter->CurrentAddress;
      answer.length = ETHERNET_ADDRESS_LENGTH;
      break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
      // The same limit the set request enforces: a longer list is refused there with
      // NDIS_STATUS_MULTICAST_FULL.
      AnswerUlong(&answer, MULTICAST_LIST_SIZE);
      break;
    case OID_PNP_CAPABILITIES:
      // No wake-up of any kind.
      answer.capabilities.Flags = 0;
      answer.capabilities.WakeUpCapabilities = {
          NdisDeviceStateUnspecified, NdisDeviceStateUnspecified, NdisDeviceStateUnspecified};
      answer.data = &answer.capabilities;
      answer.length = sizeof answer.capabilities;
      break;
    case OID_PNP_QUERY_POWER:
      // Any power state is fine; the set request does the work.
      answer.data = nullptr;
      // A zero length passes the room check below even with a NULL buffer, so this query succeeds
      // with nothing written.
      answer.length = 0;
      break;
    default:
      // OID_GEN_PROTOCOL_OPTIONS, OID_802_3_MULTICAST_LIST and the PnP
      // requests that only a set carries among them.
      return NDIS_STATUS_NOT_SUPPORTED;
  }

  // The caller's buffer decides before a byte is written; a NULL buffer
  // holds nothing.
  const ULONG room = information_buffer != nullptr ? information_buffer_length : 0;
  // A 4-byte answer for a 2-byte buffer sets bytes_needed to 4 and leaves bytes_written at 0, so
  // the caller can retry with enough room. A larger buffer is fine; its tail is left alone.
  if (answer.length > room) {
    *bytes_needed = answer.length;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  // Skipped for an empty answer, where both pointers may be null.
  if (answer.length != 0) NdisMoveMemory(information_buffer, answer.data, answer.length);
  *bytes_written = answer.length;
  return NDIS_STATUS_SUCCESS;
}
