// Several virtual CPUs: threads and events interleaved at kernel calls from
// the seed, spin locks that make the other CPU spin, per-CPU IRQL, DPCs and
// periodic timers that go on running after a remove or a cancel, the replay
// of a schedule by its seed, and the stops that must come at once.
#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu_gtest.h"
#include "emu/ndis_timer.h"

namespace {

EmuFaultOptions SwitchOften() {
  EmuFaultOptions faults = EmuFaultOptions::None();
  faults.switch_ppm = 950000;
  return faults;
}

// Two DPC-level events add to one counter twenty times each; an
// interlocked call between reading and writing it is where a CPU can be
// overtaken.
struct Counter {
  KSPIN_LOCK lock = 0;
  bool use_lock = true;
  LONG shared = 0;
  LONG volatile calls = 0;
  std::vector<int> cpus_seen;
};

void AddTwenty(void* context, void*) {
  auto* counter = static_cast<Counter*>(context);
  for (int i = 0; i < 20; ++i) {
    KIRQL irql = DISPATCH_LEVEL;
    if (counter->use_lock) KeAcquireSpinLockAtDpcLevel(&counter->lock);
    const LONG seen = counter->shared;
    InterlockedIncrement(&counter->calls);
    counter->shared = seen + 1;
    counter->cpus_seen.push_back(EmuWorld::Current().Scheduler().CurrentCpu());
    if (counter->use_lock) KeReleaseSpinLockFromDpcLevel(&counter->lock);
    (void)irql;
  }
}

Counter Race(std::uint64_t seed, int cpus, bool use_lock) {
  EmuWorld world(seed, SwitchOften(), cpus);
  Counter counter;
  counter.use_lock = use_lock;
  KeInitializeSpinLock(&counter.lock);
  world.Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, AddTwenty, &counter, nullptr, "a");
  world.Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, AddTwenty, &counter, nullptr, "b");
  world.Scheduler().RunUntilIdle();
  EXPECT_EQ(world.EndOfTestReport(), "");
  return counter;
}

TEST(Processors, SpinLocksKeepTwoCpusApartAndWithoutThemUpdatesAreLost) {
  bool lost = false;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    EXPECT_EQ(Race(seed, 2, true).shared, 40) << "seed " << seed;
    EXPECT_EQ(Race(seed, 1, false).shared, 40) << "one CPU runs each event to its end";
    lost = lost || Race(seed, 2, false).shared < 40;
  }
  EXPECT_TRUE(lost) << "no seed interleaved the two CPUs";
}

TEST(Processors, SameSeedGivesTheSameInterleaving) {
  EXPECT_EQ(Race(7, 4, false).cpus_seen, Race(7, 4, false).cpus_seen);
  std::vector<std::vector<int>> schedules;
  for (std::uint64_t seed = 1; seed <= 6; ++seed)
    schedules.push_back(Race(seed, 4, false).cpus_seen);
  std::sort(schedules.begin(), schedules.end());
  EXPECT_GT(std::unique(schedules.begin(), schedules.end()) - schedules.begin(), 3);
}

// The test's thread runs at PASSIVE_LEVEL while a DPC runs at
// DISPATCH_LEVEL on the other CPU.
struct Flag {
  bool started = false;
  bool done = false;
  KIRQL irql = 0xFF;
  KSPIN_LOCK* lock = nullptr;
};

void FlagDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* flag = static_cast<Flag*>(context);
  flag->started = true;
  flag->irql = KeGetCurrentIrql();
  if (flag->lock != nullptr) {
    KeAcquireSpinLockAtDpcLevel(flag->lock);
    KeReleaseSpinLockFromDpcLevel(flag->lock);
  }
  flag->done = true;
}

class TwoCpus : public EmuTest {
 protected:
  TwoCpus() : EmuTest(3, SwitchOften(), 2) {}
};

TEST_F(TwoCpus, EachCpuHasItsOwnIrql) {
  Flag flag;
  KDPC dpc;
  KeInitializeDpc(&dpc, FlagDpc, &flag);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  LONG volatile calls = 0;
  for (int i = 0; i < 1000 && !flag.done; ++i) {
    InterlockedIncrement(&calls);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
  EXPECT_TRUE(flag.done) << "the DPC never ran beside the test's thread";
  EXPECT_EQ(flag.irql, DISPATCH_LEVEL);
}

TEST_F(TwoCpus, ARunningDpcIsNotRemovedAndRunsOn) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  Flag flag;
  flag.lock = &lock;
  KDPC dpc;
  KeInitializeDpc(&dpc, FlagDpc, &flag);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  ASSERT_TRUE(scheduler().RunUntil([&] { return flag.started; }, EmuMs(1)));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc)) << "it is running (spinning on the lock) on the other CPU";
  EXPECT_FALSE(flag.done);
  KeReleaseSpinLock(&lock, irql);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(flag.done);
}

