// Kernel services on the emulated machine: IRQL rules, spin locks with order
// checking, dispatcher objects and waits in virtual time, DPCs, timers,
// system work items, pool, interlocked operations, time and debug output.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "emu/emu_internal.h"
#include "emu/ke.h"

namespace {

EmuWorld& World() {
  return EmuWorld::Current();
}

// Where a real processor could be overtaken by another one.
void Switch() {
  // Without a world this does nothing, so the interlocked calls, which otherwise only touch the
  // caller's memory, also work while no world exists.
  if (EmuWorld::Exists()) World().Scheduler().SwitchPoint();
}

// System time of the world's start: an arbitrary fixed date, so that runs
// are reproducible.
constexpr LONGLONG kSystemTimeAtStart = 133800000000000000LL;
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms per clock tick

// Turns an NT time-out into scheduler time. NULL gives -1, which WaitUntil takes as no limit. A
// relative -10000 at time 500 gives 10500, that is 1 ms later. A positive value is a system time,
// so the start date is taken off.
EmuTime DeadlineFrom(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return -1;
  EmuTime now = World().Scheduler().Now();
  if (timeout->QuadPart < 0) return now - timeout->QuadPart;
  EmuTime absolute = timeout->QuadPart - kSystemTimeAtStart;
  // A system time already past becomes now. Left alone it could come out negative, even as -1, and
  // be taken for a wait without limit. A value of 0 ends here too, so a timer set with 0 is due at
  // once.
  return absolute < now ? now : absolute;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t length = 0;
  if (source != nullptr)
    while (source[length] != 0) ++length;
  // Lengths are in bytes, and only MaximumLength counts the terminator: u"abc" gives Length 6 and
  // MaximumLength 8. A NULL source gives 0, 0 and a NULL buffer.
  destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  destination->MaximumLength =
      static_cast<USHORT>(source == nullptr ? 0 : (length + 1) * sizeof(WCHAR));
  // The characters are not copied, so the source must live as long as the string that points at
  // it.
  destination->Buffer = const_cast<PWSTR>(source);
}

// ---- IRQL -------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() {
  return World().Irql();
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  EmuWorld& world = World();
  if (new_irql < world.Irql())
    world.ReportViolation("KeRaiseIrql to %d below the current IRQL %d", new_irql, world.Irql());
  *old_irql = world.Irql();
  // The new level is set even when a violation was reported, so the run goes on at the level the
  // caller asked for.
  world.SetIrql(new_irql);
}

void KeLowerIrql(KIRQL new_irql) {
  EmuWorld& world = World();
  if (new_irql > world.Irql())
    world.ReportViolation("KeLowerIrql to %d above the current IRQL %d", new_irql, world.Irql());
  world.SetIrql(new_irql);
}

// ---- Spin locks -------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  EmuWorld& world = World();
  auto& held = world.held_locks();
  if (std::find(held.begin(), held.end(), lock) != held.end())
    world.ReportViolation("spin lock %p initialised while held", static_cast<void*>(lock));
  // The memory may have held another lock before; forget its order history.
  auto& order = world.internals().lock_order;
  // A pair is dropped whether the lock was the outer or the inner one. erase returns the next
  // element, so the iterator moves on by itself only when nothing was erased.
  for (auto it = order.begin(); it != order.end();) {
    if (it->first == lock || it->second == lock)
      it = order.erase(it);
    else
      ++it;
  }
  *lock = 0;
}

// A lock word holds 0 when free, else the id of the thread or event that
// holds it (small numbers; anything else is memory never initialised).
constexpr KSPIN_LOCK kMaxLockOwner = 1u << 24;

