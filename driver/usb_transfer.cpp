// What every transfer shares: submission with its count, the count given
// back last, and the in-order hand-over of the IN pipes.

#include "driver/usb_device_context.h"

// Bug check code of a count that went below zero (the driver's own).
inline constexpr ULONG USB_BUGCHECK_COUNT_BELOW_ZERO = 0xDEAD0001u;

// Any IRQL up to DISPATCH_LEVEL, no device lock held (the routine may run
// inside the call and take locks).
BOOLEAN UsbTransferSubmit(UsbTransfer* transfer) {
  UsbDevice* device = transfer->Device;
  InterlockedIncrement(transfer->Outstanding);
  transfer->Place = TRANSFER_OUTSTANDING;
  const NTSTATUS status =
      UsbSubmitTransfer(device, transfer->Irp, transfer->Urb, transfer->Routine, transfer);
  return NT_SUCCESS(status) ? TRUE : FALSE;
}

void UsbTransferRoutineDone(volatile LONG* outstanding) {
  const LONG left = InterlockedDecrement(outstanding);
  if (left < 0) {
    KeBugCheckEx(USB_BUGCHECK_COUNT_BELOW_ZERO, reinterpret_cast<ULONG_PTR>(outstanding),
                 static_cast<ULONG_PTR>(left), 0, 0);
  }
}

void UsbInOrderReset(UsbInOrder* order, UsbTransfer* transfers, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  order->Transfers = transfers;
  order->Count = count;
  order->Next = 0;
  order->Busy = FALSE;
  RtlZeroMemory(order->Held, sizeof(order->Held));
  InitializeListHead(&order->Idle);
  KeReleaseSpinLock(&order->Lock, irql);
}

namespace {

// Lock held, Busy ours. Hands over every transfer whose turn has come; the
// lock is let go around each hand-over and resubmission, and Busy is given
// up under the same hold of the lock that finds nothing more to do.
void HandOver(UsbDevice* device, UsbInOrder* order, KIRQL irql) {
  while (order->Held[order->Next]) {
    UsbTransfer* next = &order->Transfers[order->Next];
    order->Held[order->Next] = FALSE;
    next->Place = TRANSFER_COMPLETING;
    order->Next = static_cast<UCHAR>((order->Next + 1) % order->Count);
    KeReleaseSpinLock(&order->Lock, irql);
    order->Deliver(device, next);
    order->Resubmit(device, next);
    KeAcquireSpinLock(&order->Lock, &irql);
  }
  order->Busy = FALSE;
  KeReleaseSpinLock(&order->Lock, irql);
}

}  // namespace

// Completion routine, the transfer ended well.
void UsbInOrderCompleted(UsbDevice* device, UsbInOrder* order, UsbTransfer* transfer) {
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  transfer->Place = TRANSFER_HELD;
  order->Held[transfer->Index] = TRUE;
  if (order->Busy) {
    KeReleaseSpinLock(&order->Lock, irql);
    return;
  }
  order->Busy = TRUE;
  HandOver(device, order, irql);
}

// Completion routine, the transfer failed or the pipe is stopping: it and
// every transfer held for its turn lose their place in the order.
void UsbInOrderFailed(UsbDevice* device, UsbInOrder* order, UsbTransfer* transfer) {
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  order->Drop(device, transfer);
  for (ULONG i = 0; i < order->Count; ++i) {
    if (order->Held[i]) {
      order->Held[i] = FALSE;
      order->Drop(device, &order->Transfers[i]);
    }
  }
  KeReleaseSpinLock(&order->Lock, irql);
}

UCHAR UsbInOrderBeginSubmitting(UsbInOrder* order) {
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  order->Busy = TRUE;
  const UCHAR next = order->Next;
  KeReleaseSpinLock(&order->Lock, irql);
  return next;
}

// The hand-over runs at DISPATCH_LEVEL as in a completion routine, whoever
// calls.
void UsbInOrderEndSubmitting(UsbDevice* device, UsbInOrder* order) {
  KIRQL irql;
  KeAcquireSpinLock(&order->Lock, &irql);
  HandOver(device, order, irql);
}