struct Tick {
  KSPIN_LOCK* lock;
  int started = 0;
  int finished = 0;
};

void SlowTick(PVOID, PVOID context, PVOID, PVOID) {
  auto* tick = static_cast<Tick*>(context);
  ++tick->started;
  KeAcquireSpinLockAtDpcLevel(tick->lock);
  KeReleaseSpinLockFromDpcLevel(tick->lock);
  ++tick->finished;
}

TEST_F(TwoCpus, CancellingAPeriodicTimerSaysTrueWhileItsTickRunsOn) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  Tick tick{&lock};
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, SlowTick, &tick);
  NdisMSetPeriodicTimer(&timer, 10);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  ASSERT_TRUE(scheduler().RunUntil([&] { return tick.started == 1; }, EmuMs(20)));
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(tick.finished, 0);
  KeReleaseSpinLock(&lock, irql);
  scheduler().AdvanceBy(EmuMs(50));
  EXPECT_EQ(tick.started, 1);
  EXPECT_EQ(tick.finished, 1) << "the tick that was running went on to its end";
}

// A thread that waits leaves its CPU to others; time moves only when no CPU
// has anything left to run.
struct Sleeper {
  EmuTime woke_at = -1;
};

void SleepTenMs(void* context, void*) {
  LARGE_INTEGER interval;
  interval.QuadPart = -EmuMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  static_cast<Sleeper*>(context)->woke_at = EmuWorld::Current().Scheduler().Now();
}

TEST_F(TwoCpus, WaitingThreadsFreeTheirCpu) {
  Sleeper sleepers[3];
  for (Sleeper& s : sleepers)
    scheduler().ScheduleAfter(0, PASSIVE_LEVEL, SleepTenMs, &s, nullptr, "sleeper");
  scheduler().RunUntilIdle();
  for (const Sleeper& s : sleepers) EXPECT_EQ(s.woke_at, EmuMs(10)) << "three threads, two CPUs";
}

// A CPU held up in a busy wait (KeStallExecutionProcessor, or the seed's
// stall) keeps its event while the other CPUs go on and time passes; with
// every CPU held, an event that is due waits for the first to come free.
struct Busy {
  ULONG stall_us = 0;
  EmuTime started_at = -1;
  EmuTime ended_at = -1;
};

void BusyEvent(void* context, void*) {
  auto* busy = static_cast<Busy*>(context);
  busy->started_at = EmuWorld::Current().Scheduler().Now();
  if (busy->stall_us != 0) KeStallExecutionProcessor(busy->stall_us);
  busy->ended_at = EmuWorld::Current().Scheduler().Now();
}

TEST(Processors, AHeldCpuKeepsItsEventWhileTheOthersGoOn) {
  struct Case {
    int cpus;
    std::vector<ULONG> stalls_us;  // one event each, event i due at time i
    std::vector<EmuTime> started_at;
    std::vector<EmuTime> ended_at;
  };
  const Case cases[] = {
      {2, {10000, 0}, {0, 1}, {EmuMs(10), 1}},
      {2, {10000, 4000, 0}, {0, 1, 1 + EmuMs(4)}, {EmuMs(10), 1 + EmuMs(4), 1 + EmuMs(4)}},
      {1, {10000, 0}, {0, EmuMs(10)}, {EmuMs(10), EmuMs(10)}},
  };
  for (const Case& c : cases) {
    EmuWorld world(4, EmuFaultOptions::None(), c.cpus);
    std::vector<Busy> events(c.stalls_us.size());
    for (size_t i = 0; i < events.size(); ++i) {
      events[i].stall_us = c.stalls_us[i];
      world.Scheduler().ScheduleAfter(static_cast<EmuTime>(i), DISPATCH_LEVEL, BusyEvent,
                                      &events[i], nullptr, "busy");
    }
    world.Scheduler().RunUntilIdle();
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].started_at, c.started_at[i]) << c.cpus << " CPUs, event " << i;
      EXPECT_EQ(events[i].ended_at, c.ended_at[i]) << c.cpus << " CPUs, event " << i;
    }
    EXPECT_EQ(world.EndOfTestReport(), "");
  }
}

// ---- stops that come at once -------------------------------------------------