// Shared by both acquire forms, which set or check the IRQL first. It spins only if another CPU
// can let the lock go: more than one CPU, a holder other than the caller, and a word small enough
// to be an id. A word of 0x5A5A5A5A is above the limit of 0x1000000, so it goes straight to the
// report below instead of spinning on memory that nobody will release.
static void TakeLock(EmuWorld& world, PKSPIN_LOCK lock) {
  auto& held = world.held_locks();
  const ULONG_PTR self = world.Scheduler().CurrentRunId();
  if (*lock != 0 && world.CpuCount() > 1 && *lock != self && *lock < kMaxLockOwner &&
      std::find(held.begin(), held.end(), lock) == held.end()) {
    // Held on another CPU: spin until its holder lets it go.
    world.Scheduler().SpinUntilFree(lock);
  }
  // Whatever is still non-zero here had no other CPU to wait for: the caller's own lock, a lock
  // held on a machine with one CPU, or garbage.
  if (*lock != 0) {
    world.ReportViolation(
        "spin lock %p acquired while already held (a deadlock), or never initialised",
        static_cast<void*>(lock));
  }
  // Each pair reads {outer, inner}. Taking B while holding A stores {A, B}; taking A later while
  // holding B looks up {A, B}, finds it and reports, even if the two runs never met in an actual
  // deadlock.
  auto& order = world.internals().lock_order;
  for (KSPIN_LOCK* outer : held) {
    // After a reported double acquisition the lock is in the list itself; it must not be paired
    // with itself.
    if (outer == lock) continue;
    if (order.count({lock, outer}) != 0)
      world.ReportViolation("spin locks %p and %p taken in both orders", static_cast<void*>(outer),
                            static_cast<void*>(lock));
    order.insert({outer, lock});
  }
  *lock = self;
  // Added last, so that the loop above sees only the locks taken before this one.
  held.push_back(lock);
}

