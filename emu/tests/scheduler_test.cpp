// The scheduler: ordering by time and by seed, time control, waits, DPCs,
// timers and work items.
#include <set>
#include <string>
#include <vector>

#include "emu/emu_gtest.h"

namespace {

// Runs callbacks, waits, timers, DPCs and work items on an emulated scheduler with a virtual
// clock, and checks what ran, in which order, at what IRQL and at what virtual time. The callbacks
// are plain functions that leave their results in a local object passed as context: a vector of
// numbers, a WaitProbe or a Counter. A test first queues its work, then drives the scheduler with
// AdvanceBy, RunSteps or RunUntilIdle, and finally reads that object. Misuse such as a livelock
// shows up as a recorded violation, which the test names by a piece of its text.
void Record(void* context, void* argument) {
  static_cast<std::vector<int>*>(context)->push_back(
      static_cast<int>(reinterpret_cast<intptr_t>(argument)));
}

// Event i carries the number i in its argument pointer, so the returned vector is the order of
// execution. The clock advances by exactly the 5 ms at which the events are due, which relies on
// an event due at the end of the interval being run.
std::vector<int> OrderOfSimultaneous(std::uint64_t seed, bool shuffle, int count) {
  EmuFaultOptions faults = EmuFaultOptions::None();
  faults.shuffle_simultaneous = shuffle;
  EmuWorld world(seed, faults);
  std::vector<int> order;
  for (int i = 0; i < count; ++i)
    world.Scheduler().ScheduleAt(EmuMs(5), DISPATCH_LEVEL, Record, &order,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(i)), "record");
  world.Scheduler().AdvanceBy(EmuMs(5));
  return order;
}

TEST(SchedulerOrder, SameSeedGivesSameOrderOfSimultaneousEvents) {
  for (std::uint64_t seed : {1u, 7u, 12345u}) {
    std::vector<int> first = OrderOfSimultaneous(seed, true, 12);
    EXPECT_EQ(first, OrderOfSimultaneous(seed, true, 12)) << "seed " << seed;
    // Sorting a copy shows that the shuffle is a permutation: the numbers 0 to 11 appear once
    // each, so no event was lost or run twice.
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  }
}

TEST(SchedulerOrder, DifferentSeedsShuffleSimultaneousEventsDifferently) {
  std::set<std::vector<int>> orders;
  for (std::uint64_t seed = 1; seed <= 8; ++seed)
    orders.insert(OrderOfSimultaneous(seed, true, 12));
  // The set merges equal orders, so its size counts distinct ones. At least five of the eight
  // seeds' orders must differ, which leaves room for a few seeds that happen to agree.
  EXPECT_GT(orders.size(), 4u);
}

TEST(SchedulerOrder, WithoutShuffleSimultaneousEventsRunInSchedulingOrder) {
  EXPECT_EQ(OrderOfSimultaneous(99, false, 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SchedulerOrder, EarlierEventsAlwaysRunFirstWhateverTheSeed) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    EmuWorld world(seed);
    std::vector<int> order;
    // Scheduling goes from 5 ms down to 1 ms, so running in scheduling order would give 5, 4, 3,
    // 2, 1. The expected ascending result can therefore come only from the due times.
    for (int i = 5; i >= 1; --i)
      world.Scheduler().ScheduleAt(EmuMs(i), DISPATCH_LEVEL, Record, &order,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(i)), "record");
    world.Scheduler().AdvanceBy(EmuMs(10));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5})) << world.ReproduceLine();
  }
}

class SchedulerTest : public EmuTest {};

TEST_F(SchedulerTest, AdvanceRunsOnlyDueEventsAndSetsTheTime) {
  std::vector<int> order;
  scheduler().ScheduleAt(EmuMs(10), DISPATCH_LEVEL, Record, &order, reinterpret_cast<void*>(1),
                         "a");
  scheduler().ScheduleAt(EmuMs(20), DISPATCH_LEVEL, Record, &order, reinterpret_cast<void*>(2),
                         "b");
  // 15 ms lies between the two due times, so one event runs. The clock then stands at the
  // requested 15 ms, not at the 10 ms of the last event that ran.
  EXPECT_EQ(scheduler().AdvanceBy(EmuMs(15)), 1u);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(scheduler().Now(), EmuMs(15));
  EXPECT_EQ(scheduler().PendingCount(), 1u);
  EmuTime next = 0;
  ASSERT_TRUE(scheduler().NextEventTime(&next));
  EXPECT_EQ(next, EmuMs(20));
}

