// The bulk-out pipe: one transfer at a time, each carrying one framed
// Ethernet frame (a whole number of 64-byte cells) from the frame layer.

#include "driver/usb_device_context.h"

namespace {

// The end of a bulk-out transfer, with its status: a halt asks for recovery,
// the pipe is free again before the frame layer hears of it (its pump
// starts the next frame from LinkSendDone and takes our lock), and the
// count goes back last.
void FinishSend(UsbDevice* device, UsbBulkOutTransfer* transfer, NTSTATUS irp_status,
                USBD_STATUS urb_status, BOOLEAN inside_call) {
  const BOOLEAN failed = !NT_SUCCESS(irp_status) || USBD_ERROR(urb_status);
  // A refused transfer also goes through recovery, whose resume lets the
  // frame layer send again.
  if (UsbIsHalt(urb_status) || (failed && inside_call)) {
    UsbRequestState(device, DEVICE_RECOVERING);
  }
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  TxBuffer* buffer = transfer->Buffer;
  PVOID argument = transfer->Argument;
  transfer->Buffer = nullptr;
  transfer->Argument = nullptr;
  device->BulkOutBusy = 0;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  device->SendDone(device->Link, buffer, argument, failed);
  UsbTransferRoutineDone(&device->BulkOutOutstanding);
}

// DISPATCH_LEVEL or below, no lock held by this CPU. A completion that comes
// while UsbSend is still inside IoCallDriver (refused, or ended at once)
// may be running under the frame layer's TxLock on this CPU: it is finished
// from a DPC instead, with the status it had.
NTSTATUS BulkOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbBulkOutTransfer*>(context);
  if (InterlockedCompareExchange(&transfer->Submitting, 0, 1) == 1) {
    KeInsertQueueDpc(&transfer->DeferredDpc, nullptr, nullptr);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  FinishSend(transfer->Device, transfer, irp->IoStatus.Status, transfer->Urb->UrbHeader.Status,
             FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL: the completion that came inside UsbSend's call.
void BulkOutDeferred(PKDPC, PVOID context, PVOID, PVOID) {
  auto* transfer = static_cast<UsbBulkOutTransfer*>(context);
  FinishSend(transfer->Device, transfer, transfer->Irp->IoStatus.Status,
             transfer->Urb->UrbHeader.Status, TRUE);
}

}  // namespace

// PASSIVE_LEVEL (UsbStart).
NTSTATUS UsbBulkOutSetup(UsbDevice* device) {
  const NTSTATUS status = UsbResetPipe(device, device->BulkOutPipe.Handle);
  if (!NT_SUCCESS(status)) return status;
  auto* transfer = static_cast<UsbBulkOutTransfer*>(UsbAllocate(sizeof(UsbBulkOutTransfer)));
  if (transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  transfer->Device = device;
  KeInitializeDpc(&transfer->DeferredDpc, BulkOutDeferred, transfer);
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
  device->BulkOutStopping = FALSE;
  device->BulkOutOutstanding = 0;
  device->BulkOut = transfer;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL (UsbStopPipes): no new send, abort, wait until the last
// completion (and its LinkSendDone) is over, free the transfer.
void UsbBulkOutStop(UsbDevice* device) {
  device->Stopping = TRUE;
  KIRQL irql;
  KeAcquireSpinLock(&device->BulkOutLock, &irql);
  device->BulkOutStopping = TRUE;
  KeReleaseSpinLock(&device->BulkOutLock, irql);
  UsbDrainPipe(device, device->BulkOutPipe.Handle, &device->BulkOutOutstanding);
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
  if (device->BulkOutBusy >= 1 || transfer == nullptr || device->BulkOutStopping) {
    KeReleaseSpinLock(&device->BulkOutLock, irql);
    return USB_SEND_BUSY;
  }
  device->BulkOutBusy = 1;
  transfer->Buffer = buffer;
  transfer->Argument = argument;
  InterlockedIncrement(&device->BulkOutOutstanding);
  KeReleaseSpinLock(&device->BulkOutLock, irql);

  // Host to device, short transfer not allowed; the length is a whole
  // number of cells, so no zero-length packet is ever needed.
  RtlZeroMemory(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbBuildInterruptOrBulkTransferRequest(transfer->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                         device->BulkOutPipe.Handle, buffer->Data, nullptr,
                                         buffer->UsedLength, 0, nullptr);
  // A completion, on this CPU or another, that comes before the call
  // returns is finished by the DPC (BulkOutComplete); a refused transfer
  // thus reaches the frame layer as a send error outside its TxLock.
  InterlockedExchange(&transfer->Submitting, 1);
  (void)UsbSubmitTransfer(device, transfer->Irp, transfer->Urb, BulkOutComplete, transfer);
  InterlockedExchange(&transfer->Submitting, 0);
  return USB_SEND_STARTED;
}
