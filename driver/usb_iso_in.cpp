// The isochronous IN pipe, when the modem's data interface offers one
// instead of bulk IN: twenty transfers of up to ten packets each into one
// shared buffer, taken in submission order, their packets assembled into
// Ethernet frames (a short packet ends a frame) and handed to the frame
// layer from the completion routine itself.
//
// The transfers are taken in turn by the in-order hand-over
// (usb_transfer.cpp); the frame under assembly is touched only by whoever
// holds it, and by start and stop, when nothing is outstanding.

#include "driver/usb_device_context.h"

namespace {

ULONG IsoUrbSize(const UsbDevice* device) {
  return GET_ISO_URB_SIZE(device->PacketsPerTransfer);
}

// Any IRQL up to DISPATCH_LEVEL; the transfer is not outstanding.
void UnbuildTransfer(UsbDevice* device, UsbTransfer* transfer) {
  UsbFreeTransferIrp(transfer->Irp);
  UsbFree(transfer->Urb, IsoUrbSize(device));
  transfer->Irp = nullptr;
  transfer->Urb = nullptr;
  transfer->Place = TRANSFER_UNBUILT;
}

// The frame under assembly, if any, goes back to the free list unsent.
void DropOpenFrame(UsbDevice* device) {
  if (device->CurrentFrame == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&device->FrameLock, &irql);
  device->CurrentFrame->Next = device->FrameFree;
  device->FrameFree = device->CurrentFrame;
  KeReleaseSpinLock(&device->FrameLock, irql);
  device->CurrentFrame = nullptr;
  device->FramePosition = 0;
  device->FrameRoom = 0;
}

void BuildUrb(UsbDevice* device, UsbTransfer* transfer) {
  PURB urb = transfer->Urb;
  const ULONG size = IsoUrbSize(device);
  RtlZeroMemory(urb, size);
  _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(size);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = device->IsoPipe.Handle;
  iso.TransferFlags =
      USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  iso.TransferBufferLength = device->PacketsPerTransfer * device->PacketSize;
  iso.TransferBuffer = transfer->Area;
  iso.NumberOfPackets = device->PacketsPerTransfer;
  for (ULONG j = 0; j < device->PacketsPerTransfer; ++j) {
    iso.IsoPacket[j].Offset = j * device->PacketSize;
    iso.IsoPacket[j].Length = device->PacketSize;
  }
}

BOOLEAN SubmitIso(UsbDevice* device, UsbTransfer* transfer) {
  BuildUrb(device, transfer);
  const CCHAR stack_size = static_cast<CCHAR>(device->LowerDevice->StackSize + 1);
  IoInitializeIrp(transfer->Irp, IoSizeOfIrp(stack_size), stack_size);
  return UsbTransferSubmit(transfer);
}

// The hand-over, transfer by transfer in submission order: its packets go
// into the frame under assembly.
void DeliverIso(UsbDevice* device, UsbTransfer* transfer) {
  // A transfer failed since the last hand-over: the frame it cut is gone.
  if (InterlockedExchange(&device->IsoPacketLost, 0) != 0) UsbIsoLosePacket(device);
  const _URB_ISOCH_TRANSFER& iso = transfer->Urb->UrbIsochronousTransfer;
  for (ULONG j = 0; j < device->PacketsPerTransfer; ++j) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[j];
    if (USBD_ERROR(packet.Status) || packet.Length > device->PacketSize) {
      UsbIsoLosePacket(device);
      continue;
    }
    UsbIsoAssemble(device, transfer->Area + j * device->PacketSize, packet.Length,
                   packet.Length != device->PacketSize);
  }
}

// A transfer that fails to go out again leaves a gap in the packet stream;
// its completion routine unbuilds it and asks for the restart.
void ResubmitIso(UsbDevice* device, UsbTransfer* transfer) {
  (void)SubmitIso(device, transfer);
}

// IsoOrder.Lock held. The next start builds it again; its packets are lost,
// and with them the frame under assembly (dropped by the next hand-over).
void DropIso(UsbDevice* device, UsbTransfer* transfer) {
  UnbuildTransfer(device, transfer);
  device->IsoPacketLost = 1;
}

