// Creating and closing the FrameLink (PASSIVE_LEVEL): the pools are built
// once here and freed once at close; nothing on the data path allocates.
#include "driver/frame_link_internal.h"

namespace {

template <typename T>
T* AllocateZeroed(UINT bytes) {
  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, bytes, FRAME_LINK_TAG) != NDIS_STATUS_SUCCESS) {
    return nullptr;
  }
  NdisZeroMemory(block, bytes);
  return static_cast<T*>(block);
}

void FreeZeroed(PVOID block, UINT bytes) {
  NdisZeroMemory(block, bytes);
  NdisFreeMemory(block, bytes, 0);
}

BOOLEAN BuildTxPool(FrameLink* link) {
  for (USHORT i = 0; i < link->TxBufferCount; ++i) {
    auto* buffer = AllocateZeroed<TxBuffer>(sizeof(TxBuffer));
    if (buffer == nullptr) {
      return FALSE;
    }
    buffer->Next = link->TxFree;
    link->TxFree = buffer;
    auto* carrier = AllocateZeroed<TxCarrier>(sizeof(TxCarrier));
    if (carrier == nullptr) {
      return FALSE;
    }
    InsertHeadList(&link->CarrierFree, &carrier->Links);
  }
  return TRUE;
}

BOOLEAN BuildRxPool(FrameLink* link) {
  for (USHORT i = 0; i < link->RxBufferCount; ++i) {
    auto* buffer = AllocateZeroed<RxBuffer>(sizeof(RxBuffer));
    if (buffer == nullptr) {
      return FALSE;
    }
    buffer->Start = AllocateZeroed<UCHAR>(link->RxBufferSize);
    if (buffer->Start == nullptr) {
      FreeZeroed(buffer, sizeof(RxBuffer));
      return FALSE;
    }
    buffer->Current = buffer->Start;
    buffer->Next = link->RxFree;
    link->RxFree = buffer;
  }
  return TRUE;
}

// Close, and the undo of a create that failed part-way (then the tick was
// never armed and there is nothing to wait for).
void CloseLink(FrameLink* link, bool tick_armed) {
  NdisResetEvent(&link->TickEvent);
  NdisAcquireSpinLock(&link->TxLock);
  link->Flags |= LINK_CLOSING;
  NdisReleaseSpinLock(&link->TxLock);

  if (tick_armed) {
    // Each tick sets the timer for the next one under TxLock while the link
    // is open. A timer still set means the last tick is over; one that is
    // not means a tick has fired and may still be on its way into its
    // routine on another CPU: it sees LINK_CLOSING and signals the event.
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&link->Tick, &cancelled);
    if (!cancelled && KeGetCurrentIrql() == PASSIVE_LEVEL) {
      NdisWaitEvent(&link->TickEvent, LINK_CLOSE_TICK_WAIT_MS);
    }
  }

  FrameLinkFlush(link);

  // Ends every transfer; a bulk-out transfer still in flight comes back
  // through LinkSendDone before this returns.
  if (link->UsbClose != nullptr) {
    link->UsbClose(link->Usb);
  }
  link->Usb = nullptr;
  link->UsbSend = nullptr;
  link->UsbClose = nullptr;

  NdisAcquireSpinLock(&link->TxLock);
  while (!IsListEmpty(&link->CarrierFree)) {
    FreeZeroed(CONTAINING_RECORD(RemoveHeadList(&link->CarrierFree), TxCarrier, Links),
               sizeof(TxCarrier));
  }
  while (link->TxFree != nullptr) {
    TxBuffer* buffer = link->TxFree;
    link->TxFree = buffer->Next;
    FreeZeroed(buffer, sizeof(TxBuffer));
  }
  NdisReleaseSpinLock(&link->TxLock);

  NdisAcquireSpinLock(&link->RxLock);
  while (link->RxFree != nullptr) {
    RxBuffer* buffer = link->RxFree;
    link->RxFree = buffer->Next;
    FreeZeroed(buffer->Start, link->RxBufferSize);
    FreeZeroed(buffer, sizeof(RxBuffer));
  }
  NdisReleaseSpinLock(&link->RxLock);

  NdisFreeSpinLock(&link->TxLock);
  NdisFreeSpinLock(&link->RxLock);
  FreeZeroed(link, sizeof(FrameLink));
}

}  // namespace

FrameLink* FrameLinkCreate(PVOID owner, const FrameLinkAdapterCalls* adapter,
                           USHORT rx_buffer_count, USHORT tx_buffer_count,
                           NDIS_HANDLE miniport_handle, PDEVICE_OBJECT lower_device,
                           UsbDeviceOpenRoutine usb_open, UCHAR* permanent_address,
                           UsbDevice** usb) {
  auto* link = AllocateZeroed<FrameLink>(sizeof(FrameLink));
  if (link == nullptr) {
    return nullptr;
  }
  link->Owner = owner;
  link->StatusChanged = adapter->StatusChanged;
  link->Deliver = adapter->DeliverReceive;
  link->SendComplete = adapter->SendComplete;
  link->MiniportHandle = miniport_handle;
  link->Flags = LINK_OPEN;
  link->RxBufferSize = RX_BUFFER_SIZE;
  link->RxBufferCount = rx_buffer_count;
  link->TxBufferSize = TX_BUFFER_SIZE;
  link->TxBufferCount = tx_buffer_count;
  NdisAllocateSpinLock(&link->RxLock);
  NdisAllocateSpinLock(&link->TxLock);
  InitializeListHead(&link->CarrierFree);
  InitializeListHead(&link->ReadyQueue);
  NdisMInitializeTimer(&link->Tick, miniport_handle, FrameLinkTick, link);
  NdisInitializeEvent(&link->TickEvent);

  if (!BuildTxPool(link) || !BuildRxPool(link)) {
    CloseLink(link, false);
    return nullptr;
  }

  const UsbOpenRecord open = {link,
                              LinkReceive,
                              LinkSendDone,
                              LinkStateChanged,
                              lower_device,
                              LINK_USB_TRANSFER_COUNT,
                              LINK_USB_ISO_GUARD};
  UsbAnswerRecord answer{};
  if (usb_open(&open, &answer) != USB_OPEN_OK) {
    CloseLink(link, false);
    return nullptr;
  }
  link->Usb = answer.Device;
  link->UsbSend = answer.Send;
  link->UsbClose = answer.Close;
  NdisMoveMemory(link->MacAddress, answer.MacAddress, sizeof link->MacAddress);
  // Published only now that nothing can fail any more: until then
  // LinkReceive refuses every transfer (see there).
  link->DeviceRelease = answer.DeviceRelease;

  NdisMSetTimer(&link->Tick, LINK_TICK_PERIOD_MS);

  if (permanent_address != nullptr) {
    NdisMoveMemory(permanent_address, link->MacAddress, sizeof link->MacAddress);
  }
  if (usb != nullptr) {
    *usb = link->Usb;
  }
  return link;
}

void FrameLinkClose(FrameLink* link) {
  CloseLink(link, true);
}
