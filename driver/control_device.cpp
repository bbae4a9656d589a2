// The control device \Device\IADUSB: created at the end of Initialize,
// hooked into the driver object's dispatch table beside NDIS, unhooked for
// suspend and Halt, hooked again at a successful D0, deleted at the end of
// Halt; the shared dispatch routine and the one I/O control.
//
// NDIS owns the driver object's table, so the shared routine serves
// requests for the control device and passes everything else on: to NDIS's
// own routine, or — for the four PnP queries NDIS must not see while the
// hook is in — straight down the adapter's own USB stack.
//
// A program may hold the device open across a D3 or a Halt, and a handle
// keeps even a deleted device object: its requests keep coming through the
// table. NDIS's routines would take such a device for one of their own, so
// the shared routine stays in the six entries while a control device
// exists or a handle on one is open. Unhooked, it refuses the control
// device's requests (closing always works) and hands NDIS's devices to
// NDIS whole; NDIS gets its entries back with the device, or with the
// close of the last handle after it.
//
// A control request reads the adapter's frame layer and device, so it runs
// only while the adapter is fully initialised and running, and Halt and
// suspend wait for every request being served (ControlActive, under
// ControlLock) before the name goes and before anything is torn down. The
// request reaches its adapter through the registration, never through a
// driver-wide "current device", so a second adapter's device is never seen.
#include "driver/control_device.h"

#include "driver/adapter.h"

