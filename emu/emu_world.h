// The emulated machine of one test: virtual time, the deterministic
// scheduler, the tracked pool, the seed and its fault options, and the
// record of kernel-rule violations. Exactly one EmuWorld exists at a time;
// the kernel calls of ke.h/io.h/usb.h act on it.
//
// Determinism: nothing here reads the host clock or iterates a hash map.
// One seed and one CPU count fix the order of simultaneous events, every
// injected fault and every interleaving of the virtual CPUs, so a failing
// run is replayed by constructing the world with what ReproduceLine()
// prints ("reproduce with seed=N cpus=M").
//
// Processors. A world has 1 to 4 virtual CPUs (EmuWorld's third argument;
// EmuDefaultCpuCount() reads QBX_EMU_CPUS and is 2 without it).
//   - One CPU: every event runs to its end on the test's own stack, and a
//     wait runs the other events nested inside it.
//   - Several CPUs: each DPC, completion, timer and work item runs on a fiber
//     of its own on the CPU the seed picks, with that CPU's IRQL; the test's
//     own code is a passive-level thread on a CPU too. At every kernel call
//     where a real processor could be overtaken (spin lock acquire and
//     release, interlocked operations, IoCallDriver and the completion it
//     triggers, DPC queueing and removal, event set and wait, timer set and
//     cancel, pool free) the seed may let another CPU run first, or hold
//     an event's CPU up while time passes (stall_ppm). A wait
//     blocks its thread and frees the CPU; a spin lock held on one CPU makes
//     another spin. So a completion routine can run on one CPU while the
//     submitter is still inside IoCallDriver on another, and a DPC can still
//     be running when KeRemoveQueueDpc returns; AddressSanitizer then sees a
//     block freed on one CPU and used on another.
//   - Virtual time moves only when no CPU has anything to run at the
//     current time.
// A wait that can never end (virtual time moving on for TimeLimit(), one
// hour by default, while some wait is under way) and a bug check stop the
// process at once with the report and the seed. Time that passes while
// nobody waits (an idle machine whose periodic timers come due) counts
// for nothing.
//
// Randomised runs, the way the driver's schedule tests use this:
//
//   for (std::uint64_t seed : EmuSeedsFromEnvironment(200)) {
//     EmuWorld world(seed, EmuFaultOptions::FromSeed(seed));
//     world.SetFaultsEnabled(false);           // open the device cleanly...
//     ... open ...
//     world.SetFaultsEnabled(true);            // ...then let the seed break things
//     world.Scheduler().SetStepHook([&] { CheckInvariants(); });  // after every event
//     for (int step = 0; step < N; ++step) { drive the device; world.Scheduler().RunSteps(k); }
//     ... close ...
//     EXPECT_EQ(world.EndOfTestReport(), "");  // ends with "reproduce with seed=N"
//   }
//
// The step hook runs after every event, nested ones inside waits included;
// an invariant that fails can call world.ReportViolation so the failure is
// reported with the rest. QBX_EMU_SEED=N replays one seed, QBX_EMU_SEEDS and
// QBX_EMU_FIRST_SEED pick a range (EmuSeedsFromEnvironment).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/ke.h"

// Virtual time in units of 100 ns since the world started.
using EmuTime = LONGLONG;
constexpr EmuTime EmuUs(LONGLONG us) {
  return us * 10;
}
constexpr EmuTime EmuMs(LONGLONG ms) {
  return ms * 10000;
}
constexpr EmuTime EmuSeconds(LONGLONG s) {
  return s * 10000000;
}

// The CPU count a world gets when the test names none: QBX_EMU_CPUS, or 2.
int EmuDefaultCpuCount();

// splitmix64: small, fast, and the same on every host.
class EmuRandom {
 public:
  explicit EmuRandom(std::uint64_t seed = 0) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, bound); 0 when bound is 0.
  std::uint64_t Below(std::uint64_t bound);
  // True with probability per_million / 1e6.
  bool Chance(ULONG per_million);

 private:
  std::uint64_t state_;
};

