// Receive: the deferred queue with its 0 ms timer and idle event, the
// indicate routine, and the software receive filter.
//
// Frames arrive from the device's receive DPC (or isochronous completion)
// at DISPATCH_LEVEL and are indicated from the deferred timer's callback,
// one at a time, so indications never overlap and TransferData always
// knows which frame it serves. The queue's entries come from a fixed pool
// in the context, one per receive buffer, so no frame allocates.
#include "driver/adapter.h"

namespace {

// Caller holds DeferredLock. The timer runs only once Initialize is at
// its end; until then frames wait in the queue.
void ArmLocked(AdapterContext* adapter) {
  if (adapter->DeferredIdle && !IsListEmpty(&adapter->DeferredQueue) && adapter->DeferredStarted) {
    adapter->DeferredIdle = FALSE;
    NdisResetEvent(&adapter->DeferredIdleEvent);
    NdisSetTimer(&adapter->DeferredTimer, 0);
  }
}

// Caller holds DeferredLock. Takes the oldest entry and gives it back to
// the pool, returning what it was to call.
BOOLEAN TakeOldestLocked(AdapterContext* adapter, DeferredRoutine* routine, PVOID* argument) {
  if (IsListEmpty(&adapter->DeferredQueue)) return FALSE;
  auto* call = CONTAINING_RECORD(RemoveTailList(&adapter->DeferredQueue), DeferredCall, Links);
  *routine = call->Routine;
  *argument = call->Argument;
  call->Routine = nullptr;
  call->Argument = nullptr;
  InsertHeadList(&adapter->DeferredFree, &call->Links);
  return TRUE;
}

// The deferred timer's callback, DISPATCH_LEVEL.
void DeferredTimerCallback(PVOID /*system_specific1*/, PVOID function_context,
                           PVOID /*system_specific2*/, PVOID /*system_specific3*/) {
  auto* adapter = static_cast<AdapterContext*>(function_context);
  NdisAcquireSpinLock(&adapter->DeferredLock);
  DeferredRoutine routine;
  PVOID argument;
  // While the adapter does not run, entries stay queued: they run when it
  // runs again and the timer is next armed, or when Halt drains them.
  while (AdapterRunning(adapter) && TakeOldestLocked(adapter, &routine, &argument)) {
    NdisReleaseSpinLock(&adapter->DeferredLock);
    routine(adapter, argument);
    NdisAcquireSpinLock(&adapter->DeferredLock);
  }
  adapter->DeferredIdle = TRUE;
  NdisSetEvent(&adapter->DeferredIdleEvent);
  NdisReleaseSpinLock(&adapter->DeferredLock);
}

BOOLEAN SameAddress(const UCHAR* a, const UCHAR* b) {
  return NdisEqualMemory(a, b, ETHERNET_ADDRESS_LENGTH) != 0;
}

}  // namespace

void AdapterInitializeDeferred(AdapterContext* adapter) {
  adapter->DeferredIdle = TRUE;
  InitializeListHead(&adapter->DeferredQueue);
  InitializeListHead(&adapter->DeferredFree);
  for (DeferredCall& call : adapter->DeferredPool)
    InsertTailList(&adapter->DeferredFree, &call.Links);
  NdisAllocateSpinLock(&adapter->DeferredLock);
  NdisMInitializeTimer(&adapter->DeferredTimer, adapter->MiniportAdapterHandle,
                       DeferredTimerCallback, adapter);
  // Both start idle: a Halt that comes before any frame waits for nothing.
  NdisInitializeEvent(&adapter->DeferredIdleEvent);
  NdisSetEvent(&adapter->DeferredIdleEvent);
  NdisInitializeEvent(&adapter->ControlIdleEvent);
  NdisSetEvent(&adapter->ControlIdleEvent);
  adapter->Setup |= SETUP_DEFERRED;
}

BOOLEAN AdapterQueueDeferred(AdapterContext* adapter, DeferredRoutine routine, PVOID argument) {
  NdisAcquireSpinLock(&adapter->DeferredLock);
  if (!AdapterRunning(adapter) || IsListEmpty(&adapter->DeferredFree)) {
    NdisReleaseSpinLock(&adapter->DeferredLock);
    return FALSE;
  }
  auto* call = CONTAINING_RECORD(RemoveHeadList(&adapter->DeferredFree), DeferredCall, Links);
  call->Routine = routine;
  call->Argument = argument;
  InsertHeadList(&adapter->DeferredQueue, &call->Links);
  ArmLocked(adapter);
  NdisReleaseSpinLock(&adapter->DeferredLock);
  return TRUE;
}

