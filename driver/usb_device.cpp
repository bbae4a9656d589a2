// UsbDevice open and close, the device state machine, the worker's request
// queue, the tick and the power entry points.

#include "driver/usb_device_context.h"

#include <cstring>

namespace {

// The device the control device reports on. One adapter at a time.
UsbDevice* g_current_device = nullptr;

void FreeRequestNodes(UsbDevice* device) {
  for (ULONG i = 0; i < USB_REQUEST_COUNT; ++i) {
    if (device->RequestNodes[i] != nullptr) {
      UsbFree(device->RequestNodes[i], sizeof(UsbRequest));
      device->RequestNodes[i] = nullptr;
    }
  }
  InitializeListHead(&device->RequestPending);
  InitializeListHead(&device->RequestFree);
}

void FreeDevice(UsbDevice* device) {
  FreeRequestNodes(device);
  if (device->FrameNode != nullptr) {
    UsbFree(device->FrameNode, sizeof(IsoFrame));
    device->FrameNode = nullptr;
    device->FrameFree = nullptr;
  }
  if (device->ControlUrb != nullptr) {
    UsbFree(device->ControlUrb, sizeof(URB));
    device->ControlUrb = nullptr;
  }
  if (g_current_device == device) g_current_device = nullptr;
  UsbFree(device, sizeof(UsbDevice));
}

// The new state for a request, given the current one.
ULONG NextState(ULONG current, ULONG requested) {
  if (requested == DEVICE_STOPPED) return DEVICE_STOPPED;
  switch (current) {
    case DEVICE_STOP_REQUESTED:
    case DEVICE_STOPPED:
      return current;
    case DEVICE_SUSPEND_REQUESTED:
      if (requested == DEVICE_STOP_REQUESTED) return DEVICE_STOPPED;
      if (requested == DEVICE_SUSPENDED) return DEVICE_SUSPENDED;
      return current;
    case DEVICE_SUSPENDED:
      if (requested == DEVICE_STOP_REQUESTED) return DEVICE_STOPPED;
      if (requested == DEVICE_RUNNING) return DEVICE_RUNNING;
      return current;
    default:  // DEVICE_RUNNING, DEVICE_RECOVERING
      return requested;
  }
}

}  // namespace

// Any IRQL up to DISPATCH_LEVEL; takes StateLock, then (released) RequestLock.
void UsbRequestState(UsbDevice* device, ULONG requested) {
  KIRQL irql;
  KeAcquireSpinLock(&device->StateLock, &irql);
  device->State = NextState(device->State, requested);
  KeReleaseSpinLock(&device->StateLock, irql);
  // Changed or not, the worker looks at the state again.
  UsbPostRequest(device, REQUEST_POLL, nullptr, 0);
}

ULONG UsbGetState(UsbDevice* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->StateLock, &irql);
  const ULONG state = device->State;
  KeReleaseSpinLock(&device->StateLock, irql);
  return state;
}

BOOLEAN UsbIsUsable(UsbDevice* device) {
  const ULONG state = UsbGetState(device);
  return state == DEVICE_RUNNING || state == DEVICE_STOP_REQUESTED ||
         state == DEVICE_SUSPEND_REQUESTED;
}

// Any IRQL up to DISPATCH_LEVEL, no device lock held.
void UsbPostRequest(UsbDevice* device, ULONG type, const UCHAR* data, USHORT length) {
  if (length > USB_REQUEST_DATA_SIZE) length = USB_REQUEST_DATA_SIZE;
  KIRQL irql;
  KeAcquireSpinLock(&device->RequestLock, &irql);
  if (IsListEmpty(&device->RequestFree)) {
    // Twenty requests are already waiting: this one is dropped.
    KeReleaseSpinLock(&device->RequestLock, irql);
    return;
  }
  LIST_ENTRY* entry = RemoveTailList(&device->RequestFree);
  UsbRequest* request = CONTAINING_RECORD(entry, UsbRequest, Links);
  request->Type = type;
  request->DataLength = length;
  std::memset(request->Data, 0, sizeof(request->Data));
  if (length > 0) std::memcpy(request->Data, data, length);
  InsertHeadList(&device->RequestPending, &request->Links);
  if (device->WorkerIdle) {
    device->WorkerIdle = FALSE;
    KeReleaseSpinLock(&device->RequestLock, irql);
    ExQueueWorkItem(&device->WorkItem, CriticalWorkQueue);
    return;
  }
  KeReleaseSpinLock(&device->RequestLock, irql);
}

