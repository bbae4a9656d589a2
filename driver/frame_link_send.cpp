// Transmit path: FrameLinkSend, framing a packet into a TxBuffer, the ready
// queue and its pump, and the end of a bulk-out transfer (LinkSendDone).
//
// Frames are framed and put on the ready queue in one hold of TxLock, so the
// order on the wire is the order of their sequence numbers even when several
// processors send at once, and a frame that cannot be queued uses up no
// sequence numbers.
#include "driver/frame_link_internal.h"

namespace {

// Caller holds TxLock.
void AppendWaitingLocked(FrameLink* link, PNDIS_PACKET packet) {
  SetNextWaiting(packet, nullptr);
  if (link->WaitingTail == nullptr) {
    link->WaitingHead = packet;
  } else {
    SetNextWaiting(link->WaitingTail, packet);
  }
  link->WaitingTail = packet;
}

// Caller holds TxLock.
PNDIS_PACKET TakeWaitingLocked(FrameLink* link) {
  PNDIS_PACKET packet = link->WaitingHead;
  if (packet != nullptr) {
    link->WaitingHead = NextWaiting(packet);
    if (link->WaitingHead == nullptr) {
      link->WaitingTail = nullptr;
    }
    SetNextWaiting(packet, nullptr);
  }
  return packet;
}

// The last buffer of the chain that holds bytes (it closes the frame), and
// the number of bytes the frame will have: buffers with a NULL address or
// no length describe nothing and are skipped.
PNDIS_BUFFER LastDataBuffer(PNDIS_BUFFER first, ULONG* frame_length) {
  PNDIS_BUFFER last = nullptr;
  ULONG total = 0;
  for (PNDIS_BUFFER b = first; b != nullptr; b = b->Next) {
    PVOID address;
    UINT length;
    NdisQueryBuffer(b, &address, &length);
    if (address != nullptr && length != 0) {
      last = b;
      total += length;
      if (total > TX_MAX_FRAME_LENGTH) {
        break;  // too long already; the caller refuses it
      }
    }
  }
  *frame_length = total;
  return last;
}

// Frames `packet` into `buffer` and puts it on the ready queue, then runs
// the pump. FALSE when the packet cannot be sent (no data, too long for a
// TxBuffer, link closing/suspended/down, no carrier): its length is counted
// as dropped and `buffer` stays the caller's.
BOOLEAN FramePacket(FrameLink* link, TxBuffer* buffer, PNDIS_PACKET packet) {
  UINT buffer_count = 0;
  UINT total_length = 0;
  PNDIS_BUFFER first = nullptr;
  packet->Private.ValidCounts = FALSE;
  NdisQueryPacket(packet, nullptr, &buffer_count, &first, &total_length);

  ULONG frame_length = 0;
  const PNDIS_BUFFER last = buffer_count != 0 ? LastDataBuffer(first, &frame_length) : nullptr;

  buffer->Owner = link;
  NdisAcquireSpinLock(&link->TxLock);
  // A packet with no bytes would put an empty transfer on the pipe, and one
  // longer than a TxBuffer's cells would write past it: neither is sent.
  const bool sendable = last != nullptr && frame_length <= TX_MAX_FRAME_LENGTH &&
                        (link->Flags & LINK_NO_SEND) == 0 && !IsListEmpty(&link->CarrierFree);
  if (!sendable) {
    link->Statistics.BytesSendDropped += total_length;
    NdisReleaseSpinLock(&link->TxLock);
    buffer->Owner = nullptr;
    return FALSE;
  }

  UCHAR* out = buffer->Data;
  for (PNDIS_BUFFER b = first; b != nullptr; b = b->Next) {
    PVOID address;
    UINT length;
    NdisQueryBuffer(b, &address, &length);
    if (address == nullptr || length == 0) {
      continue;
    }
    out = frame_cells::CellWritePiece(&link->Cells, out, static_cast<const UCHAR*>(address), length,
                                      b == last);
    if (b == last) {
      break;
    }
  }
  buffer->UsedLength = static_cast<ULONG>(out - buffer->Data);

  auto* carrier = CONTAINING_RECORD(RemoveHeadList(&link->CarrierFree), TxCarrier, Links);
  carrier->Buffer = buffer;
  carrier->FrameLength = total_length;
  InsertHeadList(&link->ReadyQueue, &carrier->Links);
  link->Statistics.BytesSent += total_length;
  NdisReleaseSpinLock(&link->TxLock);

  FrameLinkPump(link);
  return TRUE;
}

// A TxBuffer has become free: the oldest waiting packet gets it; a packet
// that cannot be framed is completed and the next one tried, so no packet
// is left waiting beside a free buffer. Called with no lock held.
void RecycleTxBuffer(FrameLink* link, TxBuffer* buffer) {
  for (;;) {
    NdisAcquireSpinLock(&link->TxLock);
    PNDIS_PACKET packet = TakeWaitingLocked(link);
    if (packet == nullptr) {
      PushTxFreeLocked(link, buffer);
      NdisReleaseSpinLock(&link->TxLock);
      return;
    }
    NdisReleaseSpinLock(&link->TxLock);

    const BOOLEAN framed = FramePacket(link, buffer, packet);
    // Send already told NDIS "pending": the packet is done either way.
    link->SendComplete(link->Owner, packet);
    if (framed) {
      return;
    }
  }
}

}  // namespace

