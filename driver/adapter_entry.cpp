// Driver entry and registration with NDIS, the driver-wide state, the
// adapter flags and the driver's list of adapters.
#include "driver/adapter.h"
#include "driver/driver_entry.h"

DriverGlobals g_driver;

// PASSIVE_LEVEL.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  // A fresh start for every load of the driver image.
  NdisZeroMemory(&g_driver, sizeof g_driver);
  KeInitializeSpinLock(&g_driver.ControlLock);
  InitializeListHead(&g_driver.Adapters);

  NdisInitializeWrapper(&g_driver.WrapperHandle, driver_object, registry_path, nullptr);
  if (g_driver.WrapperHandle == nullptr) return STATUS_UNSUCCESSFUL;

  NDIS_MINIPORT_CHARACTERISTICS characteristics;
  NdisZeroMemory(&characteristics, sizeof characteristics);
  characteristics.MajorNdisVersion = 5;
  characteristics.MinorNdisVersion = 0;
  characteristics.CheckForHangHandler = MiniportCheckForHang;
  characteristics.HaltHandler = MiniportHalt;
  characteristics.InitializeHandler = MiniportInitialize;
  characteristics.QueryInformationHandler = MiniportQueryInformation;
  characteristics.ResetHandler = MiniportReset;
  characteristics.SendHandler = MiniportSend;
  characteristics.SetInformationHandler = MiniportSetInformation;
  characteristics.TransferDataHandler = MiniportTransferData;
  if (NdisMRegisterMiniport(g_driver.WrapperHandle, &characteristics, sizeof characteristics) !=
      NDIS_STATUS_SUCCESS) {
    // NDIS keeps the wrapper of a refused driver until it is terminated.
    NdisTerminateWrapper(g_driver.WrapperHandle, nullptr);
    g_driver.WrapperHandle = nullptr;
    return STATUS_UNSUCCESSFUL;
  }

  // NDIS has filled the dispatch table by now; the control device later
  // shares these six entries with it and puts them back.
  g_driver.DriverObject = driver_object;
  for (UCHAR major : kControlHookedMajors) {
    g_driver.NdisDispatch[major] = driver_object->MajorFunction[major];
  }
  return STATUS_SUCCESS;
}

void AdapterSetFlags(AdapterContext* adapter, LONG flags) {
  LONG old = AdapterFlags(adapter);
  for (;;) {
    const LONG seen = InterlockedCompareExchange(&adapter->Flags, old | flags, old);
    if (seen == old) return;
    old = seen;
  }
}

void AdapterClearFlags(AdapterContext* adapter, LONG flags) {
  LONG old = AdapterFlags(adapter);
  for (;;) {
    const LONG seen = InterlockedCompareExchange(&adapter->Flags, old & ~flags, old);
    if (seen == old) return;
    old = seen;
  }
}

// The list lets the shared dispatch routine send a PnP request that
// arrives at one adapter's device object down that adapter's own stack.
void AdapterListInsert(AdapterContext* adapter) {
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  InsertTailList(&g_driver.Adapters, &adapter->AdapterLinks);
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  adapter->Setup |= SETUP_LISTED;
}

void AdapterListRemove(AdapterContext* adapter) {
  KIRQL irql;
  KeAcquireSpinLock(&g_driver.ControlLock, &irql);
  RemoveEntryList(&adapter->AdapterLinks);
  KeReleaseSpinLock(&g_driver.ControlLock, irql);
  adapter->AdapterLinks.Flink = adapter->AdapterLinks.Blink = nullptr;
  adapter->Setup &= ~SETUP_LISTED;
}