// What the seed may break. Probabilities are per million occasions.
struct EmuFaultOptions {
  bool shuffle_simultaneous = true;        // random order among events due at the same time
  bool inline_control_completion = false;  // control requests complete inside IoCallDriver
  ULONG submit_fail_ppm = 0;               // a data-transfer URB is refused by IoCallDriver
  ULONG transfer_halt_ppm = 0;             // a data transfer the function completes ends stalled
  ULONG transfer_error_ppm = 0;            // ... ends with a non-halting error
  ULONG port_reset_fail_ppm = 0;           // IOCTL_INTERNAL_USB_RESET_PORT fails
  ULONG pipe_request_fail_ppm = 0;         // RESET_PIPE / CLEAR_FEATURE fail
  ULONG allocation_fail_ppm = 0;           // pool allocations and IoAllocateIrp return NULL
  EmuTime completion_latency_max = 0;      // extra random delay before a completion arrives
  ULONG inline_completion_ppm = 0;         // a transfer the function ends at once completes inside
                                           // IoCallDriver, in the submitter's context
  ULONG switch_ppm = 300000;               // several CPUs: a kernel call lets another CPU run first
  // Several CPUs: at a kernel call, the CPU running a DPC, timer, completion
  // or work item is held up (an interrupt storm, the hypervisor) for up to
  // stall_max of virtual time while the other CPUs go on and time passes.
  ULONG stall_ppm = 0;
  EmuTime stall_max = 0;

  // Only the shuffle; nothing fails.
  static EmuFaultOptions None();
  // Swarm testing: each fault switched on or off and given a rate by the
  // seed, so different seeds stress different mixes.
  static EmuFaultOptions FromSeed(std::uint64_t seed);
  std::string Describe() const;
};

using EmuEventRoutine = void (*)(void* context, void* argument);
using EmuEventId = ULONGLONG;  // 0 means none

class EmuWorld;

// Events run at the IRQL they were scheduled with (PASSIVE_LEVEL for work
// items, DISPATCH_LEVEL for DPCs, timers and USB completions). Running an
// event moves virtual time to its due time; events due at the same time run
// in an order the seed decides. Storage is recycled, so steady-state
// scheduling allocates nothing (the std::function overload does).
class EmuScheduler {
 public:
  EmuTime Now() const { return now_; }

  EmuEventId ScheduleAt(EmuTime time, KIRQL irql, EmuEventRoutine routine, void* context,
                        void* argument, const char* label);
  EmuEventId ScheduleAfter(EmuTime delay, KIRQL irql, EmuEventRoutine routine, void* context,
                           void* argument, const char* label) {
    return ScheduleAt(now_ + delay, irql, routine, context, argument, label);
  }
  // Convenience for tests and set-up code; allocates.
  EmuEventId ScheduleAt(EmuTime time, KIRQL irql, std::function<void()> action, const char* label);

  // FALSE if the event already ran or was cancelled.
  bool Cancel(EmuEventId id);
  bool IsPending(EmuEventId id) const;
  size_t PendingCount() const { return live_count_; }
  // Due time of the next event; FALSE when none is scheduled.
  bool NextEventTime(EmuTime* time) const;

  // Runs the next event, moving time to it; FALSE when nothing is scheduled.
  bool Step();
  // Runs up to n events; returns how many ran.
  size_t RunSteps(size_t n);
  // Runs everything due at or before Now(), including what those events
  // schedule for now, without moving time. A run longer than max_steps is a
  // violation (a livelock in virtual time).
  size_t RunUntilIdle(size_t max_steps = 1000000);
  // Runs every event due up to Now() + delta, then sets the time to exactly that.
  size_t AdvanceBy(EmuTime delta);
  size_t AdvanceTo(EmuTime time);
  // Runs events until done() holds or the time reaches limit (absolute);
  // returns done().
  bool RunUntil(const std::function<bool()>& done, EmuTime limit);

  // One CPU: called after every event, nested ones inside waits included.
  // Several CPUs: called each time a CPU stops (at a switch, a wait, the end
  // of an event), with the other CPUs stopped at kernel calls of their own.
  // The place for invariant checks of randomised runs.
  void SetStepHook(std::function<void()> hook) { step_hook_ = std::move(hook); }
  // Keeps the labels of events as they run (for determinism checks).
  void SetTraceEnabled(bool enabled) { trace_enabled_ = enabled; }
  const std::vector<std::string>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  ULONGLONG StepsRun() const { return steps_run_; }
  // Depth of event runs nested inside waits (0 at the test's top level).
  int NestingDepth() const { return nesting_; }
  int CpuCount() const { return cpu_count_; }
  // The CPU the caller runs on (0 with one CPU); -1 in the step hook.
  int CurrentCpu() const;

