// The adapter: the miniport context NDIS hands to every handler, and the
// calls between the files of the miniport's upper half (entry and
// registration, lifecycle, send, receive, the frame layer's callbacks,
// information requests, power, control device). Only driver/adapter_*,
// driver/oid_* and driver/control_* include this.
//
// Contexts. Initialize and Halt run at PASSIVE_LEVEL; Send, the request
// handlers, Reset, CheckForHang and TransferData at DISPATCH_LEVEL or below,
// concurrently with one another, with the USB completion routines, the
// receive DPC and the timers (the miniport is deserialized). Receive
// indications come only from the deferred timer, so they never overlap.
//
// Locks, in the order they may be taken (none is held while calling NDIS,
// the frame layer or the USB stack, except where noted):
//   g_driver.ControlLock   the registered control adapter, the adapter list,
//                          each adapter's ControlActive, the dispatch hook,
//                          the control devices' handles
//   DeferredLock           DeferredQueue, DeferredFree, DeferredIdle;
//                          the deferred timer is armed under it
// The two are never held together.
#pragma once

#include "driver/frame_link.h"
#include "driver/parameters.h"
#include "emu/ndis_memory.h"
#include "emu/ndis_miniport.h"
#include "emu/ndis_sync.h"
#include "emu/ndis_timer.h"

// ---- Flags ------------------------------------------------------------------------
inline constexpr LONG ADAPTER_INITIALIZED = 1 << 0;   // Initialize finished the USB set-up
inline constexpr LONG ADAPTER_SYMLINK = 1 << 1;       // \DosDevices\IADUSB exists
inline constexpr LONG ADAPTER_HALTING = 1 << 2;       // Halt has begun
inline constexpr LONG ADAPTER_POWERED_DOWN = 1 << 3;  // D3 taken, no D0 completed since
// The adapter does not run while either is set.
inline constexpr LONG ADAPTER_NOT_RUNNING = ADAPTER_HALTING | ADAPTER_POWERED_DOWN;

// ---- What Initialize has done, so that Halt undoes exactly that -------------------------
inline constexpr ULONG SETUP_DEFERRED = 1u << 0;  // queue, its lock, timer, events
inline constexpr ULONG SETUP_LISTED = 1u << 1;    // on the driver's adapter list
inline constexpr ULONG SETUP_LINK = 1u << 2;      // FrameLink and UsbDevice open
inline constexpr ULONG SETUP_SHUTDOWN_HANDLER = 1u << 3;
inline constexpr ULONG SETUP_CONTROL_DEVICE = 1u << 4;  // this adapter owns \Device\IADUSB

// ---- Sizes and waits ------------------------------------------------------------------------
inline constexpr ULONG ADAPTER_TAG = POOL_TAG_OLTA;
inline constexpr UINT ETHERNET_HEADER_SIZE = 14;
inline constexpr UINT ETHERNET_ADDRESS_LENGTH = 6;
inline constexpr UINT ETHERNET_MAXIMUM_FRAME = 1514;  // header and 1500 bytes of data
inline constexpr UINT ETHERNET_MAXIMUM_DATA = 1500;
inline constexpr ULONG MULTICAST_LIST_SIZE = 32;
// Bounded waits of Halt and suspend for control requests and the deferred timer.
inline constexpr UINT ADAPTER_WAIT_MS = 1000;

struct AdapterContext;

// One deferred call of the receive path. Entries come from a fixed pool in
// the context, one per receive buffer the frame layer can hand out, so
// deferring a frame never allocates and never runs out.
using DeferredRoutine = void (*)(AdapterContext* adapter, PVOID argument);
struct DeferredCall {
  LIST_ENTRY Links;
  DeferredRoutine Routine;
  PVOID Argument;
};

struct AdapterContext {
  LONG volatile Flags;  // ADAPTER_*; changed with interlocked operations
  NDIS_HANDLE MiniportAdapterHandle;
  NDIS_HANDLE WrapperConfigurationContext;  // reused to read NetworkAddress
  FrameLink* Link;                          // owned; NULL before Initialize step 8 and after Halt

  // Addresses.
  UCHAR PermanentAddress[ETHERNET_ADDRESS_LENGTH];  // the device's own
  UCHAR CurrentAddress[ETHERNET_ADDRESS_LENGTH];    // permanent, or NetworkAddress
  LONG volatile MediaState;                         // 1 connected, else disconnected

