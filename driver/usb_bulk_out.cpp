// The bulk-out pipe: one transfer at a time, each carrying one framed
// Ethernet frame (a whole number of 64-byte cells) from the frame layer.

#include "driver/usb_device_context.h"

namespace {

// DISPATCH_LEVEL or below, no lock held.
NTSTATUS BulkOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbBulkOutTransfer*>(context);
  if (UsbCompletedDuringSubmit(&transfer->Submit)) return STATUS_MORE_PROCESSING_REQUIRED;
  UsbDevice* device = transfer->Device;
  const NTSTATUS irp_status = irp->IoStatus.Status;
  const USBD_STATUS urb_status = transfer->Urb->UrbHeader.Status;
  const BOOLEAN failed = !NT_SUCCESS(irp_status) || USBD_ERROR(urb_status);
  if (UsbIsHalt(urb_status)) UsbRequestState(device, DEVICE_RECOVERING);

  TxBuffer* buffer = transfer->Buffer;
  PVOID argument = transfer->Argument;
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  transfer->Buffer = nullptr;
  transfer->Argument = nullptr;
  device->BulkOutBusy -= 1;
  KeReleaseSpinLock(&device->BulkOutLock, irql);

  // The frame layer starts its next frame from here; its pump takes TxLock
  // and then our bulk-out lock, which is why that lock is released first.
  device->SendDone(device->Link, buffer, argument, failed);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL. The stack refused the transfer UsbSend started. The frame
// layer hears of it here rather than inside UsbSend, which runs under its
// TxLock; it counts a send error and waits for the resume that follows the
// recovery requested below.
void BulkOutRefused(PKDPC, PVOID context, PVOID, PVOID) {
  auto* transfer = static_cast<UsbBulkOutTransfer*>(context);
  UsbDevice* device = transfer->Device;
  UsbRequestState(device, DEVICE_RECOVERING);
  TxBuffer* buffer = transfer->Buffer;
  PVOID argument = transfer->Argument;
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  transfer->Buffer = nullptr;
  transfer->Argument = nullptr;
  device->BulkOutBusy -= 1;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  device->SendDone(device->Link, buffer, argument, TRUE);
}

}  // namespace

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbBulkOutSetup(UsbDevice* device) {
  const NTSTATUS status = UsbResetPipe(device, device->BulkOutPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  auto* transfer = static_cast<UsbBulkOutTransfer*>(UsbAllocate(sizeof(UsbBulkOutTransfer)));
  if (transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  transfer->Device = device;
  KeInitializeDpc(&transfer->RefusedDpc, BulkOutRefused, transfer);
  transfer->Urb = static_cast<PURB>(UsbAllocate(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
  transfer->Irp = UsbAllocateTransferIrp(device);
  if (transfer->Urb == nullptr || transfer->Irp == nullptr) {
    UsbFreeTransferIrp(transfer->Irp);
    UsbFree(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbFree(transfer, sizeof(UsbBulkOutTransfer));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  device->BulkOutBusy = 0;
  device->BulkOut = transfer;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL (UsbStopPipes): abort, wait for the transfer, free it.
void UsbBulkOutStop(UsbDevice* device) {
  device->Stopping = TRUE;
  (void)UsbAbortPipe(device, device->BulkOutPipe.Handle);
  while (device->BulkOutBusy != 0) UsbWait50ms();
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  UsbBulkOutTransfer* transfer = device->BulkOut;
  device->BulkOut = nullptr;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  if (transfer == nullptr) return;
  UsbFreeTransferIrp(transfer->Irp);
  UsbFree(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbFree(transfer, sizeof(UsbBulkOutTransfer));
}

// DISPATCH_LEVEL or below; the frame layer holds its TxLock.
ULONG UsbSend(UsbDevice* device, TxBuffer* buffer, PVOID argument) {
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  UsbBulkOutTransfer* transfer = device->BulkOut;
  if (device->BulkOutBusy >= 1 || transfer == nullptr) {
    KeReleaseSpinLock(&device->BulkOutLock, irql);
    return USB_SEND_BUSY;
  }
  device->BulkOutBusy = 1;
  transfer->Buffer = buffer;
  transfer->Argument = argument;
  KeReleaseSpinLock(&device->BulkOutLock, irql);

  // Host to device, short transfer not allowed; the length is a whole
  // number of cells, so no zero-length packet is ever needed.
  RtlZeroMemory(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbBuildInterruptOrBulkTransferRequest(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                         device->BulkOutPipe.Handle, buffer->Data, nullptr,
                                         buffer->UsedLength, 0, nullptr);
  if (!UsbSubmitData(device, &transfer->Submit, transfer->Irp, transfer->Urb, BulkOutComplete,
                     transfer)) {
    KeInsertQueueDpc(&transfer->RefusedDpc, nullptr, nullptr);
  }
  return USB_SEND_STARTED;
}