// DISPATCH_LEVEL or below, no lock held. Gives the count back last.
NTSTATUS IsoComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransfer*>(context);
  UsbDevice* device = transfer->Device;
  transfer->Place = TRANSFER_COMPLETING;
  const UsbCompletion kind =
      UsbSortCompletion(device, irp->IoStatus.Status, transfer->Urb->UrbHeader.Status);
  if (kind == UsbCompletion::Ok) {
    UsbInOrderCompleted(device, &device->IsoOrder, transfer);
  } else {
    if (kind != UsbCompletion::Shutdown) UsbRequestState(device, DEVICE_RECOVERING);
    UsbInOrderFailed(device, &device->IsoOrder, transfer);
  }
  UsbTransferRoutineDone(&device->IsoOutstanding);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void UnbuildAll(UsbDevice* device) {
  for (ULONG i = 0; i < USB_ISO_TRANSFER_COUNT; ++i) {
    UsbTransfer* transfer = &device->IsoTransfers[i];
    if (transfer->Urb != nullptr || transfer->Irp != nullptr) UnbuildTransfer(device, transfer);
  }
}

// Start failed half-way: take back what went out and unbuild it all; the
// shared buffer stays for the next start.
void AbandonStart(UsbDevice* device) {
  const BOOLEAN was_stopping = device->Stopping;
  device->Stopping = TRUE;
  UsbDrainPipe(device, device->IsoPipe.Handle, &device->IsoOutstanding);
  device->Stopping = was_stopping;
  UnbuildAll(device);
}

void FreeIso(UsbDevice* device) {
  if (device->IsoTransfers != nullptr) {
    UnbuildAll(device);
    UsbFree(device->IsoTransfers, USB_ISO_TRANSFER_COUNT * sizeof(UsbTransfer));
    device->IsoTransfers = nullptr;
  }
  UsbFree(device->IsoBuffer, device->IsoBufferSize);
  device->IsoBuffer = nullptr;
  device->IsoBufferSize = 0;
  DropOpenFrame(device);
  UsbInOrderReset(&device->IsoOrder, nullptr, 0);
}

}  // namespace

// Called by the hand-over for each packet in order, one hand-over at a
// time. Nothing marks the
// start of a frame on this pipe, only a short packet its end: after any
// loss the rest of the frame is dropped up to that end, so that its tail
// is never taken for a frame of its own.
void UsbIsoAssemble(UsbDevice* device, const UCHAR* data, ULONG length, BOOLEAN end) {
  if (device->FrameSkipping) {
    if (end) device->FrameSkipping = FALSE;
    return;
  }
  if (device->CurrentFrame == nullptr) {
    if (length == 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&device->FrameLock, &irql);
    IsoFrame* frame = device->FrameFree;
    if (frame != nullptr) device->FrameFree = frame->Next;
    KeReleaseSpinLock(&device->FrameLock, irql);
    if (frame == nullptr) {  // no free frame: this frame is dropped
      device->FrameSkipping = !end;
      return;
    }
    device->CurrentFrame = frame;
    device->FramePosition = 0;
    device->FrameRoom = USB_ISO_FRAME_SIZE;
  }
  if (device->FrameRoom < length) {
    // Larger than an Ethernet frame: dropped whole.
    DropOpenFrame(device);
    device->FrameSkipping = !end;
    return;
  }
  RtlCopyMemory(device->CurrentFrame->Data + device->FramePosition, data, length);
  device->FramePosition = static_cast<USHORT>(device->FramePosition + length);
  device->FrameRoom = static_cast<USHORT>(device->FrameRoom - length);
  if (!end) return;
  if (device->FramePosition > 0) {
    device->Receive(device->Link, device->CurrentFrame->Data, device->FramePosition);
  }
  DropOpenFrame(device);
}

// A packet of the stream was lost (an error status, a bad length, a
// restart of the pipe): the frame it belonged to goes.
void UsbIsoLosePacket(UsbDevice* device) {
  DropOpenFrame(device);
  device->FrameSkipping = TRUE;
}