ULONG FrameLinkSend(FrameLink* link, PNDIS_PACKET packet) {
  const UINT length = PacketLength(packet);

  NdisAcquireSpinLock(&link->TxLock);
  if ((link->Flags & LINK_NO_SEND) != 0) {
    // Dropped with success: a closing, suspended or disconnected link takes
    // no frames, and NDIS must not hold the packet for it.
    link->Statistics.BytesSendDropped += length;
    NdisReleaseSpinLock(&link->TxLock);
    return FRAME_SEND_COPIED;
  }
  TxBuffer* buffer = link->TxFree;
  if (buffer == nullptr) {
    AppendWaitingLocked(link, packet);
    NdisReleaseSpinLock(&link->TxLock);
    FrameLinkPump(link);
    return FRAME_SEND_QUEUED;
  }
  link->TxFree = buffer->Next;
  buffer->Next = nullptr;
  NdisReleaseSpinLock(&link->TxLock);

  if (!FramePacket(link, buffer, packet)) {
    RecycleTxBuffer(link, buffer);
  }
  return FRAME_SEND_COPIED;
}

void FrameLinkPump(FrameLink* link) {
  NdisAcquireSpinLock(&link->TxLock);
  if ((link->Flags & LINK_NO_PUMP) == 0 && link->UsbSend != nullptr &&
      !IsListEmpty(&link->ReadyQueue)) {
    PLIST_ENTRY oldest = RemoveTailList(&link->ReadyQueue);
    auto* carrier = CONTAINING_RECORD(oldest, TxCarrier, Links);
    if (link->UsbSend(link->Usb, carrier->Buffer, nullptr) == USB_SEND_BUSY) {
      InsertTailList(&link->ReadyQueue, oldest);  // still the oldest
    } else {
      carrier->Buffer = nullptr;
      InsertHeadList(&link->CarrierFree, oldest);
    }
  }
  NdisReleaseSpinLock(&link->TxLock);
}

// Bulk-out completion routine context (DISPATCH_LEVEL or below), no device
// lock held. After an error the pipe is being recovered: sending resumes at
// LINK_EVENT_RESUME, not here.
void LinkSendDone(FrameLink* link, TxBuffer* buffer, PVOID /*argument*/, BOOLEAN failed) {
  NdisAcquireSpinLock(&link->TxLock);
  if (failed) {
    ++link->Statistics.SendErrors;
  } else {
    ++link->Statistics.FramesSent;
  }
  NdisReleaseSpinLock(&link->TxLock);

  RecycleTxBuffer(link, buffer);
  if (!failed) {
    FrameLinkPump(link);
  }
}
