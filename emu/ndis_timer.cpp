#include "emu/ndis_timer.h"

namespace {

void MiniportTimerDpc(PKDPC /*dpc*/, PVOID deferred_context, PVOID /*argument1*/,
                      PVOID /*argument2*/) {
  auto* timer = static_cast<PNDIS_MINIPORT_TIMER>(deferred_context);
  timer->MiniportTimerFunction(nullptr, timer->MiniportTimerContext, nullptr, nullptr);
}

LARGE_INTEGER RelativeDue(UINT milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return due;
}

}  // namespace

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE miniport_adapter_handle,
                          PNDIS_TIMER_FUNCTION timer_function, PVOID function_context) {
  timer->MiniportTimerFunction = timer_function;
  timer->MiniportTimerContext = function_context;
  timer->MiniportAdapterHandle = miniport_adapter_handle;
  KeInitializeTimer(&timer->Timer);
  KeInitializeDpc(&timer->Dpc, MiniportTimerDpc, timer);
}

void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecond_delay) {
  KeSetTimer(&timer->Timer, RelativeDue(millisecond_delay), &timer->Dpc);
}

void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecond_period) {
  KeSetTimerEx(&timer->Timer, RelativeDue(millisecond_period),
               static_cast<LONG>(millisecond_period), &timer->Dpc);
}

void NdisMCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN timer_cancelled) {
  // As on the platform, only a timer still waiting to expire is cancelled.
  // Once it has expired its routine is queued (or running) and runs all
  // the same: FALSE, and the caller must wait for the routine itself.
  *timer_cancelled = KeCancelTimer(&timer->Timer);
}