ULONG UsbDeviceOpen(const UsbOpenRecord* open, UsbAnswerRecord* answer) {
  if (open->TransferCount == 0 || open->TransferCount > USB_MAX_READ_COUNT) return USB_OPEN_FAILED;

  auto* device = static_cast<UsbDevice*>(UsbAllocate(sizeof(UsbDevice)));
  if (device == nullptr) return USB_OPEN_NO_MEMORY;
  g_current_device = device;

  KeInitializeSpinLock(&device->StateLock);
  KeInitializeSpinLock(&device->RequestLock);
  KeInitializeSpinLock(&device->BulkOutLock);
  KeInitializeSpinLock(&device->BulkInOrder.Lock);
  KeInitializeSpinLock(&device->IsoOrder.Lock);
  KeInitializeSpinLock(&device->DpcLock);
  KeInitializeSpinLock(&device->IntIdleLock);
  KeInitializeSpinLock(&device->FrameLock);
  InitializeListHead(&device->RequestPending);
  InitializeListHead(&device->RequestFree);
  InitializeListHead(&device->BulkInOrder.Idle);
  InitializeListHead(&device->IsoOrder.Idle);
  InitializeListHead(&device->IntIdle);
  device->Link = open->Link;
  device->Receive = open->Receive;
  device->SendDone = open->SendDone;
  device->StateChanged = open->StateChanged;
  device->LowerDevice = open->LowerDevice;
  device->TransferCount = open->TransferCount;
  device->ReadCount = open->TransferCount;
  device->IsoGuard = open->IsoGuard;
  device->Producer = 0;
  device->Consumer = RX_RING_SIZE - 1;
  device->WorkerStopped = FALSE;
  device->ConnectionState = 0;
  device->WorkerIdle = TRUE;
  device->PowerPending = USB_POWER_NONE;
  device->PacketFilter = -1;
  ExInitializeWorkItem(&device->WorkItem, UsbWorker, device);

  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < USB_REQUEST_COUNT; ++i) {
    auto* request = static_cast<UsbRequest*>(UsbAllocate(sizeof(UsbRequest)));
    if (request == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    device->RequestNodes[i] = request;
    InsertHeadList(&device->RequestFree, &request->Links);
  }
  if (NT_SUCCESS(status)) {
    device->ControlUrb = static_cast<PURB>(UsbAllocate(sizeof(URB)));
    device->FrameNode = static_cast<IsoFrame*>(UsbAllocate(sizeof(IsoFrame)));
    if (device->ControlUrb == nullptr || device->FrameNode == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      device->FrameFree = device->FrameNode;
    }
  }
  if (NT_SUCCESS(status)) status = UsbStart(device);

  if (!NT_SUCCESS(status)) {
    UsbRequestState(device, DEVICE_STOPPED);
    UsbDeviceClose(device);
    return USB_OPEN_FAILED;
  }

  answer->Device = device;
  answer->Send = UsbSend;
  answer->Close = UsbDeviceClose;
  std::memcpy(answer->MacAddress, device->MacAddress, sizeof(answer->MacAddress));
  answer->DeviceRelease = device->DeviceRelease;
  return USB_OPEN_OK;
}

