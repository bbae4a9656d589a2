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

void ParkInterruptRead(UsbDevice* device, UsbInterruptRead* read) {
  KIRQL irql;
  KeAcquireSpinLock(&device->IntIdleLock, &irql);
  read->Place = TRANSFER_IDLE;
  InsertTailList(&device->IntIdle, &read->IdleLinks);
  KeReleaseSpinLock(&device->IntIdleLock, irql);
}

NTSTATUS InterruptComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

BOOLEAN SubmitInterruptRead(UsbDevice* device, UsbInterruptRead* read) {
  UsbBuildInterruptOrBulkTransferRequest(
      read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), device->InterruptPipe.Handle,
      read->Buffer, nullptr, USB_INT_READ_SIZE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
      nullptr);
  read->Place = TRANSFER_OUTSTANDING;
  InterlockedIncrement(&device->IntOutstanding);
  if (UsbSubmitData(device, &read->Submit, read->Irp, read->Urb, InterruptComplete, read)) {
    return TRUE;
  }
  InterlockedDecrement(&device->IntOutstanding);
  read->Place = TRANSFER_COMPLETING;
  return FALSE;
}

// DISPATCH_LEVEL or below, no lock held.
NTSTATUS InterruptComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<UsbInterruptRead*>(context);
  if (UsbCompletedDuringSubmit(&read->Submit)) return STATUS_MORE_PROCESSING_REQUIRED;
  UsbDevice* device = read->Device;
  InterlockedDecrement(&device->IntOutstanding);
  read->Place = TRANSFER_COMPLETING;

  const UsbCompletion kind =
      UsbSortCompletion(device, irp->IoStatus.Status, read->Urb->UrbHeader.Status);
  if (kind == UsbCompletion::Ok) {
    ULONG received = read->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (received > USB_INT_READ_SIZE) received = USB_INT_READ_SIZE;
    UsbHandleNotification(device, read->Buffer, received);
    if (SubmitInterruptRead(device, read)) return STATUS_MORE_PROCESSING_REQUIRED;
  } else if (kind != UsbCompletion::Shutdown) {
    UsbRequestState(device, DEVICE_RECOVERING);
  }
  ParkInterruptRead(device, read);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void FreeInterruptReads(UsbDevice* device) {
  if (device->IntReads == nullptr) return;
  for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
    UsbInterruptRead* read = &device->IntReads[i];
    UsbFreeTransferIrp(read->Irp);
    UsbFree(read->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbFree(read->Buffer, USB_INT_READ_SIZE);
  }
  UsbFree(device->IntReads, USB_INT_READ_COUNT * sizeof(UsbInterruptRead));
  device->IntReads = nullptr;
  InitializeListHead(&device->IntIdle);
}

}  // namespace

// Interrupt completion routine. Only a CONNECTION_SPEED_CHANGE of exactly
// 16 bytes counts; NETWORK_CONNECTION and everything else are ignored.
// Before the first tick ConnectionState is 0, so the rates then go to the
// frame layer as a down event.
void UsbHandleNotification(UsbDevice* device, const UCHAR* data, ULONG length) {
  if (length < NOTIFICATION_HEADER_SIZE) return;
  if (data[1] != CDC_NOTIFY_CONNECTION_SPEED_CHANGE || length != SPEED_CHANGE_SIZE) return;
  device->Rate1 = ReadU32(data + 8);
  device->Rate2 = ReadU32(data + 12);
  device->StateChanged(device->Link, device->ConnectionState, device->Rate1, device->Rate2);
}

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbInterruptStart(UsbDevice* device) {
  NTSTATUS status = UsbResetPipe(device, device->InterruptPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  device->IntOutstanding = 0;
  InitializeListHead(&device->IntIdle);
  device->IntReads =
      static_cast<UsbInterruptRead*>(UsbAllocate(USB_INT_READ_COUNT * sizeof(UsbInterruptRead)));
  if (device->IntReads == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
    UsbInterruptRead* read = &device->IntReads[i];
    read->Device = device;
    read->Index = i;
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
  (void)UsbAbortPipe(device, device->InterruptPipe.Handle);
  while (device->IntOutstanding != 0) UsbWait50ms();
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
    auto* read = CONTAINING_RECORD(entry, UsbInterruptRead, IdleLinks);
    if (!SubmitInterruptRead(device, read)) {
      ParkInterruptRead(device, read);
      return FALSE;
    }
  }
}
