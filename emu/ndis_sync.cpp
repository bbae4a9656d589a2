/*
 * Forwards NDIS locks and events to the emulated kernel. The plain acquire stores the earlier IRQL
 * in the lock for its release to restore; the Dpr pair leaves OldIrql alone, so one acquisition
 * must not mix the two forms.
 */
#include "emu/ndis_sync.h"

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) {
  KeInitializeSpinLock(&lock->SpinLock);
  lock->OldIrql = PASSIVE_LEVEL;
}

void NdisFreeSpinLock(PNDIS_SPIN_LOCK /*lock*/) {}

void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
  // OldIrql is written only once the lock is held, so a waiter cannot overwrite the level saved by
  // the holder.
  KIRQL old_irql;
  KeAcquireSpinLock(&lock->SpinLock, &old_irql);
  lock->OldIrql = old_irql;
}

void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) {
  KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql);
}

void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
  KeAcquireSpinLockAtDpcLevel(&lock->SpinLock);
}

void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) {
  KeReleaseSpinLockFromDpcLevel(&lock->SpinLock);
}

void NdisInitializeEvent(PNDIS_EVENT event) {
  KeInitializeEvent(&event->Event, NotificationEvent, FALSE);
}

void NdisSetEvent(PNDIS_EVENT event) {
  KeSetEvent(&event->Event, IO_NO_INCREMENT, FALSE);
}

void NdisResetEvent(PNDIS_EVENT event) {
  KeClearEvent(&event->Event);
}

BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT ms_to_wait) {
  LARGE_INTEGER timeout;
  PLARGE_INTEGER timeout_pointer = nullptr;
  if (ms_to_wait != 0) {
    // Negative means relative, in 100 ns units: 50 ms becomes -500000. Widening first avoids
    // 32-bit overflow.
    timeout.QuadPart = -static_cast<LONGLONG>(ms_to_wait) * 10000;
    timeout_pointer = &timeout;
  }
  const NTSTATUS status =
      KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE, timeout_pointer);
  return status == STATUS_SUCCESS ? TRUE : FALSE;
}