TEST_F(SchedulerTest, RunUntilIdleDoesNotMoveTime) {
  std::vector<int> order;
  scheduler().ScheduleAt(0, DISPATCH_LEVEL, Record, &order, reinterpret_cast<void*>(1), "now");
  scheduler().ScheduleAt(EmuMs(1), DISPATCH_LEVEL, Record, &order, reinterpret_cast<void*>(2),
                         "later");
  // The event at time 0 is already due and runs, while the one at 1 ms stays pending because
  // reaching it would need the clock to move.
  EXPECT_EQ(scheduler().RunUntilIdle(), 1u);
  EXPECT_EQ(scheduler().Now(), 0);
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST_F(SchedulerTest, CancelledEventsDoNotRun) {
  std::vector<int> order;
  EmuEventId a = scheduler().ScheduleAt(EmuMs(1), DISPATCH_LEVEL, Record, &order,
                                        reinterpret_cast<void*>(1), "a");
  scheduler().ScheduleAt(EmuMs(1), DISPATCH_LEVEL, Record, &order, reinterpret_cast<void*>(2), "b");
  EXPECT_TRUE(scheduler().Cancel(a));
  // A second Cancel returns false because the id no longer names a pending event. Event b, due at
  // the same moment, must still run.
  EXPECT_FALSE(scheduler().Cancel(a));
  EXPECT_FALSE(scheduler().IsPending(a));
  scheduler().AdvanceBy(EmuMs(2));
  EXPECT_EQ(order, std::vector<int>{2});
}

TEST_F(SchedulerTest, RunStepsRunsExactlyThatManyAndTheHookSeesEach) {
  int hook_calls = 0;
  scheduler().SetStepHook([&] { ++hook_calls; });
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    scheduler().ScheduleAt(EmuMs(i), DISPATCH_LEVEL, Record, &order,
                           reinterpret_cast<void*>(static_cast<intptr_t>(i)), "x");
  // Stepping, unlike RunUntilIdle, moves the clock to the event it runs. The events are due at 0,
  // 1, 2, 3 and 4 ms, so three steps end at 2 ms.
  EXPECT_EQ(scheduler().RunSteps(3), 3u);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(hook_calls, 3);
  EXPECT_EQ(scheduler().Now(), EmuMs(2));
  // Ten steps are allowed but two events are left, so the return value is the number really run
  // and the hook total becomes 3 + 2 = 5.
  EXPECT_EQ(scheduler().RunSteps(10), 2u);
  EXPECT_EQ(hook_calls, 5);
}

// ---- waits ----

struct WaitProbe {
  KEVENT event;
  NTSTATUS status = -1;
  EmuTime returned_at = -1;
  LONGLONG timeout_100ns = 0;  // 0: no time-out
  KIRQL irql_in_routine = 0xFF;
};

void WaitingWorker(PVOID parameter) {
  auto* probe = static_cast<WaitProbe*>(parameter);
  probe->irql_in_routine = KeGetCurrentIrql();
  LARGE_INTEGER timeout;
  // A negative value makes the time-out relative to now, so the probe holds a positive length and
  // the sign is turned here. A length of 0 passes a null pointer, which waits without limit; a
  // pointer to zero would merely poll.
  timeout.QuadPart = -probe->timeout_100ns;
  probe->status = KeWaitForSingleObject(&probe->event, Executive, KernelMode, FALSE,
                                        probe->timeout_100ns == 0 ? nullptr : &timeout);
  probe->returned_at = EmuWorld::Current().Scheduler().Now();
}

// The context is the KEVENT given to KeInitializeDpc, which lets a timer's DPC end another
// routine's wait.
void SetEventDpc(PKDPC, PVOID context, PVOID, PVOID) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

TEST_F(SchedulerTest, WaitTimesOutAfterItsRelativeTimeOut) {
  WaitProbe probe;
  KeInitializeEvent(&probe.event, NotificationEvent, FALSE);
  probe.timeout_100ns = 500000;  // 50 ms
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, WaitingWorker, &probe);
  ExQueueWorkItem(&item, CriticalWorkQueue);
  // The item and the probe are locals, so the worker must finish before the test returns. The
  // worker's outstanding wait is what takes the clock to 50 ms during this call.
  scheduler().RunUntilIdle();
  EXPECT_EQ(probe.irql_in_routine, PASSIVE_LEVEL);
  EXPECT_EQ(probe.status, STATUS_TIMEOUT);
  EXPECT_EQ(probe.returned_at, EmuMs(50));
}