  // ---- used by the kernel calls ----
  // Waits (at PASSIVE_LEVEL) until signalled() or deadline (absolute, or -1
  // for none); consume, if not NULL, takes the signal as the wait is
  // satisfied. Returns TRUE if signalled. One CPU runs the other events
  // meanwhile; several CPUs block the caller and free its CPU.
  bool WaitUntil(bool (*signalled)(void* object), void* object, EmuTime deadline,
                 void (*consume)(void* object) = nullptr);
  void MoveTimeTo(EmuTime time);
  // The caller's CPU busy for duration: with several CPUs an event keeps its
  // CPU while the others run; otherwise time just moves on.
  void HoldCpu(EmuTime duration);
  // A kernel call where another CPU may overtake this one (several CPUs).
  void SwitchPoint() {
    if (processors_ != nullptr) SwitchPointSlow();
  }
  // Several CPUs: spins until *lock is free (the holder runs meanwhile).
  // FALSE when it never will be (reported).
  bool SpinUntilFree(volatile KSPIN_LOCK* lock);
  // Identity of the running thread or event, for spin lock owners (1 with
  // one CPU).
  ULONG_PTR CurrentRunId() const;

  struct Processors;

 private:
  friend class EmuWorld;
  struct Slot {
    EmuTime time = 0;
    std::uint64_t order = 0;
    EmuEventId id = 0;  // 0 when free
    KIRQL irql = 0;
    EmuEventRoutine routine = nullptr;
    void* context = nullptr;
    void* argument = nullptr;
    const char* label = nullptr;
    std::function<void()> action;
  };
  struct HeapEntry {
    EmuTime time;
    std::uint64_t order;
    EmuEventId id;
    std::uint32_t slot;
  };
  EmuScheduler(EmuWorld& world, int cpus);
  ~EmuScheduler();
  bool PopNext(EmuTime limit, HeapEntry* out);
  // The next event due at or before limit (-1: any), without taking it.
  bool PeekNext(EmuTime limit, EmuTime* time, KIRQL* irql);
  void RunSlot(std::uint32_t slot_index);
  static bool HeapLess(const HeapEntry& a, const HeapEntry& b);
  void SetNow(EmuTime time);
  void SwitchPointSlow();

  EmuWorld& world_;
  int cpu_count_ = 1;
  std::unique_ptr<Processors> processors_;  // several CPUs only
  EmuTime now_ = 0;
  EmuEventId next_id_ = 1;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<HeapEntry> heap_;
  size_t live_count_ = 0;
  ULONGLONG steps_run_ = 0;
  int nesting_ = 0;
  int waits_under_way_ = 0;    // WaitUntil calls not yet returned, on any CPU
  EmuTime last_unwaited_ = 0;  // the latest time reached with none under way
  bool trace_enabled_ = false;
  std::vector<std::string> trace_;
  std::function<void()> step_hook_;
};

// Tracked pool memory (ExAllocatePoolWithTag and friends).
class EmuPool {
 public:
  // NULL under an injected failure. Fresh blocks hold a 0xA5 pattern.
  void* Allocate(SIZE_T bytes, ULONG tag);
  // Memory the emulated I/O manager hands out on the caller's behalf (IRPs):
  // tracked for leaks but exempt from the zero-fill rule when freed.
  void* AllocateSystem(SIZE_T bytes, ULONG tag);
  // Frees a block; records a violation for an unknown block (double free),
  // a tag other than expected_tag (when not 0), or non-zero contents.
  void Free(void* block, ULONG expected_tag);

  // The n-th allocation from now on (1 = the next) fails; 0 disarms.
  void FailNthAllocation(ULONG n) { fail_countdown_ = n; }
  ULONGLONG AllocationCount() const { return allocations_; }
  ULONGLONG FreeCount() const { return frees_; }
  size_t OutstandingCount(ULONG tag = 0) const;
  size_t OutstandingBytes(ULONG tag = 0) const;
  // One line per block still allocated (tag, size, allocation number).
  std::string LeakReport() const;
  bool Owns(const void* block) const;

 private:
  friend class EmuWorld;
  struct Block {
    void* address;
    SIZE_T bytes;
    ULONG tag;
    ULONGLONG serial;
    bool system;
  };
  explicit EmuPool(EmuWorld& world) : world_(world) {}
  void* AllocateBlock(SIZE_T bytes, ULONG tag, bool system);
  EmuWorld& world_;
  std::vector<Block> blocks_;  // sorted by address
  ULONGLONG allocations_ = 0;
  ULONGLONG frees_ = 0;
  ULONG fail_countdown_ = 0;
};

class EmuWorld {
 public:
  explicit EmuWorld(std::uint64_t seed, EmuFaultOptions faults = EmuFaultOptions::None(),
                    int cpus = EmuDefaultCpuCount());
  ~EmuWorld();
  EmuWorld(const EmuWorld&) = delete;
  EmuWorld& operator=(const EmuWorld&) = delete;