// PASSIVE_LEVEL. NDIS takes indications only once Initialize has returned,
// and another CPU may run the timer's routine the moment it is set, so
// setting it is Initialize's very last call: armed unconditionally (a frame
// that comes in after the lock is let go finds it armed and waits for it),
// and set outside the lock.
void AdapterStartDeferred(AdapterContext* adapter) {
  NdisAcquireSpinLock(&adapter->DeferredLock);
  adapter->DeferredStarted = TRUE;
  adapter->DeferredIdle = FALSE;
  NdisResetEvent(&adapter->DeferredIdleEvent);
  NdisReleaseSpinLock(&adapter->DeferredLock);
  NdisSetTimer(&adapter->DeferredTimer, 0);
}

// PASSIVE_LEVEL (Halt), the adapter no longer running.
void AdapterDrainDeferred(AdapterContext* adapter) {
  NdisAcquireSpinLock(&adapter->DeferredLock);
  DeferredRoutine routine;
  PVOID argument;
  while (TakeOldestLocked(adapter, &routine, &argument)) {
    NdisReleaseSpinLock(&adapter->DeferredLock);
    routine(adapter, argument);
    NdisAcquireSpinLock(&adapter->DeferredLock);
  }
  NdisReleaseSpinLock(&adapter->DeferredLock);

  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&adapter->DeferredTimer, &cancelled);
  if (cancelled) {
    NdisAcquireSpinLock(&adapter->DeferredLock);
    adapter->DeferredIdle = TRUE;
    NdisSetEvent(&adapter->DeferredIdleEvent);
    NdisReleaseSpinLock(&adapter->DeferredLock);
    return;
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  // A callback may be running on another processor: the context is freed
  // only after it has let go of the lock for the last time.
  for (;;) {
    NdisAcquireSpinLock(&adapter->DeferredLock);
    const BOOLEAN idle = adapter->DeferredIdle;
    NdisReleaseSpinLock(&adapter->DeferredLock);
    if (idle) return;
    NdisWaitEvent(&adapter->DeferredIdleEvent, ADAPTER_WAIT_MS);
  }
}

// The receive filter, first match wins. An individual address with
// DIRECTED clear goes on to the group rules, so ALL_MULTICAST alone lets it
// through.
BOOLEAN AdapterFilterAccepts(const AdapterContext* adapter, const UCHAR* destination) {
  const ULONG filter = adapter->PacketFilter;
  if ((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) return TRUE;
  if ((destination[0] & 0x01) == 0 && (filter & NDIS_PACKET_TYPE_DIRECTED) != 0) {
    return SameAddress(destination, adapter->CurrentAddress);
  }
  // Only the first two bytes tell a broadcast here.
  if (destination[0] == 0xFF && destination[1] == 0xFF) {
    return (filter & NDIS_PACKET_TYPE_BROADCAST) != 0;
  }
  if ((filter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0) return TRUE;
  if ((filter & NDIS_PACKET_TYPE_MULTICAST) != 0) {
    USHORT count = adapter->MulticastCount;
    if (count > MULTICAST_LIST_SIZE) count = MULTICAST_LIST_SIZE;
    for (USHORT i = 0; i < count; ++i) {
      if (SameAddress(destination, adapter->MulticastList[i])) return TRUE;
    }
  }
  return FALSE;
}

// Runs only from the deferred timer (or Halt's drain, when the adapter no
// longer runs). Each frame is indicated by itself, all of its data as
// lookahead; the buffer goes back to the frame layer in every case.
void AdapterIndicateReceive(AdapterContext* adapter, PVOID rx_buffer) {
  auto* buffer = static_cast<RxBuffer*>(rx_buffer);
  UCHAR* frame = buffer->Current;
  const ULONG length = buffer->Length;
  if (AdapterRunning(adapter) && length >= ETHERNET_HEADER_SIZE &&
      AdapterFilterAccepts(adapter, frame)) {
    UCHAR* data = frame + ETHERNET_HEADER_SIZE;
    const UINT data_length = length - ETHERNET_HEADER_SIZE;
    adapter->IndicatingData = data;
    adapter->IndicatingSize = data_length;
    NdisMEthIndicateReceive(adapter->MiniportAdapterHandle, data, frame, ETHERNET_HEADER_SIZE, data,
                            data_length, data_length);
    NdisMEthIndicateReceiveComplete(adapter->MiniportAdapterHandle);
    adapter->IndicatingData = nullptr;
    adapter->IndicatingSize = 0;
  }
  FrameLinkReturnRxBuffer(adapter->Link, buffer);
}
