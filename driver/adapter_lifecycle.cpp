// The adapter's life: Initialize in its order, recording each step in
// Setup so that Halt — which is also the clean-up of a failed Initialize —
// undoes exactly what was done; Reset, CheckForHang and the shutdown
// handler; the NetworkAddress override.
#include "driver/adapter.h"

namespace {

constexpr FrameLinkAdapterCalls kFrameLinkCalls = {AdapterStatusChanged, AdapterDeliverReceive,
                                                   AdapterSendComplete};

// PASSIVE_LEVEL, Initialize step 9. CurrentAddress is the permanent address
// unless the configuration carries a NetworkAddress.
void ReadNetworkAddress(AdapterContext* adapter) {
  NdisMoveMemory(adapter->CurrentAddress, adapter->PermanentAddress, ETHERNET_ADDRESS_LENGTH);
  adapter->AddressOverridden = FALSE;
  NDIS_STATUS status;
  NDIS_HANDLE configuration;
  NdisOpenConfiguration(&status, &configuration, adapter->WrapperConfigurationContext);
  if (status != NDIS_STATUS_SUCCESS) return;
  PVOID address = nullptr;
  UINT length = 0;
  NdisReadNetworkAddress(&status, &address, &length, configuration);
  if (status == NDIS_STATUS_SUCCESS && address != nullptr && length != 0) {
    NdisMoveMemory(adapter->CurrentAddress, address,
                   length < ETHERNET_ADDRESS_LENGTH ? length : ETHERNET_ADDRESS_LENGTH);
    adapter->AddressOverridden = TRUE;
  }
  NdisCloseConfiguration(configuration);
}

void FreeContext(AdapterContext* adapter) {
  NdisZeroMemory(adapter, sizeof(AdapterContext));
  NdisFreeMemory(adapter, sizeof(AdapterContext), 0);
}

}  // namespace

NDIS_STATUS MiniportInitialize(PNDIS_STATUS open_error_status, PUINT selected_medium_index,
                               PNDIS_MEDIUM medium_array, UINT medium_array_size,
                               NDIS_HANDLE miniport_adapter_handle,
                               NDIS_HANDLE wrapper_configuration_context) {
  // 1. The medium, searched from the last entry towards the first.
  *open_error_status = 0;
  UINT index = medium_array_size;
  while (index > 0 && medium_array[index - 1] != NdisMedium802_3) --index;
  if (index == 0) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *selected_medium_index = index - 1;

  // 2. The context.
  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, sizeof(AdapterContext), ADAPTER_TAG) !=
      NDIS_STATUS_SUCCESS) {
    return NDIS_STATUS_RESOURCES;
  }
  NdisZeroMemory(block, sizeof(AdapterContext));
  auto* adapter = static_cast<AdapterContext*>(block);
  adapter->PowerPending = ~0u;

  // 3. A deserialized miniport; the check-for-hang interval stays NDIS's.
  adapter->MiniportAdapterHandle = miniport_adapter_handle;
  NdisMSetAttributesEx(miniport_adapter_handle, adapter, 0, NDIS_ATTRIBUTE_DESERIALIZE,
                       NdisInterfaceInternal);

  // 4. The receive deferral and both idle events.
  AdapterInitializeDeferred(adapter);

  // 5, 6. Registry parameters.
  AdapterParameters parameters;
  if (!ReadAdapterParameters(&parameters, wrapper_configuration_context)) {
    MiniportHalt(adapter);
    return NDIS_STATUS_FAILURE;
  }
  adapter->TxBufferCount = parameters.TxBufferCount;
  adapter->RxBufferCount = parameters.RxBufferCount;
  adapter->DebugLevel = parameters.DebugLevel;
  adapter->DebugModule = parameters.DebugModule;
  adapter->WrapperConfigurationContext = wrapper_configuration_context;
  g_driver.DebugLevel = parameters.DebugLevel;
  g_driver.DebugModule = parameters.DebugModule;

  // 7. Every USB request of the adapter goes to the physical device object.
  NdisMGetDeviceProperty(miniport_adapter_handle, &adapter->PhysicalDeviceObject,
                         &adapter->FunctionalDeviceObject, nullptr, nullptr, nullptr);
  if (adapter->PhysicalDeviceObject == nullptr) {
    MiniportHalt(adapter);
    return NDIS_STATUS_FAILURE;
  }
  AdapterListInsert(adapter);

  // 8. The frame layer, which opens the UsbDevice.
  adapter->Link =
      FrameLinkCreate(adapter, &kFrameLinkCalls, adapter->RxBufferCount, adapter->TxBufferCount,
                      miniport_adapter_handle, adapter->PhysicalDeviceObject, UsbDeviceOpen,
                      adapter->PermanentAddress, &adapter->Usb);
  if (adapter->Link == nullptr) {
    MiniportHalt(adapter);
    return NDIS_STATUS_FAILURE;
  }
  adapter->Setup |= SETUP_LINK;
  AdapterRegisterPowerCallbacks(adapter);

  // 9.
  ReadNetworkAddress(adapter);

  // 10. From here on Halt tears the USB side down again.
  AdapterSetFlags(adapter, ADAPTER_INITIALIZED);
  NdisMRegisterAdapterShutdownHandler(miniport_adapter_handle, adapter, MiniportShutdown);
  adapter->Setup |= SETUP_SHUTDOWN_HANDLER;

  // 11. Without it the adapter still works.
  ControlDeviceCreate(adapter);

  // Frames that came in during Initialize (the isochronous pipe runs from
  // the USB start on) are indicated only after it has returned.
  AdapterStartDeferred(adapter);
  return NDIS_STATUS_SUCCESS;
}

