// The device worker: one system work item that serialises the slow work of
// the device (class requests, halt recovery, suspend, resume, shutdown).
// It runs at PASSIVE_LEVEL in a system worker thread, one instance at a
// time: only the post that finds WorkerIdle set queues it, or D0 after a
// suspend has left it stopped.

#include "driver/usb_device_context.h"

namespace {

// What the worker does after one request: go on, stop (setting
// WorkerStopped), or stop having set it already.
enum class WorkerNext { Continue, Stop, Stopped };

void SendPacketFilter(UsbDevice* device, USHORT filter) {
  PURB urb = device->ControlUrb;
  // Host to device, to the interface, no data stage.
  UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE,
                        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), /*transfer_flags=*/0,
                        /*reserved_bits=*/0, CDC_SET_ETHERNET_PACKET_FILTER, filter, /*index=*/0,
                        nullptr, nullptr, 0, nullptr);
  // The NDIS request was completed when it was posted; the outcome has
  // nowhere to go.
  (void)UsbSubmitUrbSync(device, urb);
}

// Aborts every pipe that still has transfers out, until none has.
void AbortUntilQuiet(UsbDevice* device) {
  for (;;) {
    BOOLEAN any = FALSE;
    if (device->IntOutstanding != 0) {
      any = TRUE;
      (void)UsbAbortPipe(device, device->InterruptPipe.Handle);
    }
    if (device->BulkOutOutstanding != 0) {
      any = TRUE;
      (void)UsbAbortPipe(device, device->BulkOutPipe.Handle);
    }
    if (device->ReadOutstanding != 0) {
      any = TRUE;
      (void)UsbAbortPipe(device, device->BulkInPipe.Handle);
    }
    if (device->IsoOutstanding != 0) {
      any = TRUE;
      (void)UsbAbortPipe(device, device->IsoPipe.Handle);
    }
    if (!any) return;
    UsbWait50ms();
  }
}

// One pass of pipe and port resets; FALSE if any of them failed.
BOOLEAN ResetEverything(UsbDevice* device) {
  BOOLEAN ok = TRUE;
  if (!NT_SUCCESS(UsbResetPipe(device, device->InterruptPipe.Handle))) ok = FALSE;
  if (!NT_SUCCESS(UsbResetPipe(device, device->BulkOutPipe.Handle))) ok = FALSE;
  if (device->BulkInPipe.Handle != nullptr &&
      !NT_SUCCESS(UsbResetPipe(device, device->BulkInPipe.Handle))) {
    ok = FALSE;
  }
  if (device->IsoPipe.Handle != nullptr && !NT_SUCCESS(UsbResetIsoPipe(device))) ok = FALSE;
  if (!NT_SUCCESS(UsbResetPort(device))) ok = FALSE;
  return ok;
}

// Recovery goes on only while nothing else (a close, a suspend) has taken
// the device out of DEVICE_RECOVERING.
BOOLEAN StillRecovering(UsbDevice* device) {
  return UsbGetState(device) == DEVICE_RECOVERING;
}

// A transfer ended with an error: pause sending, drain and reset every
// pipe and the port, then start the transfers again.
void Recover(UsbDevice* device) {
  // A recovery that could not restart everything goes round again with
  // sending still paused.
  if (!device->LinkPaused) {
    device->LinkPaused = TRUE;
    device->StateChanged(device->Link, LINK_EVENT_PAUSE, 0, 0);
  }
  AbortUntilQuiet(device);
  UsbBulkInParkHeld(device);
  // A close or a suspend that comes meanwhile ends the retries; the worker
  // then carries that out with the pipes still stopped.
  for (;;) {
    if (!StillRecovering(device)) return;
    if (ResetEverything(device)) break;
    UsbWait50ms();
  }
  if (!StillRecovering(device)) return;

  UsbRequestState(device, DEVICE_RUNNING);
  BOOLEAN restarted = TRUE;
  device->Reconfiguring = TRUE;
  if (device->IsoPipe.Handle != nullptr && !NT_SUCCESS(UsbIsoStart(device, TRUE)))
    restarted = FALSE;
  device->Reconfiguring = FALSE;
  if (device->BulkInPipe.Handle != nullptr && !UsbBulkInResubmitIdle(device)) restarted = FALSE;
  if (!UsbInterruptResubmitIdle(device)) restarted = FALSE;
  if (!restarted) {
    // A transfer left idle would stall delivery in order for good (its
    // turn never comes); go round again rather than resume half-started.
    UsbRequestState(device, DEVICE_RECOVERING);
    return;
  }
  device->LinkPaused = FALSE;
  device->StateChanged(device->Link, LINK_EVENT_RESUME, 0, 0);
}

void CompletePower(UsbDevice* device, ULONG device_state, BOOLEAN succeeded) {
  device->PowerPending = USB_POWER_NONE;
  if (device->Power.PowerComplete != nullptr) {
    device->Power.PowerComplete(device->Power.Context, device_state, succeeded);
  }
}

