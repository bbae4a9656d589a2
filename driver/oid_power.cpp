// OID_PNP_SET_POWER: D3 and D0 carried out by the device's worker, and
// the adapter's side of each transition, which the worker calls back.
//
// D3: the adapter stops running, the frame layer stops pumping and drops
// what waits — before the device stops its bulk-out pipe — and the worker
// takes the control device's name away, stops the pipes and completes the
// request. D0: the sequence numbers start again from 0 only when the
// device really was suspended and now restarts; the worker starts the
// device, and the adapter runs again before the request completes.
#include "driver/adapter.h"

namespace {

constexpr ULONG kNoPowerPending = ~0u;

// The device is up again: name and hook back, the adapter running, the
// frame layer sending.
void PowerUpDone(AdapterContext* adapter) {
  ControlDeviceRehook(adapter);
  AdapterClearFlags(adapter, ADAPTER_POWERED_DOWN);
  FrameLinkPowerUpComplete(adapter->Link, TRUE);
}

// The worker, PASSIVE_LEVEL, before the pipes stop for D3.
void UnhookForSuspend(PVOID context) {
  ControlDeviceUnhook(static_cast<AdapterContext*>(context));
}

// The worker, PASSIVE_LEVEL: the pending D3 or D0 is over.
void PowerComplete(PVOID context, ULONG device_state, BOOLEAN succeeded) {
  auto* adapter = static_cast<AdapterContext*>(context);
  adapter->PowerPending = kNoPowerPending;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (device_state == USB_POWER_D3) {
    // A D3 the worker could not carry out found the device stopped, which
    // is as powered down as it gets.
    adapter->DeviceSuspended = succeeded;
  } else {
    adapter->DeviceSuspended = FALSE;
    if (succeeded) {
      PowerUpDone(adapter);
    } else {
      // The device could not restart; the adapter stays powered down.
      status = NDIS_STATUS_FAILURE;
    }
  }
  NdisMSetInformationComplete(adapter->MiniportAdapterHandle, status);
}

}  // namespace

void AdapterRegisterPowerCallbacks(AdapterContext* adapter) {
  const UsbPowerCallbacks callbacks = {adapter, UnhookForSuspend, PowerComplete, nullptr};
  UsbSetPowerCallbacks(adapter->Usb, &callbacks);
}

// DISPATCH_LEVEL or below; NDIS sends one set request at a time, so no D0
// overtakes the D3 before it.
NDIS_STATUS AdapterSetPower(AdapterContext* adapter, ULONG device_power_state) {
  if (device_power_state == NdisDeviceStateD3) {
    AdapterSetFlags(adapter, ADAPTER_POWERED_DOWN);
    FrameLinkPowerDown(adapter->Link);
    adapter->PowerPending = USB_POWER_D3;
    switch (UsbSetPower(adapter->Usb, USB_POWER_D3)) {
      case USB_POWER_PENDING:
        return NDIS_STATUS_PENDING;
      case USB_POWER_DONE:  // already suspended
        adapter->PowerPending = kNoPowerPending;
        adapter->DeviceSuspended = TRUE;
        return NDIS_STATUS_SUCCESS;
      default:  // the device has stopped: nothing runs, nothing to wait for
        adapter->PowerPending = kNoPowerPending;
        return NDIS_STATUS_SUCCESS;
    }
  }
  if (device_power_state == NdisDeviceStateD0) {
    if (adapter->DeviceSuspended) FrameLinkPowerUpBegin(adapter->Link);
    adapter->PowerPending = USB_POWER_D0;
    switch (UsbSetPower(adapter->Usb, USB_POWER_D0)) {
      case USB_POWER_PENDING:
        return NDIS_STATUS_PENDING;
      case USB_POWER_DONE:
        // Not suspended: the device never stopped and the worker never took
        // the control device's name away; the adapter just runs again.
        adapter->PowerPending = kNoPowerPending;
        AdapterClearFlags(adapter, ADAPTER_POWERED_DOWN);
        FrameLinkPowerUpComplete(adapter->Link, TRUE);
        return NDIS_STATUS_SUCCESS;
      default:  // stopped for good: the request still gets its answer
        adapter->PowerPending = kNoPowerPending;
        adapter->DeviceSuspended = FALSE;
        return NDIS_STATUS_FAILURE;
    }
  }
  // D1 and D2 are not supported states of this device: nothing to do.
  return NDIS_STATUS_SUCCESS;
}