  // Receive deferral: received frames wait here for the deferred timer,
  // which indicates them one at a time.
  LIST_ENTRY DeferredQueue;  // newest at the head, oldest at the tail
  NDIS_SPIN_LOCK DeferredLock;
  NDIS_MINIPORT_TIMER DeferredTimer;
  BOOLEAN DeferredIdle;          // the timer is neither armed nor running
  BOOLEAN DeferredStarted;       // Initialize is at its end: the timer may run
  NDIS_EVENT DeferredIdleEvent;  // set while DeferredIdle
  LIST_ENTRY DeferredFree;       // unused entries of DeferredPool
  const UCHAR* IndicatingData;   // the indication in progress: data after the header
  UINT IndicatingSize;           //   and its length (TransferData reads these)

  // Control device (control_device.cpp).
  NDIS_EVENT ControlIdleEvent;  // set while no control request is being served
  LONG ControlActive;           // control requests being served; under ControlLock
  PDEVICE_OBJECT ControlDevice;
  NDIS_HANDLE WrapperHandle;
  NDIS_STRING DeviceName;
  NDIS_STRING LinkName;

  // Link rates of the last report (bit/s); Rate2 is the link speed.
  ULONG Rate1;
  ULONG Rate2;

  // Configuration.
  USHORT TxBufferCount;
  USHORT RxBufferCount;
  ULONG DebugLevel;
  ULONG DebugModule;
  BOOLEAN AddressOverridden;  // CurrentAddress came from NetworkAddress

  UsbDevice* Usb;  // from FrameLinkCreate; power and packet-filter requests go here

  // Receive filter, read by the indication without a lock.
  ULONG PacketFilter;
  USHORT volatile MulticastCount;
  UCHAR MulticastList[MULTICAST_LIST_SIZE][ETHERNET_ADDRESS_LENGTH];

  // Bookkeeping of this driver's own.
  ULONG Setup;                            // SETUP_*
  PDEVICE_OBJECT PhysicalDeviceObject;    // every USB request goes here
  PDEVICE_OBJECT FunctionalDeviceObject;  // NDIS's device object of this adapter
  LIST_ENTRY AdapterLinks;                // g_driver.Adapters, under ControlLock
  ULONG PowerPending;                     // USB_POWER_D3/D0 while the worker has it, else ~0
  BOOLEAN DeviceSuspended;                // a D3 reached the device and no D0 since
  DeferredCall DeferredPool[kMaxBufferCount];
};

// ---- Driver-wide state (adapter_entry.cpp) ----------------------------------------------
inline constexpr ULONG DISPATCH_TABLE_SIZE = IRP_MJ_MAXIMUM_FUNCTION + 1;
// The six entries of the driver object the control device shares with NDIS.
inline constexpr UCHAR kControlHookedMajors[] = {IRP_MJ_CREATE,         IRP_MJ_CLOSE,
                                                 IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN,
                                                 IRP_MJ_CLEANUP,        IRP_MJ_PNP};

struct DriverGlobals {
  NDIS_HANDLE WrapperHandle;
  PDRIVER_OBJECT DriverObject;
  PDRIVER_DISPATCH NdisDispatch[DISPATCH_TABLE_SIZE];  // NDIS's routines, saved at entry
  KSPIN_LOCK ControlLock;
  AdapterContext* ControlAdapter;  // the adapter \Device\IADUSB serves, or NULL
  BOOLEAN ControlHooked;           // the control device serves requests (link and hook in)
  LONG ControlHandles;             // handles programs hold on control devices, deleted ones too
  BOOLEAN ControlSlotsTaken;       // the six entries hold the shared routine
  LIST_ENTRY Adapters;             // every adapter from Initialize step 7 to Halt
  ULONG DebugLevel;
  ULONG DebugModule;
};
extern DriverGlobals g_driver;

// ---- Flags --------------------------------------------------------------------------------
void AdapterSetFlags(AdapterContext* adapter, LONG flags);
void AdapterClearFlags(AdapterContext* adapter, LONG flags);
inline LONG AdapterFlags(const AdapterContext* adapter) {
  return __atomic_load_n(&adapter->Flags, __ATOMIC_SEQ_CST);
}
inline BOOLEAN AdapterRunning(const AdapterContext* adapter) {
  return (AdapterFlags(adapter) & ADAPTER_NOT_RUNNING) == 0;
}

