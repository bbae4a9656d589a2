// The bulk-in pipe: ReadCount reads of 2048 bytes kept outstanding, their
// completions put back into submission order by the in-order hand-over
// (usb_transfer.cpp), the data passed through a 512-slot ring by swapping
// buffers (never copying), and one DPC that hands the ring's slots to the
// frame layer.
//
// Producer is touched only by whoever holds the hand-over; Consumer only by
// the receive DPC.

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

// Builds the read's URB on its current slot and sends it down; from then on
// the read is its completion routine's. FALSE when the call failed.
BOOLEAN SubmitRead(UsbDevice* device, UsbTransfer* read) {
  UsbBuildInterruptOrBulkTransferRequest(
      read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), device->BulkInPipe.Handle,
      read->Slot->Buffer, nullptr, RX_SLOT_SIZE,
      USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  return UsbTransferSubmit(read);
}

void QueueReceiveDpc(UsbDevice* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->DpcLock, &irql);
  const BOOLEAN queue = !device->DpcQueued;
  device->DpcQueued = TRUE;
  KeReleaseSpinLock(&device->DpcLock, irql);
  if (queue) KeInsertQueueDpc(&device->ReceiveDpc, nullptr, nullptr);
}

// The hand-over: a read whose turn has come puts its data into the ring.
// A read with no data keeps its turn but fills no slot; a full ring drops
// the data. Either way the DPC looks at the ring.
void DeliverRead(UsbDevice* device, UsbTransfer* read) {
  const ULONG received = read->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (received > 0 && device->Producer != device->Consumer) {
    read->Slot->Length = received;
    RxSlot* filled = read->Slot;
    read->Slot = device->Ring[device->Producer];
    device->Ring[device->Producer] = filled;
    device->Producer = static_cast<USHORT>((device->Producer + 1) % RX_RING_SIZE);
  }
  QueueReceiveDpc(device);
}

// A read that fails to go out again is parked by its completion routine,
// which also asks for the recovery that resubmits every read in turn.
void ResubmitRead(UsbDevice* device, UsbTransfer* read) {
  (void)SubmitRead(device, read);
}

// DISPATCH_LEVEL or below, no lock held. Gives the read's count back last.
NTSTATUS ReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<UsbTransfer*>(context);
  UsbDevice* device = read->Device;
  read->Place = TRANSFER_COMPLETING;
  const UsbCompletion kind =
      UsbSortCompletion(device, irp->IoStatus.Status, read->Urb->UrbHeader.Status);
  if (kind == UsbCompletion::Ok) {
    UsbInOrderCompleted(device, &device->BulkInOrder, read);
  } else {
    // Every bulk-in error, halted or not, sends the worker into recovery.
    // The held reads lose their turn: their data is dropped with them.
    if (kind != UsbCompletion::Shutdown) UsbRequestState(device, DEVICE_RECOVERING);
    UsbInOrderFailed(device, &device->BulkInOrder, read);
  }
  UsbTransferRoutineDone(&device->ReadOutstanding);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL. Hands every filled slot to the frame layer once the link
// has been reported up; until then they wait in the ring. A slot filled
// while the DPC was finishing is seen by the check that ends it, or queues
// it again.
void ReceiveDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* device = static_cast<UsbDevice*>(context);
  for (;;) {
    if (device->ConnectionState == 1) {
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
    const USHORT next = static_cast<USHORT>((device->Consumer + 1) % RX_RING_SIZE);
    const BOOLEAN more = device->ConnectionState == 1 && next != device->Producer;
    if (!more) device->DpcQueued = FALSE;
    KeReleaseSpinLock(&device->DpcLock, irql);
    if (!more) return;
  }
}

void FreeReads(UsbDevice* device) {
  if (device->Reads != nullptr) {
    for (ULONG i = 0; i < device->ReadCount; ++i) {
      UsbTransfer* read = &device->Reads[i];
      UsbFreeTransferIrp(read->Irp);
      UsbFree(read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
      FreeSlot(read->Slot);
    }
    UsbFree(device->Reads, device->ReadCount * sizeof(UsbTransfer));
    device->Reads = nullptr;
  }
  if (device->Ring != nullptr) {
    for (ULONG i = 0; i < RX_RING_SIZE; ++i) FreeSlot(device->Ring[i]);
    UsbFree(device->Ring, RX_RING_SIZE * sizeof(RxSlot*));
    device->Ring = nullptr;
  }
  UsbInOrderReset(&device->BulkInOrder, nullptr, 0);
}

}  // namespace