// Ownership is judged by the held list, not by the lock word. Since the entry is searched for,
// locks may be released in any order.
static void DropLock(EmuWorld& world, PKSPIN_LOCK lock) {
  auto& held = world.held_locks();
  auto it = std::find(held.begin(), held.end(), lock);
  if (it == held.end()) {
    world.ReportViolation("spin lock %p released but not held", static_cast<void*>(lock));
    // The word is left as it is, so a wrong release does not free a lock that someone else holds.
    return;
  }
  held.erase(it);
  *lock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  Switch();
  EmuWorld& world = World();
  if (world.Irql() > DISPATCH_LEVEL)
    world.ReportViolation("KeAcquireSpinLock above DISPATCH_LEVEL");
  *old_irql = world.Irql();
  // Raised before the lock is taken, so that both spinning and holding happen at DISPATCH_LEVEL.
  world.SetIrql(DISPATCH_LEVEL);
  TakeLock(world, lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  EmuWorld& world = World();
  // The lock goes before the IRQL is lowered; the other way round it would be held for a moment
  // below DISPATCH_LEVEL. The switch point comes last, when another CPU can already take the lock.
  DropLock(world, lock);
  if (new_irql > world.Irql())
    world.ReportViolation("KeReleaseSpinLock to IRQL %d above the current %d", new_irql,
                          world.Irql());
  world.SetIrql(new_irql);
  Switch();
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  Switch();
  EmuWorld& world = World();
  // This form neither raises nor saves the IRQL, so the caller must be at exactly DISPATCH_LEVEL;
  // a higher level is reported too.
  if (world.Irql() != DISPATCH_LEVEL)
    world.ReportViolation("KeAcquireSpinLockAtDpcLevel at IRQL %d", world.Irql());
  TakeLock(world, lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  EmuWorld& world = World();
  if (world.Irql() != DISPATCH_LEVEL)
    world.ReportViolation("KeReleaseSpinLockFromDpcLevel at IRQL %d", world.Irql());
  DropLock(world, lock);
  Switch();
}

// ---- Events and waits -----------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // This type mark is how KeSetEvent and KeWaitForSingleObject tell an initialised event from raw
  // memory.
  event->Header.Type = EmuObjectEvent;
  event->Header.SignalState = state ? 1 : 0;
  event->EventType = type;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  if (event->Header.Type != EmuObjectEvent)
    World().ReportViolation("KeSetEvent on an uninitialised event");
  // Read before the switch point below, where a waiter may already consume the signal of a
  // synchronization event.
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  // A waiter on another CPU may go on at once.
  Switch();
  return previous;
}

void KeClearEvent(PRKEVENT event) {
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
  return event->Header.SignalState;
}

namespace {
// Works for events and timers alike because the header is the first member of both.
bool ObjectSignalled(void* object) {
  return static_cast<EMU_DISPATCHER_HEADER*>(object)->SignalState != 0;
}

// Resets synchronization objects, so that one signal satisfies one wait. Notification objects stay
// signalled: an event until it is cleared or reset, a timer until it is set again. The type is
// tested before the cast, since the fields behind the header differ.
void ConsumeSignal(void* object) {
  auto* header = static_cast<EMU_DISPATCHER_HEADER*>(object);
  if (header->Type == EmuObjectEvent &&
      static_cast<KEVENT*>(object)->EventType == SynchronizationEvent)
    header->SignalState = 0;
  if (header->Type == EmuObjectTimer &&
      static_cast<KTIMER*>(object)->TimerType == SynchronizationTimer)
    header->SignalState = 0;
}

// A condition that cannot come true, so that a delay ends by its deadline.
bool NeverSignalled(void*) {
  return false;
}

void CheckWaitContext(EmuWorld& world, const char* what) {
  if (world.Irql() > APC_LEVEL)
    world.ReportViolation("%s at IRQL %d (waits are allowed only below DISPATCH_LEVEL)", what,
                          world.Irql());
  // Checked apart from the IRQL, because a caller can lower the IRQL with KeLowerIrql while it
  // still holds a lock.
  if (world.SpinLocksHeld() > 0)
    world.ReportViolation("%s while holding %d spin lock(s)", what, world.SpinLocksHeld());
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
  EmuWorld& world = World();
  auto* header = static_cast<EMU_DISPATCHER_HEADER*>(object);
  if (header->Type != EmuObjectEvent && header->Type != EmuObjectTimer) {
    world.ReportViolation(
        "KeWaitForSingleObject on an object that is not an initialised event or timer");
    return STATUS_INVALID_PARAMETER;
  }
  // A poll does not block, so it is handled before CheckWaitContext and is allowed at
  // DISPATCH_LEVEL, even with a spin lock held. The switch point gives other CPUs a chance to
  // signal the object before it is looked at.
  if (timeout != nullptr && timeout->QuadPart == 0) {
    Switch();
    if (world.Irql() > DISPATCH_LEVEL) world.ReportViolation("zero-time wait above DISPATCH_LEVEL");
    if (!ObjectSignalled(object)) return STATUS_TIMEOUT;
    ConsumeSignal(object);
    return STATUS_SUCCESS;
  }
  CheckWaitContext(world, "KeWaitForSingleObject");
  if (!world.Scheduler().WaitUntil(ObjectSignalled, object, DeadlineFrom(timeout), ConsumeSignal))
    return STATUS_TIMEOUT;
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  EmuWorld& world = World();
  CheckWaitContext(world, "KeDelayExecutionThread");
  if (interval == nullptr) {
    world.ReportViolation("KeDelayExecutionThread without an interval");
    return STATUS_INVALID_PARAMETER;
  }
  // The result is ignored, since passing the deadline is the normal end here. An interval of
  // -10000 sleeps 1 ms.
  world.Scheduler().WaitUntil(NeverSignalled, nullptr, DeadlineFrom(interval));
  return STATUS_SUCCESS;
}

// A busy wait: the other CPUs go on meanwhile.
void KeStallExecutionProcessor(ULONG microseconds) {
  World().Scheduler().HoldCpu(EmuUs(microseconds));
}

// ---- DPCs ----------------------------------------------------------------------------

namespace {
void RunDpc(void* context, void*) {
  auto* dpc = static_cast<KDPC*>(context);
  // The queued state is cleared before the routine is called, so the routine can queue its own DPC
  // again. The DPC is not touched after the call, so the routine may also free the memory it lies
  // in.
  dpc->Inserted = FALSE;
  dpc->EmuEventId = 0;
  dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
}
}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
  dpc->EmuEventId = 0;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
  EmuWorld& world = World();
  // A DPC that is still queued keeps the arguments of its first insertion; the new ones are
  // dropped.
  if (dpc->Inserted) return FALSE;
  if (dpc->DeferredRoutine == nullptr) {
    world.ReportViolation("KeInsertQueueDpc on a DPC without a routine (not initialised)");
    return FALSE;
  }
  dpc->Inserted = TRUE;
  dpc->SystemArgument1 = system_argument1;
  dpc->SystemArgument2 = system_argument2;
  // The event id has to be stored before the switch point, where RunDpc may already run and reset
  // it to 0.
  dpc->EmuEventId = world.Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, RunDpc, dpc, nullptr, "dpc");
  // Another CPU may start it before this one goes on.
  Switch();
  return TRUE;
}