namespace {

// The record the control device's DeviceExtension points at; its
// signature tells it apart from NDIS's device objects.
struct ControlRecord {
  UCHAR Signature[4];
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT DeviceObject;
};
constexpr UCHAR kSignature[4] = {'O', 'L', 'T', 'A'};
constexpr ULONG kControlExtensionSize = 16;

// What a deleted control device's extension points at until its last
// handle is closed: the signature still tells it from NDIS's devices, and
// it serves nothing.
ControlRecord g_retired_record = {{'O', 'L', 'T', 'A'}, nullptr, nullptr};

bool IsControlDevice(PDEVICE_OBJECT device) {
  const auto* extension = static_cast<const UCHAR*>(device->DeviceExtension);
  return extension != nullptr && NdisEqualMemory(extension, kSignature, sizeof kSignature) != 0;
}

// Caller holds ControlLock.
AdapterContext* AdapterOfDeviceLocked(PDEVICE_OBJECT device) {
  for (LIST_ENTRY* entry = g_driver.Adapters.Flink; entry != &g_driver.Adapters;
       entry = entry->Flink) {
    auto* adapter = CONTAINING_RECORD(entry, AdapterContext, AdapterLinks);
    if (adapter->FunctionalDeviceObject == device) return adapter;
  }
  return nullptr;
}

bool IsQueryNdisMustNotSee(UCHAR minor) {
  return minor == IRP_MN_QUERY_DEVICE_RELATIONS || minor == IRP_MN_QUERY_CAPABILITIES ||
         minor == IRP_MN_QUERY_ID || minor == IRP_MN_QUERY_PNP_DEVICE_STATE;
}

// Caller holds ControlLock. The adapter whose control device this is, if
// the device serves requests now: registered, hooked in, not deleted.
AdapterContext* ServingAdapterLocked(PDEVICE_OBJECT device) {
  AdapterContext* adapter = g_driver.ControlAdapter;
  if (adapter == nullptr || !g_driver.ControlHooked || adapter->ControlDevice != device) {
    return nullptr;
  }
  return adapter;
}

// Caller holds ControlLock. NDIS's own routines go back once no control
// device exists and no program holds one.
void GiveNdisItsRoutinesBackLocked() {
  if (!g_driver.ControlSlotsTaken || g_driver.ControlAdapter != nullptr ||
      g_driver.ControlHandles > 0) {
    return;
  }
  for (UCHAR major : kControlHookedMajors) {
    g_driver.DriverObject->MajorFunction[major] = g_driver.NdisDispatch[major];
  }
  g_driver.ControlSlotsTaken = FALSE;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void PutUshort(UCHAR* at, USHORT value) {
  at[0] = static_cast<UCHAR>(value);
  at[1] = static_cast<UCHAR>(value >> 8);
}

// The data of a get item; FALSE when the item is not listed.
BOOLEAN ItemData(AdapterContext* adapter, USHORT item, UCHAR* data, ULONG* length) {
  ULONG value = 0;
  FrameLinkStatistics statistics{};
  switch (item) {
    case CONTROL_ITEM_DRIVER_VERSION:
      NdisMoveMemory(data, kDriverVersionText, sizeof kDriverVersionText);
      *length = sizeof kDriverVersionText;  // with its terminating zero
      return TRUE;
    case CONTROL_ITEM_CONNECTION:
      value = UsbConnectionState(adapter->Usb) == 1 ? 2 : 0;
      break;
    case CONTROL_ITEM_RATE2_KBPS:
      value = UsbRate2(adapter->Usb) / 1000;
      break;
    case CONTROL_ITEM_RATE1_KBPS:
      value = UsbRate1(adapter->Usb) / 1000;
      break;
    case CONTROL_ITEM_FRAMES_SENT:
    case CONTROL_ITEM_FRAMES_RECEIVED:
    case CONTROL_ITEM_RECEIVE_DROPS:
    case CONTROL_ITEM_SEND_ERRORS:
      FrameLinkGetStatistics(adapter->Link, &statistics);
      value = item == CONTROL_ITEM_FRAMES_SENT       ? statistics.FramesSent
              : item == CONTROL_ITEM_FRAMES_RECEIVED ? statistics.FramesReceived
              : item == CONTROL_ITEM_RECEIVE_DROPS   ? statistics.ReceiveDrops
                                                     : statistics.SendErrors;
      break;
    default:
      return FALSE;
  }
  for (int i = 0; i < 4; ++i) data[i] = static_cast<UCHAR>(value >> (8 * i));
  *length = sizeof value;
  return TRUE;
}

// IOCTL_IADUSB_REQUEST. Every answer is checked against the caller's
// output buffer before a byte of it is written.
NTSTATUS AnswerRequest(AdapterContext* adapter, PIRP irp, PIO_STACK_LOCATION location) {
  const ULONG input_length = location->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG output_length = location->Parameters.DeviceIoControl.OutputBufferLength;
  if (input_length < CONTROL_BUFFER_MINIMUM || output_length < CONTROL_BUFFER_MINIMUM) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;

  const UCHAR command = buffer[1];
  if (command != CONTROL_COMMAND_SET && command != CONTROL_COMMAND_GET) {
    return STATUS_SUCCESS;  // not a command: the buffer is left as it came
  }
  UCHAR data[32];
  ULONG data_length = 0;
  USHORT result = CONTROL_RESULT_NOT_LISTED;
  if (command == CONTROL_COMMAND_GET) {
    const USHORT item = static_cast<USHORT>(buffer[4] | (buffer[5] << 8));
    if (ItemData(adapter, item, data, &data_length)) result = CONTROL_RESULT_ANSWERED;
  }
  if (CONTROL_HEADER_SIZE + data_length > output_length) return STATUS_BUFFER_TOO_SMALL;
  PutUshort(buffer + 2, result);
  PutUshort(buffer + 6, static_cast<USHORT>(data_length));
  if (data_length != 0) NdisMoveMemory(buffer + CONTROL_HEADER_SIZE, data, data_length);
  irp->IoStatus.Information = CONTROL_HEADER_SIZE + data_length;
  return STATUS_SUCCESS;
}

// Called with ControlLock held (released here). The registration is what
// keeps the adapter alive while the lock is held; ControlActive keeps it
// alive afterwards, until the request is answered.
NTSTATUS ServeControlRequest(AdapterContext* adapter, PIRP irp, PIO_STACK_LOCATION location,
                             KIRQL irql) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  const LONG flags = AdapterFlags(adapter);
  if ((flags & ADAPTER_INITIALIZED) == 0 || (flags & ADAPTER_NOT_RUNNING) != 0) {
    // Halting or powered down: answered without touching anything.
    KeReleaseSpinLock(&g_driver.ControlLock, irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  if (adapter->ControlActive++ == 0) NdisResetEvent(&adapter->ControlIdleEvent);
  KeReleaseSpinLock(&g_driver.ControlLock, irql);

  NTSTATUS result = STATUS_SUCCESS;
  switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_CLEANUP:
      break;
    case IRP_MJ_DEVICE_CONTROL:
      if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_IADUSB_REQUEST) {
        result = AnswerRequest(adapter, irp, location);
      }
      break;
    default:
      result = STATUS_INVALID_PARAMETER;
      break;
  }
  if (!NT_SUCCESS(result)) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = result;

  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  if (--adapter->ControlActive == 0) NdisSetEvent(&adapter->ControlIdleEvent);
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return result;
}

// Called with ControlLock held (released here). A request on a control
// device nothing serves: a handle opened before a D3 or a Halt. Its
// cleanup and close complete; anything else, a new open included, fails.
NTSTATUS RefuseControlRequest(PIRP irp, UCHAR major, KIRQL irql) {
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  const bool closing = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
  return CompleteWith(irp, closing ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

// The shared dispatch routine, in six entries of the driver object.
NTSTATUS ControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = location->MajorFunction;
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  if (IsControlDevice(device)) {
    // Every close completes, so a handle is counted from the open that
    // succeeded to its close.
    if (major == IRP_MJ_CLOSE) {
      --g_driver.ControlHandles;
      GiveNdisItsRoutinesBackLocked();
    }
    AdapterContext* serving = ServingAdapterLocked(device);
    if (serving == nullptr) return RefuseControlRequest(irp, major, irql);
    if (major == IRP_MJ_CREATE) ++g_driver.ControlHandles;
    return ServeControlRequest(serving, irp, location, irql);
  }

  // One of NDIS's adapter device objects. Unhooked, NDIS serves its
  // adapters alone, every PnP request included.
  PDRIVER_DISPATCH ndis = g_driver.NdisDispatch[major];
  const bool past_ndis = ndis == nullptr || (g_driver.ControlHooked && major == IRP_MJ_PNP &&
                                             IsQueryNdisMustNotSee(location->MinorFunction));
  const AdapterContext* owner = past_ndis ? AdapterOfDeviceLocked(device) : nullptr;
  PDEVICE_OBJECT lower = owner != nullptr ? owner->PhysicalDeviceObject : nullptr;
  KeReleaseSpinLock(&g_driver.ControlLock, irql);

  if (lower != nullptr) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
  }
  if (ndis != nullptr) return ndis(device, irp);
  return CompleteWith(irp, STATUS_UNSUCCESSFUL);
}

// PASSIVE_LEVEL: step 5 of Create, and the re-hook after D0.
void Hook(AdapterContext* adapter) {
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  for (UCHAR major : kControlHookedMajors)
    g_driver.DriverObject->MajorFunction[major] = ControlDispatch;
  g_driver.ControlSlotsTaken = TRUE;
  g_driver.ControlHooked = TRUE;
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  if (NT_SUCCESS(IoCreateSymbolicLink(&adapter->LinkName, &adapter->DeviceName))) {
    AdapterSetFlags(adapter, ADAPTER_SYMLINK);
  }
}

// PASSIVE_LEVEL; the adapter no longer runs, so no new request starts.
void WaitForControlRequests(AdapterContext* adapter) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&g_driver.ControlLock, &irql);
    const LONG active = adapter->ControlActive;
    KeReleaseSpinLock(&g_driver.ControlLock, irql);
    if (active == 0) return;
    NdisWaitEvent(&adapter->ControlIdleEvent, ADAPTER_WAIT_MS);
  }
}

}  // namespace

