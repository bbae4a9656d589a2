// Send, and TransferData for the protocol that takes a received frame's
// data into its own packet during an indication.
#include "driver/adapter.h"

void AdapterRecountPacket(PNDIS_PACKET packet, PUINT buffer_count, PNDIS_BUFFER* first_buffer) {
  packet->Private.ValidCounts = FALSE;
  NdisQueryPacket(packet, nullptr, buffer_count, first_buffer, nullptr);
}

// DISPATCH_LEVEL or below, one packet per call. A packet the frame layer
// could not take yet waits in its queue and completes later through
// AdapterSendComplete; every other packet is done when this returns —
// copied into a transmit buffer, or dropped because the link is closing,
// suspended or down.
NDIS_STATUS MiniportSend(NDIS_HANDLE miniport_adapter_context, PNDIS_PACKET packet,
                         UINT /*flags*/) {
  auto* adapter = static_cast<AdapterContext*>(miniport_adapter_context);
  AdapterRecountPacket(packet, nullptr, nullptr);
  return FrameLinkSend(adapter->Link, packet) == FRAME_SEND_QUEUED ? NDIS_STATUS_PENDING
                                                                   : NDIS_STATUS_SUCCESS;
}

// DISPATCH_LEVEL, inside the indication that supplied the receive context;
// never pends. The copy is bounded by the indicated frame: a request that
// reaches past its end gets what there is.
NDIS_STATUS MiniportTransferData(PNDIS_PACKET packet, PUINT bytes_transferred,
                                 NDIS_HANDLE miniport_adapter_context,
                                 NDIS_HANDLE miniport_receive_context, UINT byte_offset,
                                 UINT bytes_to_transfer) {
  auto* adapter = static_cast<AdapterContext*>(miniport_adapter_context);
  *bytes_transferred = 0;
  if (bytes_to_transfer == 0) return NDIS_STATUS_SUCCESS;
  UINT buffer_count = 0;
  PNDIS_BUFFER buffer = nullptr;
  AdapterRecountPacket(packet, &buffer_count, &buffer);
  if (buffer_count == 0) return NDIS_STATUS_FAILURE;
  // Only the frame being indicated can be read; any other context is stale.
  if (miniport_receive_context == nullptr || miniport_receive_context != adapter->IndicatingData) {
    return NDIS_STATUS_FAILURE;
  }
  const UINT available =
      byte_offset < adapter->IndicatingSize ? adapter->IndicatingSize - byte_offset : 0;
  UINT remaining = bytes_to_transfer < available ? bytes_to_transfer : available;
  const UCHAR* source = adapter->IndicatingData + byte_offset;
  UINT copied = 0;
  for (; buffer != nullptr && remaining != 0; NdisGetNextBuffer(buffer, &buffer)) {
    PVOID address = nullptr;
    UINT length = 0;
    NdisQueryBuffer(buffer, &address, &length);
    if (address == nullptr) continue;
    const UINT take = length < remaining ? length : remaining;
    NdisMoveMemory(address, source + copied, take);
    copied += take;
    remaining -= take;
  }
  *bytes_transferred = copied;
  return NDIS_STATUS_SUCCESS;
}