// Takes off a DPC that is queued; one already running (on another CPU) goes
// on and FALSE is returned.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  // The DPC may start in this switch point, so Inserted is read only afterwards. No further switch
  // point lies between that test and the cancel.
  Switch();
  if (!dpc->Inserted) return FALSE;
  World().Scheduler().Cancel(dpc->EmuEventId);
  dpc->Inserted = FALSE;
  dpc->EmuEventId = 0;
  return TRUE;
}

// ---- Timers ----------------------------------------------------------------------------

namespace {
void FireTimer(void* context, void*) {
  auto* timer = static_cast<KTIMER*>(context);
  EmuScheduler& scheduler = World().Scheduler();
  timer->Header.SignalState = 1;
  // The next expiration is scheduled before the DPC is queued, so a DPC that cancels its timer
  // finds the new event id. With a period of 10 the timer fires again 10 ms after this expiration,
  // and Inserted stays TRUE.
  if (timer->Period_ms > 0) {
    timer->EmuEventId = scheduler.ScheduleAfter(EmuMs(timer->Period_ms), DISPATCH_LEVEL, FireTimer,
                                                timer, nullptr, "timer");
  } else {
    timer->Inserted = FALSE;
    timer->EmuEventId = 0;
  }
  // If the DPC of an earlier expiration is still queued, this insertion returns FALSE and the two
  // expirations lead to one run.
  if (timer->Dpc != nullptr) KeInsertQueueDpc(timer->Dpc, nullptr, nullptr);
}
}  // namespace

void KeInitializeTimer(PKTIMER timer) {
  KeInitializeTimerEx(timer, NotificationTimer);
}

// This forgets the event id without cancelling anything, so it must not be used on a timer that is
// set.
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  timer->Header.Type = EmuObjectTimer;
  timer->Header.SignalState = 0;
  timer->TimerType = type;
  timer->Dpc = nullptr;
  timer->Period_ms = 0;
  timer->Inserted = FALSE;
  timer->EmuEventId = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
  return KeSetTimerEx(timer, due_time, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  Switch();
  EmuWorld& world = World();
  if (timer->Header.Type != EmuObjectTimer) {
    world.ReportViolation("KeSetTimer on a timer that was never initialised");
    return FALSE;
  }
  // Cancelling first keeps the timer to one scheduled event and yields the return value.
  BOOLEAN was_set = KeCancelTimer(timer);
  // Cleared after the cancel, because the old expiration may still fire in the switch point of
  // KeCancelTimer and set the signal.
  timer->Header.SignalState = 0;
  timer->Dpc = dpc;
  timer->Period_ms = period_ms;
  timer->Inserted = TRUE;
  timer->EmuEventId = world.Scheduler().ScheduleAt(DeadlineFrom(&due_time), DISPATCH_LEVEL,
                                                   FireTimer, timer, nullptr, "timer");
  return was_set;
}

// A periodic timer stays queued between its expirations, so cancelling it
// says TRUE even while its DPC runs on another CPU; that DPC goes on.
BOOLEAN KeCancelTimer(PKTIMER timer) {
  Switch();
  if (!timer->Inserted) return FALSE;
  // Only the expiration is cancelled. A DPC the timer has already queued still runs unless
  // KeRemoveQueueDpc takes it off.
  World().Scheduler().Cancel(timer->EmuEventId);
  timer->Inserted = FALSE;
  timer->EmuEventId = 0;
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  return timer->Header.SignalState != 0;
}

// ---- System work items ------------------------------------------------------------------

namespace {
void RunWorkItem(void* context, void*) {
  auto* item = static_cast<WORK_QUEUE_ITEM*>(context);
  // Cleared before the routine runs, so the routine may queue the item again or free it; the item
  // is not touched afterwards.
  item->List.Flink = nullptr;
  item->WorkerRoutine(item->Parameter);
}
}  // namespace

