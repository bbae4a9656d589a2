// Link state: the events the UsbDevice reports, the flush that drops what
// cannot be sent, the 1.5 s tick that drives the device, and the power
// transitions of the set-power request.
#include "driver/frame_link_internal.h"

namespace {

void SetFlags(FrameLink* link, ULONG set, ULONG clear) {
  NdisAcquireSpinLock(&link->TxLock);
  link->Flags = (link->Flags | set) & ~clear;
  NdisReleaseSpinLock(&link->TxLock);
}

}  // namespace

// Runs in the device's worker (PASSIVE_LEVEL), the interrupt completion
// routine or the tick (DISPATCH_LEVEL); no FrameLink lock held.
void LinkStateChanged(FrameLink* link, ULONG kind, ULONG rate1, ULONG rate2) {
  switch (kind) {
    case LINK_EVENT_UP:
      SetFlags(link, 0, LINK_DISCONNECTED);
      link->StatusChanged(link->Owner, 1, rate1, rate2);
      break;
    case LINK_EVENT_DOWN:
      link->StatusChanged(link->Owner, 0, rate1, rate2);
      SetFlags(link, LINK_DISCONNECTED, 0);
      FrameLinkFlush(link);
      break;
    case LINK_EVENT_PAUSE:
      SetFlags(link, LINK_PAUSED, 0);
      break;
    case LINK_EVENT_RESUME:
      SetFlags(link, 0, LINK_PAUSED);
      FrameLinkPump(link);
      break;
    default:
      break;  // unknown kinds are ignored
  }
}

void FrameLinkFlush(FrameLink* link) {
  NdisAcquireSpinLock(&link->TxLock);
  if ((link->Flags & LINK_NO_PUMP) == 0) {
    NdisReleaseSpinLock(&link->TxLock);
    return;
  }
  ULONG dropped_bytes = 0;
  ULONG dropped_cells = 0;
  while (!IsListEmpty(&link->ReadyQueue)) {
    auto* carrier = CONTAINING_RECORD(RemoveHeadList(&link->ReadyQueue), TxCarrier, Links);
    dropped_bytes += carrier->FrameLength;
    dropped_cells += carrier->Buffer->UsedLength / frame_cells::kCellSize;
    PushTxFreeLocked(link, carrier->Buffer);
    carrier->Buffer = nullptr;
    InsertHeadList(&link->CarrierFree, &carrier->Links);
  }
  // The ready queue holds the newest frames framed (framing and queueing
  // happen in one hold of TxLock), so taking their cells back off the
  // sequence leaves the modem an unbroken count: the next frame follows the
  // last one that went, or is going, out.
  link->Cells.TxSequence =
      static_cast<UCHAR>((link->Cells.TxSequence + frame_cells::kTxSequenceModulo -
                          dropped_cells % frame_cells::kTxSequenceModulo) %
                         frame_cells::kTxSequenceModulo);
  PNDIS_PACKET waiting = link->WaitingHead;
  link->WaitingHead = nullptr;
  link->WaitingTail = nullptr;
  for (PNDIS_PACKET p = waiting; p != nullptr; p = NextWaiting(p)) {
    dropped_bytes += p->Private.TotalLength;  // counts made valid by FrameLinkSend
  }
  link->Statistics.BytesSendDropped += dropped_bytes;
  NdisReleaseSpinLock(&link->TxLock);

  while (waiting != nullptr) {
    PNDIS_PACKET next = NextWaiting(waiting);
    SetNextWaiting(waiting, nullptr);
    link->SendComplete(link->Owner, waiting);
    waiting = next;
  }
}

// Miniport timer routine, DISPATCH_LEVEL. The first tick after open is what
// reports the link up (the device does it from UsbTick). A periodic timer
// cannot tell close whether its routine has already begun on another CPU,
// so each tick sets the timer for the next one, and only while the link is
// open: a tick that finds the link closing (on entry or on its way out of
// the device) arms nothing and signals close that it is done.
void FrameLinkTick(PVOID /*system_specific1*/, PVOID function_context, PVOID /*system_specific2*/,
                   PVOID /*system_specific3*/) {
  auto* link = static_cast<FrameLink*>(function_context);
  NdisAcquireSpinLock(&link->TxLock);
  if ((link->Flags & LINK_CLOSING) == 0) {
    NdisReleaseSpinLock(&link->TxLock);
    if (link->Usb != nullptr) {
      UsbTick(link->Usb);
    }
    NdisAcquireSpinLock(&link->TxLock);
  }
  const bool closing = (link->Flags & LINK_CLOSING) != 0;
  if (!closing) {
    NdisMSetTimer(&link->Tick, LINK_TICK_PERIOD_MS);
  }
  NdisReleaseSpinLock(&link->TxLock);
  if (closing) {
    NdisSetEvent(&link->TickEvent);
  }
}

void FrameLinkPowerDown(FrameLink* link) {
  SetFlags(link, LINK_SUSPENDED, 0);
  // Nothing leaves while suspended; packets must not stay pending across
  // the sleep, and frames framed now would carry sequence numbers that the
  // modem forgets when it powers down.
  FrameLinkFlush(link);
}

// Only a D0 that follows a D3 restarts the device (and the modem's cell
// counts with it); a D0 on a link that never went down keeps its numbering.
void FrameLinkPowerUpBegin(FrameLink* link) {
  NdisAcquireSpinLock(&link->TxLock);
  const bool suspended = (link->Flags & LINK_SUSPENDED) != 0;
  if (suspended) {
    link->Cells.TxSequence = 0;
    link->Cells.CellRoom = 0;
  }
  NdisReleaseSpinLock(&link->TxLock);
  // The receive path is stopped while the device is suspended.
  if (suspended) link->RxSequence = 0;
}

void FrameLinkPowerUpComplete(FrameLink* link, BOOLEAN succeeded) {
  if (!succeeded) {
    return;
  }
  SetFlags(link, 0, LINK_SUSPENDED);
  FrameLinkPump(link);
}