// PASSIVE_LEVEL, no lock held.
void UsbDeviceClose(UsbDevice* device) {
  UsbRequestState(device, DEVICE_STOP_REQUESTED);
  while (!device->WorkerStopped) {
    // An idle worker with nothing queued will never run again: the post
    // above found no node (an open that failed before all twenty were
    // made). Close then does the worker's last duty itself, below, and
    // keeps later posts from queueing it.
    KIRQL irql;
    KeAcquireSpinLock(&device->RequestLock, &irql);
    const BOOLEAN abandoned = device->WorkerIdle && IsListEmpty(&device->RequestPending);
    if (abandoned) device->WorkerIdle = FALSE;
    KeReleaseSpinLock(&device->RequestLock, irql);
    if (abandoned) {
      UsbRequestState(device, DEVICE_STOPPED);
      device->WorkerStopped = TRUE;
      break;
    }
    UsbWait50ms();
  }
  // The worker stops the pipes on its way to DEVICE_STOPPED, but not when it
  // was already stopped by a failed start or a failed resume, which may
  // have left some pipes running: stop whatever is left.
  UsbStopPipes(device);
  FreeDevice(device);
}

// The frame layer's timer, DISPATCH_LEVEL or below.
void UsbTick(UsbDevice* device) {
  if (InterlockedCompareExchange(&device->ConnectionState, 1, 0) != 0) {
    UsbPostRequest(device, REQUEST_POLL, nullptr, 0);
    return;
  }
  device->StateChanged(device->Link, LINK_EVENT_UP, device->Rate1, device->Rate2);
  UsbBulkInLinkUp(device);
}

BOOLEAN UsbRequestFilter(UsbDevice* device, ULONG filter) {
  // Kept even while suspended: the resume sends it.
  InterlockedExchange(&device->PacketFilter, static_cast<LONG>(filter & 0xFFFF));
  if (!UsbIsUsable(device)) return FALSE;
  UCHAR data[4];
  data[0] = static_cast<UCHAR>(filter);
  data[1] = static_cast<UCHAR>(filter >> 8);
  data[2] = static_cast<UCHAR>(filter >> 16);
  data[3] = static_cast<UCHAR>(filter >> 24);
  UsbPostRequest(device, REQUEST_SET_PACKET_FILTER, data, sizeof(data));
  return TRUE;
}

void UsbSetPowerCallbacks(UsbDevice* device, const UsbPowerCallbacks* callbacks) {
  device->Power = *callbacks;
}

// DISPATCH_LEVEL or below. NDIS sends one set request at a time, so a D0
// never overtakes the D3 before it.
ULONG UsbSetPower(UsbDevice* device, ULONG device_state) {
  if (device_state == USB_POWER_D3) {
    const ULONG state = UsbGetState(device);
    // A stopped worker would never complete the request.
    if (state == DEVICE_STOPPED) return USB_POWER_FAILED;
    if (state == DEVICE_SUSPENDED) return USB_POWER_DONE;
    device->PowerPending = USB_POWER_D3;
    UsbRequestState(device, DEVICE_SUSPEND_REQUESTED);
    return USB_POWER_PENDING;
  }
  if (device_state != USB_POWER_D0) return USB_POWER_DONE;
  const ULONG state = UsbGetState(device);
  if (state == DEVICE_STOPPED) return USB_POWER_FAILED;
  if (state != DEVICE_SUSPENDED) return USB_POWER_DONE;  // not suspended: nothing to resume
  // After a suspend the worker stopped without marking itself idle, so
  // no post queues it: D0 does.
  device->PowerPending = USB_POWER_D0;
  ExQueueWorkItem(&device->WorkItem, CriticalWorkQueue);
  return USB_POWER_PENDING;
}

UsbDevice* UsbCurrentDevice() {
  return g_current_device;
}
ULONG UsbConnectionState(const UsbDevice* device) {
  return static_cast<ULONG>(device->ConnectionState);
}
ULONG UsbRate1(const UsbDevice* device) {
  return device->Rate1;
}
ULONG UsbRate2(const UsbDevice* device) {
  return device->Rate2;
}
PDEVICE_OBJECT UsbLowerDevice(const UsbDevice* device) {
  return device->LowerDevice;
}