// The worker stops (for a suspend, a failed resume or for good) and then
// answers the power request it owes. WorkerStopped comes first: as soon as
// the answer is out, a D0 may queue the work item again on another CPU, and
// that new run of the worker must not find itself marked stopped by this
// one. Nothing here touches the device after the answer (a close may free
// it once the worker is stopped and no request is pending).
WorkerNext StopAndCompletePower(UsbDevice* device, ULONG device_state, BOOLEAN succeeded) {
  const UsbPowerCallbacks power = device->Power;
  device->PowerPending = USB_POWER_NONE;
  device->WorkerStopped = TRUE;
  if (power.PowerComplete != nullptr) power.PowerComplete(power.Context, device_state, succeeded);
  return WorkerNext::Stopped;
}

WorkerNext Suspend(UsbDevice* device) {
  if (device->Power.ControlDeviceUnhook != nullptr) {
    device->Power.ControlDeviceUnhook(device->Power.Context);
  }
  UsbRequestState(device, DEVICE_SUSPENDED);
  UsbStopPipes(device);
  return StopAndCompletePower(device, USB_POWER_D3, TRUE);
}

WorkerNext Resume(UsbDevice* device) {
  device->WorkerStopped = FALSE;
  NTSTATUS status = UsbResetPort(device);
  if (NT_SUCCESS(status)) status = UsbStart(device);
  if (!NT_SUCCESS(status)) UsbRequestState(device, DEVICE_STOPPED);
  if (UsbGetState(device) == DEVICE_STOPPED) {
    return StopAndCompletePower(device, USB_POWER_D0, FALSE);
  }
  // The port reset and the new configuration left the modem without a
  // packet filter; it gets the last one asked for (also one asked for while
  // suspended, which found the device unusable) before the adapter runs.
  const LONG filter = device->PacketFilter;
  if (filter >= 0) SendPacketFilter(device, static_cast<USHORT>(filter));
  CompletePower(device, USB_POWER_D0, TRUE);
  if (device->Power.Resumed != nullptr) device->Power.Resumed(device->Power.Context);
  if (device->LinkPaused) {
    // Suspended in the middle of a recovery that had not yet restarted
    // everything: the fresh start above finished it.
    device->LinkPaused = FALSE;
    device->StateChanged(device->Link, LINK_EVENT_RESUME, 0, 0);
  }
  return WorkerNext::Continue;
}

WorkerNext HandleRequest(UsbDevice* device, const UsbRequest* request) {
  if (request->Type == REQUEST_SET_PACKET_FILTER && UsbIsUsable(device)) {
    SendPacketFilter(device, static_cast<USHORT>(request->Data[0] | (request->Data[1] << 8)));
  }
  switch (UsbGetState(device)) {
    case DEVICE_RUNNING:
      return WorkerNext::Continue;
    case DEVICE_STOP_REQUESTED:
      UsbRequestState(device, DEVICE_STOPPED);
      UsbStopPipes(device);
      return WorkerNext::Continue;
    case DEVICE_RECOVERING:
      Recover(device);
      return WorkerNext::Continue;
    case DEVICE_SUSPEND_REQUESTED:
      return Suspend(device);
    case DEVICE_SUSPENDED:
      return Resume(device);
    case DEVICE_STOPPED:
    default:
      // A power request that reaches a stopped device still gets its answer.
      if (device->PowerPending != USB_POWER_NONE)
        return StopAndCompletePower(device, device->PowerPending, FALSE);
      return WorkerNext::Stop;
  }
}

}  // namespace

void UsbWorker(PVOID context) {
  auto* device = static_cast<UsbDevice*>(context);
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&device->RequestLock, &irql);
    if (IsListEmpty(&device->RequestPending)) {
      device->WorkerIdle = TRUE;
      KeReleaseSpinLock(&device->RequestLock, irql);
      return;
    }
    LIST_ENTRY* entry = RemoveTailList(&device->RequestPending);
    KeReleaseSpinLock(&device->RequestLock, irql);

    // The node goes back before the request is handled: a worker that stops
    // while handling it must not touch the device afterwards.
    UsbRequest* node = CONTAINING_RECORD(entry, UsbRequest, Links);
    UsbRequest request;
    request.Type = node->Type;
    request.DataLength = node->DataLength;
    RtlCopyMemory(request.Data, node->Data, sizeof(request.Data));
    KeAcquireSpinLock(&device->RequestLock, &irql);
    InsertHeadList(&device->RequestFree, &node->Links);
    KeReleaseSpinLock(&device->RequestLock, irql);

    const WorkerNext next = HandleRequest(device, &request);
    if (next == WorkerNext::Stopped) return;
    if (next == WorkerNext::Stop) {
      // Stopped for good or for suspend, not idle: later posts only queue
      // nodes. Once WorkerStopped is set UsbDeviceClose may free the
      // device, so it is the last thing the worker touches.
      device->WorkerStopped = TRUE;
      return;
    }
  }
}