TEST_F(SchedulerTest, WaitReturnsWhenAnotherEventSetsTheObject) {
  WaitProbe probe;
  KeInitializeEvent(&probe.event, SynchronizationEvent, FALSE);
  // Virtual time counts in the same 100 ns units as kernel time-outs, so the value needs no
  // conversion. One second is far beyond the 30 ms timer, so a return at 30 ms must come from the
  // DPC.
  probe.timeout_100ns = EmuSeconds(1);
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, SetEventDpc, &probe.event);
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -EmuMs(30);
  KeSetTimer(&timer, due, &dpc);
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, WaitingWorker, &probe);
  ExQueueWorkItem(&item, CriticalWorkQueue);
  scheduler().RunUntilIdle();
  EXPECT_EQ(probe.status, STATUS_SUCCESS);
  EXPECT_EQ(probe.returned_at, EmuMs(30));
  // A synchronization event is reset by the wait it satisfies.
  EXPECT_EQ(KeReadStateEvent(&probe.event), 0);
}

TEST_F(SchedulerTest, NotificationEventStaysSignalledAfterTheWait) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // KeResetEvent returns the state before the reset, so 1 confirms that the satisfied wait had
  // left the event signalled.
  EXPECT_EQ(KeResetEvent(&event), 1);
  LARGE_INTEGER zero;
  // A zero time-out tests the object without blocking, and the event was just reset, so the wait
  // fails at once.
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(SchedulerTest, WaitWithoutLimitOnAnObjectNothingCanSetIsReported) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // With no time-out and no work queued to set the event, the wait returns STATUS_TIMEOUT instead
  // of hanging the test, and a violation is recorded.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
  ExpectViolation("nothing can signal");
}

TEST_F(SchedulerTest, AbsoluteTimeOutIsMeasuredAgainstTheSystemTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER deadline;
  // A positive time-out is a point in system time. It is built from the current reading because
  // system time and the scheduler's clock need not start at the same value; 70 ms later is then 70
  // ms on the scheduler's clock.
  deadline.QuadPart = now.QuadPart + EmuMs(70);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
  EXPECT_EQ(scheduler().Now(), EmuMs(70));
}

// ---- timers, DPCs, work items ----

struct Counter {
  int runs = 0;
  KIRQL irql = 0xFF;
};

void CountingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* counter = static_cast<Counter*>(context);
  ++counter->runs;
  counter->irql = KeGetCurrentIrql();
}

TEST_F(SchedulerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Counter counter;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, CountingDpc, &counter);
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -EmuMs(1500);
  // The first due time is given in negative 100 ns units but the period in plain milliseconds. The
  // result is false because the timer was not already set.
  EXPECT_FALSE(KeSetTimerEx(&timer, due, 1500, &dpc));
  scheduler().AdvanceBy(EmuMs(1499));
  EXPECT_EQ(counter.runs, 0);
  scheduler().AdvanceBy(EmuMs(1));
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(counter.irql, DISPATCH_LEVEL);
  // The clock goes from 1500 to 4500 ms, so the timer fires at 3000 and 4500 and the count rises
  // from 1 to 3.
  scheduler().AdvanceBy(EmuMs(3000));
  EXPECT_EQ(counter.runs, 3);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  scheduler().AdvanceBy(EmuMs(6000));
  EXPECT_EQ(counter.runs, 3);
}

TEST_F(SchedulerTest, DpcQueuedTwiceRunsOnce) {
  Counter counter;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingDpc, &counter);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // A DPC object can stand in the queue once; a second insert returns false and leaves the first
  // in place.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  scheduler().RunUntilIdle();
  EXPECT_EQ(counter.runs, 1);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // After its run the DPC can be queued again, and removing it before the scheduler runs keeps the
  // count at 1.
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  scheduler().RunUntilIdle();
  EXPECT_EQ(counter.runs, 1);
}

void CountingWorker(PVOID parameter) {
  auto* counter = static_cast<Counter*>(parameter);
  ++counter->runs;
  counter->irql = KeGetCurrentIrql();
}

TEST_F(SchedulerTest, WorkItemQueuedWhileQueuedIsReported) {
  Counter counter;
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, CountingWorker, &counter);
  ExQueueWorkItem(&item, CriticalWorkQueue);
  ExQueueWorkItem(&item, CriticalWorkQueue);
  ExpectViolation("queued while still queued");
  scheduler().RunUntilIdle();
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(counter.irql, PASSIVE_LEVEL);
  // Once it has run it may be queued again.
  ExQueueWorkItem(&item, CriticalWorkQueue);
  scheduler().RunUntilIdle();
  EXPECT_EQ(counter.runs, 2);
}

TEST_F(SchedulerTest, TimeCallsFollowVirtualTime) {
  LARGE_INTEGER t0, t1, ticks;
  KeQuerySystemTime(&t0);
  scheduler().AdvanceBy(EmuMs(1000));
  KeQuerySystemTime(&t1);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, EmuMs(1000));
  KeQueryTickCount(&ticks);
  // The time increment is the number of 100 ns units in a tick. With an increment of 156250, for
  // example, one second would be 10000000 / 156250 = 64 ticks.
  EXPECT_EQ(ticks.QuadPart, EmuMs(1000) / KeQueryTimeIncrement());
}