// BulkInOrder.Lock held.
void UsbBulkInParkRead(UsbDevice*, UsbTransfer* read) {
  read->Place = TRANSFER_IDLE;
  InsertTailList(&read->Device->BulkInOrder.Idle, &read->IdleLinks);
}

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbBulkInStart(UsbDevice* device) {
  NTSTATUS status = UsbResetPipe(device, device->BulkInPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  device->Producer = 0;
  device->Consumer = RX_RING_SIZE - 1;
  device->DpcQueued = FALSE;
  device->ReadOutstanding = 0;
  KeInitializeDpc(&device->ReceiveDpc, ReceiveDpc, device);
  UsbInOrder* order = &device->BulkInOrder;
  order->Deliver = DeliverRead;
  order->Resubmit = ResubmitRead;
  order->Drop = UsbBulkInParkRead;

  device->Ring = static_cast<RxSlot**>(UsbAllocate(RX_RING_SIZE * sizeof(RxSlot*)));
  device->Reads = static_cast<UsbTransfer*>(UsbAllocate(device->ReadCount * sizeof(UsbTransfer)));
  if (device->Ring == nullptr || device->Reads == nullptr) {
    UsbBulkInStop(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbInOrderReset(order, device->Reads, device->ReadCount);
  for (ULONG i = 0; i < RX_RING_SIZE; ++i) {
    device->Ring[i] = AllocateSlot();
    if (device->Ring[i] == nullptr) {
      UsbBulkInStop(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  for (ULONG i = 0; i < device->ReadCount; ++i) {
    UsbTransfer* read = &device->Reads[i];
    read->Device = device;
    read->Index = i;
    read->Outstanding = &device->ReadOutstanding;
    read->Routine = ReadComplete;
    read->Place = TRANSFER_COMPLETING;
    read->Urb = static_cast<PURB>(UsbAllocate(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
    read->Irp = UsbAllocateTransferIrp(device);
    read->Slot = AllocateSlot();
    if (read->Urb == nullptr || read->Irp == nullptr || read->Slot == nullptr) {
      UsbBulkInStop(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // In turn order, with completions held until every read is out.
  UsbInOrderBeginSubmitting(order);
  BOOLEAN submitted = TRUE;
  for (ULONG i = 0; i < device->ReadCount && submitted; ++i) {
    submitted = SubmitRead(device, &device->Reads[i]);
  }
  UsbInOrderEndSubmitting(device, order);
  if (!submitted) {
    UsbBulkInStop(device);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL: abort, wait until no completion routine is left, make sure
// the receive DPC is not running on another CPU, free reads and ring. Data
// still in the ring is dropped.
void UsbBulkInStop(UsbDevice* device) {
  if (device->Reads == nullptr && device->Ring == nullptr) return;
  device->Stopping = TRUE;
  UsbDrainPipe(device, device->BulkInPipe.Handle, &device->ReadOutstanding);
  if (KeRemoveQueueDpc(&device->ReceiveDpc)) {
    KIRQL irql;
    KeAcquireSpinLock(&device->DpcLock, &irql);
    device->DpcQueued = FALSE;
    KeReleaseSpinLock(&device->DpcLock, irql);
  }
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&device->DpcLock, &irql);
    const BOOLEAN running = device->DpcQueued;
    KeReleaseSpinLock(&device->DpcLock, irql);
    if (!running) break;
    UsbWait50ms();
  }
  FreeReads(device);
}

// The frame layer's tick (DISPATCH_LEVEL or below), once ConnectionState
// is 1. Slots filled while the link was down would otherwise wait for the
// next completion to queue the DPC. A pipe being stopped is left alone:
// its stop sets Stopping before it looks at DpcQueued under the same lock,
// so it either sees this DPC or this call sees Stopping.
void UsbBulkInLinkUp(UsbDevice* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->DpcLock, &irql);
  const BOOLEAN queue = !device->Stopping && device->Reads != nullptr && !device->DpcQueued;
  if (queue) device->DpcQueued = TRUE;
  KeReleaseSpinLock(&device->DpcLock, irql);
  if (queue) KeInsertQueueDpc(&device->ReceiveDpc, nullptr, nullptr);
}

// Worker, once nothing is outstanding: reads that completed but whose turn
// had not come are parked (their data is dropped with the rest).
void UsbBulkInParkHeld(UsbDevice* device) {
  if (device->Reads == nullptr) return;
  UsbInOrder* order = &device->BulkInOrder;
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  for (ULONG i = 0; i < order->Count; ++i) {
    if (order->Held[i]) {
      order->Held[i] = FALSE;
      UsbBulkInParkRead(device, &device->Reads[i]);
    }
  }
  KeReleaseSpinLock(&order->Lock, irql);
}

// Worker, after recovery. The reads go out again in the order of their
// turns, starting with the one whose completion is next, so that the data
// the device fills them with is delivered in the order it was sent; the
// ones that come back meanwhile wait for all of them to be out.
BOOLEAN UsbBulkInResubmitIdle(UsbDevice* device) {
  if (device->Reads == nullptr) return TRUE;
  UsbInOrder* order = &device->BulkInOrder;
  const UCHAR first = UsbInOrderBeginSubmitting(order);
  BOOLEAN all = TRUE;
  for (ULONG n = 0; n < device->ReadCount && all; ++n) {
    UsbTransfer* read = &device->Reads[(first + n) % device->ReadCount];
    KIRQL irql;
    KeAcquireSpinLock(&order->Lock, &irql);
    const BOOLEAN idle = read->Place == TRANSFER_IDLE;
    if (idle) {
      RemoveEntryList(&read->IdleLinks);
      read->Place = TRANSFER_COMPLETING;
    }
    KeReleaseSpinLock(&order->Lock, irql);
    if (idle) all = SubmitRead(device, read);
  }
  UsbInOrderEndSubmitting(device, order);
  return all;
}
