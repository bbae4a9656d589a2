// The bulk-in pipe: ReadCount reads of 2048 bytes kept outstanding, their
// completions put back into submission order, the data passed through a
// 512-slot ring by swapping buffers (never copying), and one DPC that hands
// the ring's slots to the frame layer.
//
// NextIndex, the held entries and Producer are touched only by the bulk-in
// completion routine (the stack completes the reads of one pipe one at a
// time); Consumer only by the receive DPC.

#include "driver/usb_device_context.h"

namespace {

void FreeSlot(RxSlot* slot) {
  if (slot == nullptr) return;
  UsbFree(slot->Buffer, RX_SLOT_SIZE);
  UsbFree(slot, sizeof(RxSlot));
}

RxSlot* AllocateSlot() {
  auto* slot = static_cast<RxSlot*>(UsbAllocate(sizeof(RxSlot)));
  if (slot == nullptr) return nullptr;
  slot->Buffer = static_cast<UCHAR*>(UsbAllocate(RX_SLOT_SIZE));
  if (slot->Buffer == nullptr) {
    UsbFree(slot, sizeof(RxSlot));
    return nullptr;
  }
  return slot;
}

// Any IRQL up to DISPATCH_LEVEL; takes ReadIdleLock.
void ParkRead(UsbDevice* device, UsbBulkRead* read) {
  KIRQL irql;
  KeAcquireSpinLock(&device->ReadIdleLock, &irql);
  read->Place = TRANSFER_IDLE;
  InsertTailList(&device->ReadIdle, &read->IdleLinks);
  KeReleaseSpinLock(&device->ReadIdleLock, irql);
}

// The held reads lose their turn: their data is dropped with them.
void ParkHeldReads(UsbDevice* device) {
  for (ULONG i = 0; i < device->ReadCount; ++i) {
    if (device->ReadHeld[i]) {
      device->ReadHeld[i] = FALSE;
      ParkRead(device, &device->Reads[i]);
    }
  }
}

NTSTATUS ReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Builds the read's URB on its current slot and sends it down. TRUE if it is
// on its way (and counted); FALSE if the call failed (nothing counted).
BOOLEAN SubmitRead(UsbDevice* device, UsbBulkRead* read) {
  UsbBuildInterruptOrBulkTransferRequest(
      read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), device->BulkInPipe.Handle,
      read->Slot->Buffer, nullptr, RX_SLOT_SIZE,
      USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  read->Place = TRANSFER_OUTSTANDING;
  InterlockedIncrement(&device->ReadOutstanding);
  if (UsbSubmitData(device, &read->Submit, read->Irp, read->Urb, ReadComplete, read)) return TRUE;
  InterlockedDecrement(&device->ReadOutstanding);
  read->Place = TRANSFER_COMPLETING;
  return FALSE;
}

void QueueReceiveDpc(UsbDevice* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->DpcLock, &irql);
  const BOOLEAN queue = !device->DpcQueued;
  device->DpcQueued = TRUE;
  KeReleaseSpinLock(&device->DpcLock, irql);
  if (queue) KeInsertQueueDpc(&device->ReceiveDpc, nullptr, nullptr);
}

// DISPATCH_LEVEL or below, no lock held.
NTSTATUS ReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<UsbBulkRead*>(context);
  if (UsbCompletedDuringSubmit(&read->Submit)) return STATUS_MORE_PROCESSING_REQUIRED;
  UsbDevice* device = read->Device;
  InterlockedDecrement(&device->ReadOutstanding);
  read->Place = TRANSFER_COMPLETING;

  const UsbCompletion kind =
      UsbSortCompletion(device, irp->IoStatus.Status, read->Urb->UrbHeader.Status);
  if (kind != UsbCompletion::Ok) {
    // Every bulk-in error, halted or not, sends the worker into recovery.
    if (kind != UsbCompletion::Shutdown) UsbRequestState(device, DEVICE_RECOVERING);
    ParkRead(device, read);
    ParkHeldReads(device);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  read->Place = TRANSFER_HELD;
  device->ReadHeld[read->Index] = TRUE;
  if (read->Index != device->NextIndex) return STATUS_MORE_PROCESSING_REQUIRED;

  while (device->ReadHeld[device->NextIndex]) {
    UsbBulkRead* next = &device->Reads[device->NextIndex];
    const ULONG received = next->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    // A read with no data keeps its turn but fills no slot; a full ring
    // drops the data.
    if (received > 0 && device->Producer != device->Consumer) {
      next->Slot->Length = received;
      RxSlot* filled = next->Slot;
      next->Slot = device->Ring[device->Producer];
      device->Ring[device->Producer] = filled;
      device->Producer = static_cast<USHORT>((device->Producer + 1) % RX_RING_SIZE);
    }
    device->ReadHeld[device->NextIndex] = FALSE;
    next->Place = TRANSFER_COMPLETING;
    device->NextIndex = static_cast<UCHAR>((device->NextIndex + 1) % device->ReadCount);
    if (!SubmitRead(device, next)) {
      // Parked, this read would be filled after reads whose turn comes
      // later, or never: let the worker reset the pipe and resubmit every
      // read in turn. Reads still held are parked by the worker.
      ParkRead(device, next);
      UsbRequestState(device, DEVICE_RECOVERING);
      break;
    }
  }
  QueueReceiveDpc(device);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL. Hands every filled slot to the frame layer once the link
// has been reported up; until then they wait in the ring.
void ReceiveDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* device = static_cast<UsbDevice*>(context);
  if (device->ConnectionState == 1 && device->Ring != nullptr) {
    for (;;) {
      const USHORT next = static_cast<USHORT>((device->Consumer + 1) % RX_RING_SIZE);
      if (next == device->Producer) break;
      RxSlot* slot = device->Ring[next];
      device->Receive(device->Link, slot->Buffer, slot->Length);
      device->Consumer = next;
    }
  }
  KIRQL irql;
  KeAcquireSpinLock(&device->DpcLock, &irql);
  device->DpcQueued = FALSE;
  KeReleaseSpinLock(&device->DpcLock, irql);
}