// PASSIVE_LEVEL (UsbStart): sizes and the shared buffer.
NTSTATUS UsbIsoSetup(UsbDevice* device) {
  device->PacketSize = device->IsoPipe.MaximumPacketSize;
  if (device->PacketSize == 0 || device->PacketSize > 1023) return STATUS_UNSUCCESSFUL;
  ULONG packets = device->IsoPipe.MaximumTransferSize / device->PacketSize;
  if (packets > USB_ISO_MAX_PACKETS) packets = USB_ISO_MAX_PACKETS;
  if (packets == 0) return STATUS_UNSUCCESSFUL;
  device->PacketsPerTransfer = packets;
  const ULONG stride = packets * device->PacketSize + 2 * device->IsoGuard;
  device->IsoBufferSize = USB_ISO_TRANSFER_COUNT * stride - device->PacketSize + 1023;
  device->IsoBuffer = static_cast<UCHAR*>(UsbAllocate(device->IsoBufferSize));
  device->IsoTransfers =
      static_cast<UsbTransfer*>(UsbAllocate(USB_ISO_TRANSFER_COUNT * sizeof(UsbTransfer)));
  if (device->IsoBuffer == nullptr || device->IsoTransfers == nullptr) {
    FreeIso(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < USB_ISO_TRANSFER_COUNT; ++i) {
    UsbTransfer* transfer = &device->IsoTransfers[i];
    transfer->Device = device;
    transfer->Index = i;
    transfer->Area = device->IsoBuffer + i * stride + 2 * device->IsoGuard;
    transfer->Place = TRANSFER_UNBUILT;
    transfer->Outstanding = &device->IsoOutstanding;
    transfer->Routine = IsoComplete;
  }
  UsbInOrder* order = &device->IsoOrder;
  order->Deliver = DeliverIso;
  order->Resubmit = ResubmitIso;
  order->Drop = DropIso;
  UsbInOrderReset(order, device->IsoTransfers, USB_ISO_TRANSFER_COUNT);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL (UsbStart, recovery). Nothing of the pipe is outstanding.
// After a recovery the stream resumes somewhere inside a frame.
NTSTATUS UsbIsoStart(UsbDevice* device, BOOLEAN restart) {
  if (device->IsoTransfers == nullptr) return STATUS_UNSUCCESSFUL;
  (void)UsbResetIsoPipe(device);
  // Transfers that completed but never had their turn are still built.
  UnbuildAll(device);
  DropOpenFrame(device);
  device->FrameSkipping = restart;
  device->IsoPacketLost = 0;
  UsbInOrderReset(&device->IsoOrder, device->IsoTransfers, USB_ISO_TRANSFER_COUNT);
  for (ULONG i = 0; i < USB_ISO_TRANSFER_COUNT; ++i) {
    UsbTransfer* transfer = &device->IsoTransfers[i];
    transfer->Urb = static_cast<PURB>(UsbAllocate(IsoUrbSize(device)));
    transfer->Irp = UsbAllocateTransferIrp(device);
    if (transfer->Urb == nullptr || transfer->Irp == nullptr) {
      AbandonStart(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->Place = TRANSFER_COMPLETING;
  }
  // In turn order, with completions held until every transfer is out.
  UsbInOrderBeginSubmitting(&device->IsoOrder);
  BOOLEAN submitted = TRUE;
  for (ULONG i = 0; i < USB_ISO_TRANSFER_COUNT && submitted; ++i) {
    submitted = SubmitIso(device, &device->IsoTransfers[i]);
  }
  UsbInOrderEndSubmitting(device, &device->IsoOrder);
  if (!submitted) {
    AbandonStart(device);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL: abort, wait, free transfers and buffer.
void UsbIsoStop(UsbDevice* device) {
  if (device->IsoTransfers == nullptr && device->IsoBuffer == nullptr) return;
  device->Stopping = TRUE;
  UsbDrainPipe(device, device->IsoPipe.Handle, &device->IsoOutstanding);
  FreeIso(device);
}