// Queues itself again with no delay, so there is always another event due at the current time and
// the clock has no chance to move.
void RescheduleForever(void* context, void*) {
  EmuWorld::Current().Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, RescheduleForever, context,
                                                nullptr, "again");
}

TEST_F(SchedulerTest, EventsThatNeverLetTimeMoveAreReportedAsALivelock) {
  scheduler().ScheduleAfter(0, DISPATCH_LEVEL, RescheduleForever, nullptr, nullptr, "again");
  // The argument caps the number of events. Without a cap this call would depend on the queue
  // running dry, which RescheduleForever prevents.
  EXPECT_EQ(scheduler().RunUntilIdle(1000), 1000u);
  ExpectViolation("livelock");
  EXPECT_EQ(scheduler().Now(), 0);
  // Leave nothing behind for the next test.
  while (scheduler().PendingCount() != 0) {
    EmuTime next = 0;
    ASSERT_TRUE(scheduler().NextEventTime(&next));
    // RescheduleForever drops the ids it gets back, so the id of the pending event is unknown
    // here. The loop tries 1 to 4999 and relies on it being in that range.
    for (EmuEventId id = 1; id < 5000; ++id) scheduler().Cancel(id);
  }
}

// Queues the next call before it waits, so on one CPU its own wait picks that call up and the
// stack grows by a level. The first call makes depth 1; the hundredth makes it 100 and queues no
// more, so the chain ends even if waits are cut short.
void WaitInsideWait(void* context, void*) {
  int* depth = static_cast<int*>(context);
  if (++*depth < 100)
    EmuWorld::Current().Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, WaitInsideWait, depth, nullptr,
                                                  "nested");
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -EmuMs(1);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

// On one CPU a wait runs the other events on its own stack; several CPUs
// block the waiting thread instead, so there is no nesting to bound.
class OneCpuSchedulerTest : public EmuTest {
 protected:
  OneCpuSchedulerTest() : EmuTest(1, EmuFaultOptions::None(), 1) {}
};

TEST_F(OneCpuSchedulerTest, WaitsNestedWithoutBoundAreStopped) {
  int depth = 0;
  scheduler().ScheduleAfter(0, PASSIVE_LEVEL, WaitInsideWait, &depth, nullptr, "nested");
  // One step starts the outermost call, and the other 99 run from inside the waits. Depth still
  // reaches 100 and nothing stays pending, although the nesting limit was reported on the way.
  scheduler().RunSteps(1);
  ExpectViolation("nested more than");
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(scheduler().PendingCount(), 0u);
}

TEST(SchedulerSeeds, EnvironmentSelectsSeeds) {
  // Values inherited from the shell would change the results, so the variables are cleared before
  // the default is checked.
  unsetenv("QBX_EMU_SEED");
  unsetenv("QBX_EMU_SEEDS");
  unsetenv("QBX_EMU_FIRST_SEED");
  EXPECT_EQ(EmuSeedsFromEnvironment(3), (std::vector<std::uint64_t>{1, 2, 3}));
  setenv("QBX_EMU_FIRST_SEED", "10", 1);
  setenv("QBX_EMU_SEEDS", "2", 1);
  EXPECT_EQ(EmuSeedsFromEnvironment(3), (std::vector<std::uint64_t>{10, 11}));
  // The other two variables are still set, so the result 77 shows that a single seed takes
  // precedence over a range.
  setenv("QBX_EMU_SEED", "77", 1);
  EXPECT_EQ(EmuSeedsFromEnvironment(3), (std::vector<std::uint64_t>{77}));
  unsetenv("QBX_EMU_SEED");
  unsetenv("QBX_EMU_SEEDS");
  unsetenv("QBX_EMU_FIRST_SEED");
}

TEST(SchedulerFaults, FaultOptionsFollowTheSeed) {
  EXPECT_EQ(EmuFaultOptions::FromSeed(5).Describe(), EmuFaultOptions::FromSeed(5).Describe());
  std::set<std::string> mixes;
  for (std::uint64_t seed = 1; seed <= 10; ++seed)
    mixes.insert(EmuFaultOptions::FromSeed(seed).Describe());
  // At least six of the ten descriptions must differ, so some seeds may share a mix.
  EXPECT_GT(mixes.size(), 5u);
  EmuFaultOptions none = EmuFaultOptions::None();
  EXPECT_EQ(none.submit_fail_ppm + none.transfer_halt_ppm + none.port_reset_fail_ppm +
                none.allocation_fail_ppm,
            0u);
}

}  // namespace
