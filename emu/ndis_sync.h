// NDIS spin locks and events of the emulated NDIS library, thin layers over
// the emulated kernel's (ke.h), so its IRQL and lock-order checks see them.
#pragma once

#include "emu/ke.h"
#include "emu/ndis_types.h"

struct NDIS_SPIN_LOCK {
  KSPIN_LOCK SpinLock;
  KIRQL OldIrql;  // level to return to, kept by the holder
};
using PNDIS_SPIN_LOCK = NDIS_SPIN_LOCK*;

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
// Raises to DISPATCH_LEVEL; any level at or below it.
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock);
// Caller already runs at DISPATCH_LEVEL.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock);

// A notification event: once set it stays set until reset.
struct NDIS_EVENT {
  KEVENT Event;
};
using PNDIS_EVENT = NDIS_EVENT*;

void NdisInitializeEvent(PNDIS_EVENT event);  // starts not signalled
void NdisSetEvent(PNDIS_EVENT event);
void NdisResetEvent(PNDIS_EVENT event);
// PASSIVE_LEVEL. Runs the scheduler until the event is set (TRUE) or
// ms_to_wait milliseconds of virtual time pass (FALSE); 0 waits without limit.
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT ms_to_wait);