TEST(ProcessorsDeathTest, BugCheckStopsAtOnceWithTheSeed) {
  EXPECT_DEATH(
      {
        EmuWorld world(5, EmuFaultOptions::None(), 2);
        KeBugCheckEx(0x1E, 1, 2, 3, 4);
      },
      "bug check 0x0000001e(.|\n)*reproduce with seed=5 cpus=2");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ProcessorsDeathTest, ASanitizerReportNamesTheSeed) {
  EXPECT_DEATH(
      {
        EmuWorld world(21, EmuFaultOptions::None(), 2);
        auto* freed =
            static_cast<volatile LONG*>(ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554));
        *freed = 0;
        ExFreePool(const_cast<LONG*>(freed));
        InterlockedIncrement(freed);
      },
      "heap-use-after-free(.|\n)*reproduce with seed=21 cpus=2");
}
#endif

// The long seed runs use builds without sanitizers, where a crash is a
// plain signal: it too must name the seed that replays it.
TEST(ProcessorsDeathTest, ACrashNamesTheSeed) {
  EXPECT_DEATH(
      {
        EmuWorld world(34, EmuFaultOptions::None(), 2);
        volatile LONG* nowhere = nullptr;
        InterlockedIncrement(nowhere);
      },
      "reproduce with seed=34 cpus=2");
}

void PollForever(void*, void*) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER step;
  step.QuadPart = -EmuMs(50);
  while (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &step) == STATUS_TIMEOUT) {}
}

TEST(ProcessorsDeathTest, AWaitThatNeverEndsStopsAtTheTimeLimit) {
  for (int cpus : {1, 2}) {
    EXPECT_DEATH(
        {
          EmuWorld world(9, EmuFaultOptions::None(), cpus);
          world.SetTimeLimit(EmuSeconds(10));
          world.Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, PollForever, nullptr, nullptr, "poll");
          world.Scheduler().RunUntilIdle();
        },
        "virtual time passed 10 s(.|\n)*reproduce with seed=9");
  }
}

void CountTick(PVOID, PVOID context, PVOID, PVOID) {
  ++*static_cast<int*>(context);
}

void NapTenMs(void* context, void*) {
  LARGE_INTEGER interval;
  interval.QuadPart = -EmuMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  *static_cast<EmuTime*>(context) = EmuWorld::Current().Scheduler().Now();
}

// A machine left alone for longer than the limit, with only a periodic
// timer coming due and nobody waiting, is idle, not hung; a wait after
// that is measured from its own start.
TEST(ProcessorsTimeLimit, AnIdleMachineRunsPastTheLimit) {
  for (int cpus : {1, 2}) {
    SCOPED_TRACE(testing::Message() << cpus << " CPUs");
    EmuWorld world(9, EmuFaultOptions::None(), cpus);
    world.SetTimeLimit(EmuSeconds(10));
    int ticks = 0;
    NDIS_MINIPORT_TIMER timer;
    NdisMInitializeTimer(&timer, nullptr, CountTick, &ticks);
    NdisMSetPeriodicTimer(&timer, 1500);
    world.Scheduler().AdvanceBy(EmuSeconds(25));
    EXPECT_EQ(ticks, 16);
    EmuTime woke_at = -1;
    world.Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, NapTenMs, &woke_at, nullptr, "nap");
    world.Scheduler().AdvanceBy(EmuMs(20));
    EXPECT_EQ(woke_at, EmuSeconds(25) + EmuMs(10));
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&timer, &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(world.EndOfTestReport(), "");
  }
}

TEST(ProcessorsDeathTest, AWaitThatNeverEndsAfterIdleTimeStopsAtTheLimitFromItsStart) {
  for (int cpus : {1, 2}) {
    EXPECT_DEATH(
        {
          EmuWorld world(9, EmuFaultOptions::None(), cpus);
          world.SetTimeLimit(EmuSeconds(10));
          world.Scheduler().AdvanceBy(EmuSeconds(25));
          std::fprintf(stderr, "idle until 25 s\n");
          world.Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, PollForever, nullptr, nullptr, "poll");
          world.Scheduler().RunUntilIdle();
        },
        "idle until 25 s(.|\n)*virtual time passed 10 s while a wait went on \\(since 25000 "
        "ms\\)(.|\n)*reproduce with seed=9");
  }
}

TEST(ProcessorsEnvironment, CpuCountComesFromTheEnvironment) {
  unsetenv("QBX_EMU_CPUS");
  EXPECT_EQ(EmuDefaultCpuCount(), 2);
  setenv("QBX_EMU_CPUS", "4", 1);
  EXPECT_EQ(EmuCpusFromEnvironment(1), 4);
  {
    EmuWorld world(12);
    EXPECT_EQ(world.CpuCount(), 4);
    EXPECT_EQ(world.ReproduceLine(), "reproduce with seed=12 cpus=4");
  }
  unsetenv("QBX_EMU_CPUS");
  EXPECT_EQ(EmuCpusFromEnvironment(1), 1);
}

}  // namespace