void FreeReads(UsbDevice* device) {
  if (device->Reads != nullptr) {
    for (ULONG i = 0; i < device->ReadCount; ++i) {
      UsbBulkRead* read = &device->Reads[i];
      UsbFreeTransferIrp(read->Irp);
      UsbFree(read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
      FreeSlot(read->Slot);
    }
    UsbFree(device->Reads, device->ReadCount * sizeof(UsbBulkRead));
    device->Reads = nullptr;
  }
  if (device->Ring != nullptr) {
    for (ULONG i = 0; i < RX_RING_SIZE; ++i) FreeSlot(device->Ring[i]);
    UsbFree(device->Ring, RX_RING_SIZE * sizeof(RxSlot*));
    device->Ring = nullptr;
  }
  InitializeListHead(&device->ReadIdle);
  RtlZeroMemory(device->ReadHeld, sizeof(device->ReadHeld));
}

}  // namespace

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbBulkInStart(UsbDevice* device) {
  NTSTATUS status = UsbResetPipe(device, device->BulkInPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  device->NextIndex = 0;
  device->Producer = 0;
  device->Consumer = RX_RING_SIZE - 1;
  device->DpcQueued = FALSE;
  device->ReadOutstanding = 0;
  InitializeListHead(&device->ReadIdle);
  RtlZeroMemory(device->ReadHeld, sizeof(device->ReadHeld));
  KeInitializeDpc(&device->ReceiveDpc, ReceiveDpc, device);

  device->Ring = static_cast<RxSlot**>(UsbAllocate(RX_RING_SIZE * sizeof(RxSlot*)));
  device->Reads = static_cast<UsbBulkRead*>(UsbAllocate(device->ReadCount * sizeof(UsbBulkRead)));
  if (device->Ring == nullptr || device->Reads == nullptr) {
    UsbBulkInStop(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < RX_RING_SIZE; ++i) {
    device->Ring[i] = AllocateSlot();
    if (device->Ring[i] == nullptr) {
      UsbBulkInStop(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  for (ULONG i = 0; i < device->ReadCount; ++i) {
    UsbBulkRead* read = &device->Reads[i];
    read->Device = device;
    read->Index = i;
    read->Urb = static_cast<PURB>(UsbAllocate(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
    read->Irp = UsbAllocateTransferIrp(device);
    read->Slot = AllocateSlot();
    if (read->Urb == nullptr || read->Irp == nullptr || read->Slot == nullptr) {
      UsbBulkInStop(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  for (ULONG i = 0; i < device->ReadCount; ++i) {
    if (!SubmitRead(device, &device->Reads[i])) {
      UsbBulkInStop(device);
      return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL: abort, wait for every read, free reads and ring. Data still
// in the ring is dropped.
void UsbBulkInStop(UsbDevice* device) {
  if (device->Reads == nullptr && device->Ring == nullptr) return;
  device->Stopping = TRUE;
  (void)UsbAbortPipe(device, device->BulkInPipe.Handle);
  while (device->ReadOutstanding != 0) UsbWait50ms();
  KeRemoveQueueDpc(&device->ReceiveDpc);
  device->DpcQueued = FALSE;
  FreeReads(device);
}

// Worker, once nothing is outstanding: reads that completed but whose turn
// had not come are parked (their data is dropped with the rest).
void UsbBulkInParkHeld(UsbDevice* device) {
  if (device->Reads != nullptr) ParkHeldReads(device);
}

// Worker, after recovery. The reads go out again in the order of their
// turns, starting with the one whose completion is next, so that the data
// the device fills them with is delivered in the order it was sent.
BOOLEAN UsbBulkInResubmitIdle(UsbDevice* device) {
  if (device->Reads == nullptr) return TRUE;
  for (ULONG n = 0; n < device->ReadCount; ++n) {
    UsbBulkRead* read = &device->Reads[(device->NextIndex + n) % device->ReadCount];
    KIRQL irql;
    KeAcquireSpinLock(&device->ReadIdleLock, &irql);
    const BOOLEAN idle = read->Place == TRANSFER_IDLE;
    if (idle) RemoveEntryList(&read->IdleLinks);
    KeReleaseSpinLock(&device->ReadIdleLock, irql);
    if (!idle) continue;
    if (!SubmitRead(device, read)) {
      ParkRead(device, read);
      return FALSE;
    }
  }
  return TRUE;
}
