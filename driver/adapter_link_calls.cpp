// The three routines the frame layer calls back, with no FrameLink lock
// held: link reports, received frames and the end of packets that waited.
#include "driver/adapter.h"

// The device's worker (PASSIVE_LEVEL), its interrupt completion routine or
// the link tick (DISPATCH_LEVEL). Only a change of state is indicated; the
// rates of every report are kept for the link speed and the control device.
void AdapterStatusChanged(PVOID owner, ULONG state, ULONG rate1, ULONG rate2) {
  auto* adapter = static_cast<AdapterContext*>(owner);
  // Reports can come from two processors at once; the exchange lets only
  // one of them see the change.
  const LONG previous = InterlockedExchange(&adapter->MediaState, static_cast<LONG>(state));
  if (static_cast<ULONG>(previous) != state) {
    NdisMIndicateStatus(adapter->MiniportAdapterHandle,
                        state == 1 ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT,
                        nullptr, 0);
    NdisMIndicateStatusComplete(adapter->MiniportAdapterHandle);
  }
  adapter->Rate1 = rate1;
  adapter->Rate2 = rate2;
}

// The receive DPC or the isochronous completion routine, DISPATCH_LEVEL.
// A frame the adapter cannot take now (halting, powered down) goes
// straight back to the frame layer.
void AdapterDeliverReceive(PVOID owner, RxBuffer* buffer) {
  auto* adapter = static_cast<AdapterContext*>(owner);
  if (!AdapterQueueDeferred(adapter, AdapterIndicateReceive, buffer)) {
    FrameLinkReturnRxBuffer(adapter->Link, buffer);
  }
}

// A packet whose Send pended: framed at last, or dropped by a flush.
void AdapterSendComplete(PVOID owner, PNDIS_PACKET packet) {
  auto* adapter = static_cast<AdapterContext*>(owner);
  NdisMSendComplete(adapter->MiniportAdapterHandle, packet, NDIS_STATUS_SUCCESS);
}