// PASSIVE_LEVEL. NDIS sends no request, packet or reset once Halt has begun.
void MiniportHalt(NDIS_HANDLE miniport_adapter_context) {
  auto* adapter = static_cast<AdapterContext*>(miniport_adapter_context);
  AdapterSetFlags(adapter, ADAPTER_HALTING);

  if ((AdapterFlags(adapter) & ADAPTER_INITIALIZED) != 0) {
    if ((adapter->Setup & SETUP_SHUTDOWN_HANDLER) != 0) {
      NdisMDeregisterAdapterShutdownHandler(adapter->MiniportAdapterHandle);
      adapter->Setup &= ~SETUP_SHUTDOWN_HANDLER;
    }
    // Control requests read the frame layer's counters and the device:
    // they must be over before either goes.
    ControlDeviceUnhook(adapter);
    // The adapter no longer runs, so what is still queued only hands
    // buffers back; frames that arrive from now on go straight back.
    AdapterDrainDeferred(adapter);
    FrameLinkClose(adapter->Link);
    adapter->Link = nullptr;
    adapter->Usb = nullptr;
    adapter->Setup &= ~SETUP_LINK;
    ControlDeviceDelete(adapter);
  }
  // After a failed Initialize the deferred queue is empty: the frame layer
  // hands no frame on before its create has succeeded (LinkReceive).
  if ((adapter->Setup & SETUP_LISTED) != 0) AdapterListRemove(adapter);
  if ((adapter->Setup & SETUP_DEFERRED) != 0) NdisFreeSpinLock(&adapter->DeferredLock);
  FreeContext(adapter);
}

// Nothing in the adapter needs resetting: the device recovers by itself.
NDIS_STATUS MiniportReset(PBOOLEAN addressing_reset, NDIS_HANDLE /*miniport_adapter_context*/) {
  *addressing_reset = FALSE;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN MiniportCheckForHang(NDIS_HANDLE /*miniport_adapter_context*/) {
  return FALSE;
}

// Registered so that NDIS knows the adapter; the modem needs nothing at
// shutdown.
void MiniportShutdown(PVOID /*shutdown_context*/) {}