void ControlDeviceCreate(AdapterContext* adapter) {
  NdisInitUnicodeString(&adapter->LinkName, CONTROL_LINK_NAME);
  NdisInitUnicodeString(&adapter->DeviceName, CONTROL_DEVICE_NAME);
  adapter->WrapperHandle = g_driver.WrapperHandle;

  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, sizeof(ControlRecord), ADAPTER_TAG) !=
      NDIS_STATUS_SUCCESS) {
    return;
  }
  NdisZeroMemory(block, sizeof(ControlRecord));
  auto* record = static_cast<ControlRecord*>(block);
  PDEVICE_OBJECT device = nullptr;
  // A second adapter finds the name taken and goes without.
  if (!NT_SUCCESS(IoCreateDevice(g_driver.DriverObject, kControlExtensionSize, &adapter->DeviceName,
                                 FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE, &device))) {
    NdisFreeMemory(record, sizeof(ControlRecord), 0);
    return;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  device->DeviceExtension = record;
  NdisMoveMemory(record->Signature, kSignature, sizeof kSignature);
  record->DriverObject = g_driver.DriverObject;
  record->DeviceObject = device;
  adapter->ControlDevice = device;

  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  g_driver.ControlAdapter = adapter;
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  adapter->Setup |= SETUP_CONTROL_DEVICE;
  Hook(adapter);
}

void ControlDeviceUnhook(AdapterContext* adapter) {
  if (adapter->ControlDevice == nullptr) return;
  // Requests already inside go on reading the frame layer and the device;
  // they end before the name does, and before Halt closes either.
  WaitForControlRequests(adapter);
  if ((AdapterFlags(adapter) & ADAPTER_SYMLINK) != 0) {
    AdapterClearFlags(adapter, ADAPTER_SYMLINK);
    IoDeleteSymbolicLink(&adapter->LinkName);
  }
  // The entries stay the shared routine's: a handle opened before may
  // still send requests, which are refused from now on.
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  g_driver.ControlHooked = FALSE;
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
}

void ControlDeviceRehook(AdapterContext* adapter) {
  if (adapter->ControlDevice == nullptr) return;
  Hook(adapter);
}

void ControlDeviceDelete(AdapterContext* adapter) {
  if ((adapter->Setup & SETUP_CONTROL_DEVICE) == 0) return;
  PDEVICE_OBJECT device = adapter->ControlDevice;
  auto* record = static_cast<ControlRecord*>(device->DeviceExtension);
  // Unregistered first: from here on no request can pick the adapter up.
  // A handle may keep the device object beyond IoDeleteDevice; its requests
  // then find the retired record, never the one freed below.
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  if (g_driver.ControlAdapter == adapter) {
    g_driver.ControlAdapter = nullptr;
    g_driver.ControlHooked = FALSE;
  }
  device->DeviceExtension = &g_retired_record;
  adapter->ControlDevice = nullptr;
  GiveNdisItsRoutinesBackLocked();
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  IoDeleteDevice(device);
  NdisZeroMemory(record, sizeof(ControlRecord));
  NdisFreeMemory(record, sizeof(ControlRecord), 0);
  adapter->Setup &= ~SETUP_CONTROL_DEVICE;
}
