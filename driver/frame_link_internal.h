// Pieces of the FrameLink shared by its files; not for other layers.
#pragma once

#include "driver/frame_link.h"

// Flags that stop new frames from being framed or queued.
inline constexpr ULONG LINK_NO_SEND = LINK_CLOSING | LINK_SUSPENDED | LINK_DISCONNECTED;
// Flags that keep the pump from starting a transfer.
inline constexpr ULONG LINK_NO_PUMP = LINK_NO_SEND | LINK_PAUSED;

// Starts the oldest ready frame if the pipe is free. Takes TxLock.
void FrameLinkPump(FrameLink* link);

// Drops every framed frame and completes every waiting packet, when the link
// is closing, suspended, down or paused. Takes TxLock; completes the packets
// after releasing it.
void FrameLinkFlush(FrameLink* link);

// Caller holds TxLock.
inline void PushTxFreeLocked(FrameLink* link, TxBuffer* buffer) {
  buffer->Owner = nullptr;
  buffer->UsedLength = 0;
  buffer->Next = link->TxFree;
  link->TxFree = buffer;
}

// WaitingPackets is linked through each packet's MiniportReserved[0].
inline PNDIS_PACKET NextWaiting(PNDIS_PACKET packet) {
  return static_cast<PNDIS_PACKET>(packet->MiniportReserved[0]);
}
inline void SetNextWaiting(PNDIS_PACKET packet, PNDIS_PACKET next) {
  packet->MiniportReserved[0] = next;
}

// The packet's byte count, recomputed from its chain.
inline UINT PacketLength(PNDIS_PACKET packet) {
  UINT total = 0;
  packet->Private.ValidCounts = FALSE;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  return total;
}

// The tick routine (DISPATCH_LEVEL, from the miniport timer).
void FrameLinkTick(PVOID system_specific1, PVOID function_context, PVOID system_specific2,
                   PVOID system_specific3);
