// Kernel services of the emulated kernel: interrupt request levels, spin
// locks, events and waits, DPCs, timers, system work items, pool memory,
// interlocked counters and time. Everything runs on the one deterministic
// scheduler of the current EmuWorld (emu_world.h); misuse that a real kernel
// would punish with a hang or a bug check is recorded as a violation there.
#pragma once

#include "emu/nt_types.h"

// ---- Interrupt request levels ---------------------------------------------
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
// Raising below the current level or lowering above it is a violation.
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);

// ---- Spin locks ------------------------------------------------------------
// Acquiring raises to DISPATCH_LEVEL; with several CPUs, a lock held on
// another CPU makes the caller spin until it is released. Taking a lock the
// caller already holds (a deadlock on a real machine), releasing one that is
// not held, taking two locks in both orders at different times, and the
// AtDpcLevel forms below DISPATCH_LEVEL are violations.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- Dispatcher objects and waits -------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 };
enum KPROCESSOR_MODE_VALUES { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;

// Common head of every object KeWaitForSingleObject accepts.
struct EMU_DISPATCHER_HEADER {
  UCHAR Type;  // EmuObjectEvent or EmuObjectTimer
  UCHAR Reserved[3];
  LONG SignalState;
};
constexpr UCHAR EmuObjectEvent = 1;
constexpr UCHAR EmuObjectTimer = 2;

struct KEVENT {
  EMU_DISPATCHER_HEADER Header;
  EVENT_TYPE EventType;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Waits for an event or a timer. The wait does not block the host: it runs
// the scheduler's other events in virtual time until the object is signalled
// (STATUS_SUCCESS; a synchronization event is reset again) or the time-out
// passes (STATUS_TIMEOUT). timeout: NULL waits without limit, negative is
// relative in 100 ns units, positive is an absolute system time, 0 only polls.
// Waiting with a time-out other than 0 at DISPATCH_LEVEL (and so inside a
// spin lock) is a violation; so is a wait without limit when nothing is left
// that could ever signal the object (it returns STATUS_TIMEOUT then).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
// Sleeps in virtual time (same rules as a wait on an object nobody sets).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Busy-waits: moves virtual time on without running anything.
void KeStallExecutionProcessor(ULONG microseconds);

// ---- DPCs --------------------------------------------------------------------
struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferred_context, PVOID system_argument1,
                                    PVOID system_argument2);
struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  BOOLEAN Inserted;
  ULONGLONG EmuEventId;  // scheduler event while inserted
};
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Queues the DPC to run at DISPATCH_LEVEL; FALSE if it was already queued.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);

// ---- Timers ------------------------------------------------------------------
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
struct KTIMER {
  EMU_DISPATCHER_HEADER Header;
  TIMER_TYPE TimerType;
  PKDPC Dpc;
  LONG Period_ms;
  BOOLEAN Inserted;
  ULONGLONG EmuEventId;
};
using PKTIMER = KTIMER*;
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// due_time as for waits (negative relative, positive absolute, 100 ns units).
// Returns TRUE if the timer was already set (it is set again).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
// TRUE if the timer was set and is now cancelled.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- System work items -------------------------------------------------------
// The routine runs at PASSIVE_LEVEL as an event of the scheduler (as if on a
// system worker thread); it may wait. Queueing an item that is still queued
// is a violation (it would corrupt the worker queue).
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };
using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);
struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;
void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter);
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queue_type);

// ---- Pool memory -------------------------------------------------------------
// Every block is tracked with its tag. New blocks are filled with a non-zero
// pattern (callers must zero what they rely on). Freeing an unknown block or
// freeing twice, freeing a block whose bytes are not all zero, and blocks
// still allocated at the end of a test are violations/leaks (EmuPool).
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
constexpr ULONG EmuTag(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<UCHAR>(a)) |
         (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) |
         (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
// Tags as they lie in memory: "Wdm " for USB-side blocks, "OLTA" for NDIS ones.
constexpr ULONG POOL_TAG_WDM = EmuTag('W', 'd', 'm', ' ');
constexpr ULONG POOL_TAG_OLTA = EmuTag('O', 'L', 'T', 'A');

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T number_of_bytes);
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);

// ---- Interlocked operations ----------------------------------------------------
LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                        PVOID comparand);
// ULONG counters (the driver keeps ReadOutstanding as a u32).
inline LONG InterlockedIncrement(ULONG volatile* addend) {
  return InterlockedIncrement(reinterpret_cast<LONG volatile*>(addend));
}
inline LONG InterlockedDecrement(ULONG volatile* addend) {
  return InterlockedDecrement(reinterpret_cast<LONG volatile*>(addend));
}

// ---- Time ------------------------------------------------------------------------
// Virtual time of the scheduler. The system time starts at a fixed date; the
// tick count advances every KeQueryTimeIncrement() units of 100 ns.
void KeQuerySystemTime(PLARGE_INTEGER current_time);
void KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();

// ---- Bug checks ------------------------------------------------------------------
// The machine stops: the emulation prints its report with the seed and
// aborts (EmuWorld::Fatal).
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR parameter1, ULONG_PTR parameter2,
                               ULONG_PTR parameter3, ULONG_PTR parameter4);

// ---- Debug output --------------------------------------------------------------
// Kept in the world's debug log (EmuWorld::DebugLog), echoed to stderr when
// QBX_EMU_VERBOSE is set in the environment.
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