  // The world the kernel calls act on; aborts the process when there is none.
  static EmuWorld& Current();
  static bool Exists();

  std::uint64_t Seed() const { return seed_; }
  int CpuCount() const { return scheduler_.CpuCount(); }
  std::string ReproduceLine() const;  // "reproduce with seed=N cpus=M"
  EmuScheduler& Scheduler() { return scheduler_; }
  EmuPool& Pool() { return pool_; }
  const EmuFaultOptions& Faults() const { return faults_; }
  // Injected faults act only while enabled (on by default), so a test can
  // start the device cleanly and then let the seed break things.
  void SetFaultsEnabled(bool enabled) { faults_enabled_ = enabled; }
  bool FaultsEnabled() const { return faults_enabled_; }
  // Draws a fault decision from the seed's fault stream; always FALSE while
  // faults are disabled or per_million is 0.
  bool InjectFault(ULONG per_million);
  EmuRandom& OrderRandom() { return order_random_; }
  EmuRandom& FaultRandom() { return fault_random_; }
  // An independent stream for a component (the simulated device), derived
  // from the seed and the salt.
  EmuRandom NewStream(std::uint64_t salt) const;

  // ---- rule violations ----
  void ReportViolation(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::vector<std::string>& Violations() const { return violations_; }
  void ClearViolations() { violations_.clear(); }
  // Abort at the first violation (with the seed) instead of recording it.
  void SetAbortOnViolation(bool abort_on_violation) { abort_on_violation_ = abort_on_violation; }
  // Something the run cannot go on from (a wait that never ends, a bug
  // check, a deadlock): prints the report and the seed, then aborts.
  [[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Virtual time that may pass while waits go on without a moment in which
  // none does; past it the run counts as hung (Fatal).
  void SetTimeLimit(EmuTime limit) { time_limit_ = limit; }
  EmuTime TimeLimit() const { return time_limit_; }
  // Everything wrong at the end of a test: violations, blocks still
  // allocated, spin locks still held, IRQL not back at PASSIVE_LEVEL. Empty
  // when clean; otherwise ends with ReproduceLine().
  std::string EndOfTestReport() const;

  // ---- state the kernel calls keep ----
  // IRQL and spin locks of the running thread or event (its CPU's).
  KIRQL Irql() const { return *irql_; }
  void SetIrql(KIRQL irql) { *irql_ = irql; }
  int SpinLocksHeld() const { return static_cast<int>(held_locks_->size()); }
  const std::vector<std::string>& DebugLog() const { return debug_log_; }
  void AddDebugLine(std::string line);
  // Symbolic links created with IoCreateSymbolicLink (link -> device name).
  bool HasSymbolicLink(std::u16string_view link) const;
  std::u16string SymbolicLinkTarget(std::u16string_view link) const;

  // Internal to the emulator's kernel calls.
  struct Internals;
  Internals& internals() { return *internals_; }
  std::vector<KSPIN_LOCK*>& held_locks() { return *held_locks_; }
  // The scheduler points these at the running thread's state.
  void SetExecutionState(KIRQL* irql, std::vector<KSPIN_LOCK*>* held_locks) {
    irql_ = irql;
    held_locks_ = held_locks;
  }

 private:
  std::uint64_t seed_;
  EmuFaultOptions faults_;
  bool faults_enabled_ = true;
  EmuRandom order_random_;
  EmuRandom fault_random_;
  KIRQL own_irql_ = PASSIVE_LEVEL;
  std::vector<KSPIN_LOCK*> own_held_locks_;
  KIRQL* irql_ = &own_irql_;
  std::vector<KSPIN_LOCK*>* held_locks_ = &own_held_locks_;
  EmuTime time_limit_ = EmuSeconds(3600);
  EmuScheduler scheduler_;
  EmuPool pool_;
  std::vector<std::string> violations_;
  std::vector<std::string> debug_log_;
  bool abort_on_violation_ = false;
  std::unique_ptr<Internals> internals_;
};

// Seeds for a randomised test: QBX_EMU_SEED=N runs just that seed (replay);
// otherwise QBX_EMU_SEEDS=count (or default_count) seeds starting at
// QBX_EMU_FIRST_SEED (default 1).
std::vector<std::uint64_t> EmuSeedsFromEnvironment(size_t default_count);

// CPUs of a world: QBX_EMU_CPUS (1 to 4), or default_count without it.
int EmuCpusFromEnvironment(int default_count);