void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
  item->List.Flink = nullptr;
  item->List.Blink = nullptr;
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
  EmuWorld& world = World();
  // No real queue is linked. The address of this field only serves as a value that marks an item
  // as queued, and RunWorkItem takes it out again.
  auto* marker = reinterpret_cast<LIST_ENTRY*>(&world.internals().work_item_queued_marker);
  if (world.Irql() > DISPATCH_LEVEL) world.ReportViolation("ExQueueWorkItem above DISPATCH_LEVEL");
  if (item->List.Flink == marker) {
    world.ReportViolation("work item %p queued while still queued", static_cast<void*>(item));
    return;
  }
  if (item->WorkerRoutine == nullptr) {
    world.ReportViolation("work item %p queued without a routine", static_cast<void*>(item));
    return;
  }
  item->List.Flink = marker;
  world.Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, RunWorkItem, item, nullptr, "work item");
}

// ---- Pool --------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag) {
  EmuWorld& world = World();
  // Paged pool is limited to APC_LEVEL and below, both kinds to DISPATCH_LEVEL and below. The kind
  // matters only for this check; both come from the same pool.
  if (pool_type == PagedPool && world.Irql() > APC_LEVEL)
    world.ReportViolation("paged pool allocated at IRQL %d", world.Irql());
  if (world.Irql() > DISPATCH_LEVEL) world.ReportViolation("pool allocated above DISPATCH_LEVEL");
  return world.Pool().Allocate(number_of_bytes, tag);
}

PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T number_of_bytes) {
  return ExAllocatePoolWithTag(pool_type, number_of_bytes, EmuTag('N', 'o', 'n', 'e'));
}

// After the free another CPU may run on and touch the block (AddressSanitizer
// reports it).
void ExFreePool(PVOID block) {
  World().Pool().Free(block, 0);
  Switch();
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  World().Pool().Free(block, tag);
  Switch();
}

// ---- Interlocked -------------------------------------------------------------------------

// Each one may be overtaken by another CPU just before it takes effect.
LONG InterlockedIncrement(LONG volatile* addend) {
  Switch();
  // Returns the new value: a counter at 5 gives 6.
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* addend) {
  Switch();
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* target, LONG value) {
  Switch();
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  Switch();
  // Returns the old value, unlike InterlockedIncrement: adding 1 to 5 returns 5 and leaves 6.
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  Switch();
  // On a mismatch the builtin writes the value it found into comparand; on a match comparand
  // already equals it. Either way comparand ends up as the previous value. With 7 in memory,
  // comparand 3 and exchange 9, memory stays 7 and 7 is returned; with comparand 7, memory becomes
  // 9 and 7 is returned.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  Switch();
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                        PVOID comparand) {
  Switch();
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- Time ----------------------------------------------------------------------------------

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
  // Uses the same start date that DeadlineFrom takes off, so a time read here plus an offset is a
  // valid absolute time-out.
  current_time->QuadPart = kSystemTimeAtStart + World().Scheduler().Now();
}

void KeQueryTickCount(PLARGE_INTEGER tick_count) {
  // Only whole ticks count: 312499 units give 1, 312500 give 2.
  tick_count->QuadPart = World().Scheduler().Now() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement() {
  return kTimeIncrement;
}

// Counts from the start of the world, without the date that KeQuerySystemTime adds.
ULONGLONG KeQueryInterruptTime() {
  return static_cast<ULONGLONG>(World().Scheduler().Now());
}

// ---- Bug checks ----------------------------------------------------------------------------

void KeBugCheckEx(ULONG code, ULONG_PTR parameter1, ULONG_PTR parameter2, ULONG_PTR parameter3,
                  ULONG_PTR parameter4) {
  World().Fatal("bug check 0x%08x (0x%lx, 0x%lx, 0x%lx, 0x%lx)", code,
                static_cast<unsigned long>(parameter1), static_cast<unsigned long>(parameter2),
                static_cast<unsigned long>(parameter3), static_cast<unsigned long>(parameter4));
}

// ---- Debug output -------------------------------------------------------------------------

ULONG DbgPrint(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  World().AddDebugLine(text);
  // The count is that of the whole message even if the buffer cut it: of 2000 characters 1023 are
  // logged, but 2000 is returned. A formatting error returns 0.
  return length < 0 ? 0 : static_cast<ULONG>(length);
}
