// The interrupt pipe: two 64-byte reads that carry the modem's
// notifications; a connection-speed change gives the line rates.

#include "driver/usb_device_context.h"

namespace {

constexpr ULONG NOTIFICATION_HEADER_SIZE = 8;
constexpr ULONG SPEED_CHANGE_SIZE = 16;

ULONG ReadU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
         (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}

void ParkInterruptRead(UsbDevice* device, UsbTransfer* read) {
  KIRQL irql;
  KeAcquireSpinLock(&device->IntIdleLock, &irql);
  read->Place = TRANSFER_IDLE;
  InsertTailList(&device->IntIdle, &read->IdleLinks);
  KeReleaseSpinLock(&device->IntIdleLock, irql);
}

BOOLEAN SubmitInterruptRead(UsbDevice* device, UsbTransfer* read) {
  UsbBuildInterruptOrBulkTransferRequest(
      read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), device->InterruptPipe.Handle,
      read->Buffer, nullptr, USB_INT_READ_SIZE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
      nullptr);
  return UsbTransferSubmit(read);
}

// DISPATCH_LEVEL or below, no lock held. Gives the count back last.
NTSTATUS InterruptComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<UsbTransfer*>(context);
  UsbDevice* device = read->Device;
  read->Place = TRANSFER_COMPLETING;

  const UsbCompletion kind =
      UsbSortCompletion(device, irp->IoStatus.Status, read->Urb->UrbHeader.Status);
  if (kind == UsbCompletion::Ok) {
    ULONG received = read->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (received > USB_INT_READ_SIZE) received = USB_INT_READ_SIZE;
    UsbHandleNotification(device, read->Buffer, received);
    // Gone again, it is its completion routine's (which parks it if the
    // call fails).
    (void)SubmitInterruptRead(device, read);
  } else {
    if (kind != UsbCompletion::Shutdown) UsbRequestState(device, DEVICE_RECOVERING);
    ParkInterruptRead(device, read);
  }
  UsbTransferRoutineDone(&device->IntOutstanding);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void FreeInterruptReads(UsbDevice* device) {
  if (device->IntReads == nullptr) return;
  for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
    UsbTransfer* read = &device->IntReads[i];
    UsbFreeTransferIrp(read->Irp);
    UsbFree(read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbFree(read->Buffer, USB_INT_READ_SIZE);
  }
  UsbFree(device->IntReads, USB_INT_READ_COUNT * sizeof(UsbTransfer));
  device->IntReads = nullptr;
  InitializeListHead(&device->IntIdle);
}

}  // namespace

// Interrupt completion routine. A CONNECTION_SPEED_CHANGE of exactly 16
// bytes gives the rates; a NETWORK_CONNECTION of exactly 8 bytes, once the
// first tick has brought the link up, takes it down when the modem's line
// drops (wValue 0) and up again when it is back, so the adapter's media
// follows the line. Everything else is ignored.
// Before the first tick ConnectionState is 0, so the rates then go to the
// frame layer as a down event. The first tick may come on another CPU while
// that down event is on its way, and report up before the down arrives: so
// a down report that finds the tick has been since reports up again, and
// the link ends up as the last word says.
void UsbHandleNotification(UsbDevice* device, const UCHAR* data, ULONG length) {
  if (length < NOTIFICATION_HEADER_SIZE) return;
  if (data[1] == CDC_NOTIFY_NETWORK_CONNECTION && length == NOTIFICATION_HEADER_SIZE) {
    // Before the first tick the tick's own report is the first word.
    if (device->ConnectionState != 1) return;
    const bool connected = (data[2] | (data[3] << 8)) != 0;
    device->StateChanged(device->Link, connected ? LINK_EVENT_UP : LINK_EVENT_DOWN, device->Rate1,
                         device->Rate2);
    return;
  }
  if (data[1] != CDC_NOTIFY_CONNECTION_SPEED_CHANGE || length != SPEED_CHANGE_SIZE) return;
  const ULONG rate1 = ReadU32(data + 8);
  const ULONG rate2 = ReadU32(data + 12);
  device->Rate1 = rate1;
  device->Rate2 = rate2;
  const ULONG state = static_cast<ULONG>(device->ConnectionState);
  device->StateChanged(device->Link, state, rate1, rate2);
  if (state == 0 && device->ConnectionState == 1) {
    device->StateChanged(device->Link, LINK_EVENT_UP, rate1, rate2);
  }
}

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbInterruptStart(UsbDevice* device) {
  NTSTATUS status = UsbResetPipe(device, device->InterruptPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  device->IntOutstanding = 0;
  InitializeListHead(&device->IntIdle);
  device->IntReads =
      static_cast<UsbTransfer*>(UsbAllocate(USB_INT_READ_COUNT * sizeof(UsbTransfer)));
  if (device->IntReads == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
    UsbTransfer* read = &device->IntReads[i];
    read->Device = device;
    read->Index = i;
    read->Outstanding = &device->IntOutstanding;
    read->Routine = InterruptComplete;
    read->Place = TRANSFER_COMPLETING;
    read->Urb = static_cast<PURB>(UsbAllocate(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
    read->Irp = UsbAllocateTransferIrp(device);
    read->Buffer = static_cast<UCHAR*>(UsbAllocate(USB_INT_READ_SIZE));
    if (read->Urb == nullptr || read->Irp == nullptr || read->Buffer == nullptr) {
      UsbInterruptStop(device);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
    if (!SubmitInterruptRead(device, &device->IntReads[i])) {
      UsbInterruptStop(device);
      return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL: abort, wait for both reads, free them.
void UsbInterruptStop(UsbDevice* device) {
  if (device->IntReads == nullptr) return;
  device->Stopping = TRUE;
  UsbDrainPipe(device, device->InterruptPipe.Handle, &device->IntOutstanding);
  FreeInterruptReads(device);
}

// Worker, after recovery.
BOOLEAN UsbInterruptResubmitIdle(UsbDevice* device) {
  if (device->IntReads == nullptr) return TRUE;
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&device->IntIdleLock, &irql);
    if (IsListEmpty(&device->IntIdle)) {
      KeReleaseSpinLock(&device->IntIdleLock, irql);
      return TRUE;
    }
    LIST_ENTRY* entry = RemoveHeadList(&device->IntIdle);
    KeReleaseSpinLock(&device->IntIdleLock, irql);
    auto* read = CONTAINING_RECORD(entry, UsbTransfer, IdleLinks);
    read->Place = TRANSFER_COMPLETING;
    // A read the stack refuses is parked again by its completion routine.
    if (!SubmitInterruptRead(device, read)) return FALSE;
  }
}