// ---- Handlers NDIS calls ----------------------------------------------------------------------
NDIS_STATUS MiniportInitialize(PNDIS_STATUS open_error_status, PUINT selected_medium_index,
                               PNDIS_MEDIUM medium_array, UINT medium_array_size,
                               NDIS_HANDLE miniport_adapter_handle,
                               NDIS_HANDLE wrapper_configuration_context);
void MiniportHalt(NDIS_HANDLE miniport_adapter_context);
NDIS_STATUS MiniportReset(PBOOLEAN addressing_reset, NDIS_HANDLE miniport_adapter_context);
BOOLEAN MiniportCheckForHang(NDIS_HANDLE miniport_adapter_context);
void MiniportShutdown(PVOID shutdown_context);
NDIS_STATUS MiniportSend(NDIS_HANDLE miniport_adapter_context, PNDIS_PACKET packet, UINT flags);
NDIS_STATUS MiniportTransferData(PNDIS_PACKET packet, PUINT bytes_transferred,
                                 NDIS_HANDLE miniport_adapter_context,
                                 NDIS_HANDLE miniport_receive_context, UINT byte_offset,
                                 UINT bytes_to_transfer);
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE miniport_adapter_context, NDIS_OID oid,
                                     PVOID information_buffer, ULONG information_buffer_length,
                                     PULONG bytes_written, PULONG bytes_needed);
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE miniport_adapter_context, NDIS_OID oid,
                                   PVOID information_buffer, ULONG information_buffer_length,
                                   PULONG bytes_read, PULONG bytes_needed);

// ---- The frame layer's callbacks (adapter_link_calls.cpp) ---------------------------------------
void AdapterStatusChanged(PVOID owner, ULONG state, ULONG rate1, ULONG rate2);
void AdapterDeliverReceive(PVOID owner, RxBuffer* buffer);
void AdapterSendComplete(PVOID owner, PNDIS_PACKET packet);

// ---- Receive (adapter_receive.cpp)
// ---------------------------------------------------------------- Initialize step 4: queue, lock,
// timer and both events.
void AdapterInitializeDeferred(AdapterContext* adapter);
// DISPATCH_LEVEL or below. FALSE when the adapter does not run.
BOOLEAN AdapterQueueDeferred(AdapterContext* adapter, DeferredRoutine routine, PVOID argument);
// The last step of a successful Initialize: frames that came in meanwhile
// have waited, and are indicated from now on.
void AdapterStartDeferred(AdapterContext* adapter);
// Halt: runs what is queued, oldest first, then stops the timer and waits
// for a callback that may still be running.
void AdapterDrainDeferred(AdapterContext* adapter);
// The receive filter on a frame's destination address.
BOOLEAN AdapterFilterAccepts(const AdapterContext* adapter, const UCHAR* destination);
// The deferred call that indicates one received frame and hands its buffer back.
void AdapterIndicateReceive(AdapterContext* adapter, PVOID rx_buffer);

// ---- Send and TransferData (adapter_send.cpp)
// ------------------------------------------------------ Recomputes the packet's private counts as
// NdisQueryPacket keeps them.
void AdapterRecountPacket(PNDIS_PACKET packet, PUINT buffer_count, PNDIS_BUFFER* first_buffer);

// ---- Power (oid_power.cpp)
// -------------------------------------------------------------------------- OID_PNP_SET_POWER with
// the state the buffer holds.
NDIS_STATUS AdapterSetPower(AdapterContext* adapter, ULONG device_power_state);
// The device layer's side of a transition (the worker calls these).
void AdapterRegisterPowerCallbacks(AdapterContext* adapter);

// ---- Control device (control_device.cpp)
// --------------------------------------------------------- Initialize step 11; failure leaves the
// adapter without a control device.
void ControlDeviceCreate(AdapterContext* adapter);
// Halt and suspend: waits for requests being served, removes the symbolic
// link; from then on requests on handles still open are refused.
void ControlDeviceUnhook(AdapterContext* adapter);
// A successful D0: link and dispatch hook again.
void ControlDeviceRehook(AdapterContext* adapter);
// The last step of Halt. NDIS gets its dispatch routines back here, or
// with the close of the last handle a program still holds.
void ControlDeviceDelete(AdapterContext* adapter);

// ---- The adapter list (adapter_entry.cpp)
// -----------------------------------------------------------
void AdapterListInsert(AdapterContext* adapter);
void AdapterListRemove(AdapterContext* adapter);
