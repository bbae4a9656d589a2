// NDIS miniport timers of the emulated NDIS library, built on the emulated
// kernel's timer and DPC: the timer function runs at DISPATCH_LEVEL as a
// scheduler event when its virtual time comes.
#pragma once

#include "emu/ke.h"
#include "emu/ndis_types.h"

using PNDIS_TIMER_FUNCTION = void (*)(PVOID system_specific1, PVOID function_context,
                                      PVOID system_specific2, PVOID system_specific3);

struct NDIS_MINIPORT_TIMER {
  KTIMER Timer;
  KDPC Dpc;
  PNDIS_TIMER_FUNCTION MiniportTimerFunction;
  PVOID MiniportTimerContext;
  NDIS_HANDLE MiniportAdapterHandle;
};
using PNDIS_MINIPORT_TIMER = NDIS_MINIPORT_TIMER*;

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE miniport_adapter_handle,
                          PNDIS_TIMER_FUNCTION timer_function, PVOID function_context);
// One shot after millisecond_delay (0: as soon as the scheduler runs).
// Setting a timer that is already set moves it.
void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecond_delay);
// The adapter's deferred-call path arms its miniport timer with this name.
inline void NdisSetTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecond_delay) {
  NdisMSetTimer(timer, millisecond_delay);
}
// First after millisecond_period, then every millisecond_period.
void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecond_period);
// *timer_cancelled is TRUE when the timer was set and will now not fire;
// FALSE when it was not set (never armed, or a one-shot that has expired,
// whose routine may still be queued or running and then runs to its end).
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN timer_cancelled);
