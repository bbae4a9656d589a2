/*
 * Runs a simulated kernel world driven by a seed: random streams, fault rates, a virtual-time
 * event queue, a pool that checks how blocks are freed, and a violation report. Events sit in
 * slots_ and are ranked by heap_, whose entries name a slot by index and id; running one moves
 * virtual time to it and calls its routine. With several CPUs the driving and waiting calls go to
 * Processors, otherwise events run on the caller's stack. Violations gather in the world until
 * EndOfTestReport, unless it is set to abort on the first.
 */
#include "emu/emu_world.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "emu/emu_internal.h"
#include "emu/emu_processors.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define EMU_SANITIZER_DEATH_CALLBACK 1
#else
#define EMU_SANITIZER_DEATH_CALLBACK 0
#endif

namespace {
EmuWorld* g_current_world = nullptr;

// A sanitizer that stops the process (a use on one CPU of what another
// freed) reports from outside the world, and so does a crash in a build
// without sanitizers (the long seed runs): the line that replays the run is
// written then, from a buffer filled when the world was made.
char g_reproduce_line[96];
#if EMU_SANITIZER_DEATH_CALLBACK
void WriteReproduceLine() {
  if (g_current_world != nullptr) std::fprintf(stderr, "%s\n", g_reproduce_line);
}
#else
void WriteReproduceLineAndCrash(int signal_number) {
  if (g_current_world != nullptr) {
    // Only async-signal-safe calls here; the handler was reset on entry, so
    // raising the signal again ends the process as the crash would have.
    const std::size_t length = std::strlen(g_reproduce_line);
    // The newline overwrites the terminator; write takes a length and needs none.
    g_reproduce_line[length] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, g_reproduce_line, length + 1);
  }
  raise(signal_number);
}

void InstallCrashReport() {
  struct sigaction action {};
  action.sa_handler = WriteReproduceLineAndCrash;
  // SA_NODEFER leaves the signal unblocked inside its own handler, so the raise there takes effect
  // at once, with the default action that SA_RESETHAND has restored.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // SIGABRT is not in the list: Fatal and an aborting ReportViolation print the reproducing line
  // themselves before they call abort.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    sigaction(signal_number, &action, nullptr);
}
#endif
// Non-zero, so code that expects zeroed memory reads garbage, and a block its owner never wrote
// fails the zero-fill check in Free.
constexpr UCHAR kFreshPoolPattern = 0xA5;
}  // namespace

// ---- EmuRandom ----------------------------------------------------------------

std::uint64_t EmuRandom::Next() {
  // The state only steps by a constant; the lines below scramble a copy of it, as in SplitMix64.
  // Equal starting states therefore give equal sequences.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The result lies in 0 to bound - 1. A zero bound answers 0 without a draw, so the stream does not
// advance.
std::uint64_t EmuRandom::Below(std::uint64_t bound) {
  return bound == 0 ? 0 : Next() % bound;
}

// With 20000, the draws 0 to 19999 out of a million succeed, about 2%. A rate of 0 consumes no
// draw; 1000000 or more always succeeds.
bool EmuRandom::Chance(ULONG per_million) {
  if (per_million == 0) return false;
  return Below(1000000) < per_million;
}

// ---- EmuFaultOptions ------------------------------------------------------------

EmuFaultOptions EmuFaultOptions::None() {
  return EmuFaultOptions{};
}

// The random options are drawn from one stream in the order written here, so adding, removing or
// moving a draw changes what existing seeds stand for.
EmuFaultOptions EmuFaultOptions::FromSeed(std::uint64_t seed) {
  EmuRandom random(seed ^ 0x5eedfa017ull);
  EmuFaultOptions options;
  // Gives 0 or a rate from 1 to max_ppm; rate(20000) thus stays at or below 2%. The zero case
  // takes one draw and the other two, which shifts the options that follow.
  auto rate = [&random](ULONG max_ppm) -> ULONG {
    // About half the seeds leave each fault off, so rare paths and clean
    // paths both get runs.
    if (random.Below(2) == 0) return 0;
    return static_cast<ULONG>(1 + random.Below(max_ppm));
  };
  options.shuffle_simultaneous = true;
  options.inline_control_completion = random.Below(2) == 1;
  options.submit_fail_ppm = rate(20000);
  options.transfer_halt_ppm = rate(20000);
  options.transfer_error_ppm = rate(20000);
  options.port_reset_fail_ppm = rate(300000);
  options.pipe_request_fail_ppm = rate(100000);
  options.allocation_fail_ppm = 0;  // start-up failures are driven explicitly
  options.completion_latency_max =
      random.Below(2) == 0 ? 0 : EmuUs(static_cast<LONGLONG>(random.Below(3000)));
  options.inline_completion_ppm = rate(300000);
  // From rare switches (long runs on one CPU) to a switch at almost every
  // kernel call.
  const ULONG switch_rates[] = {20000, 100000, 300000, 600000, 950000};
  options.switch_ppm = switch_rates[random.Below(5)];
  // A quarter of the seeds hold CPUs up for up to 20 ms at a time.
  if (random.Below(4) == 0) {
    options.stall_ppm = static_cast<ULONG>(1 + random.Below(20000));
    options.stall_max = EmuUs(static_cast<LONGLONG>(1 + random.Below(20000)));
  }
  return options;
}

std::string EmuFaultOptions::Describe() const {
  char text[480];
  std::snprintf(text, sizeof text,
                "shuffle=%d inline_control=%d submit_fail=%u halt=%u error=%u port_reset_fail=%u "
                "pipe_request_fail=%u alloc_fail=%u latency_max=%lld inline_completion=%u "
                "switch=%u stall=%u stall_max=%lld",
                shuffle_simultaneous ? 1 : 0, inline_control_completion ? 1 : 0, submit_fail_ppm,
                transfer_halt_ppm, transfer_error_ppm, port_reset_fail_ppm, pipe_request_fail_ppm,
                allocation_fail_ppm, static_cast<long long>(completion_latency_max),
                inline_completion_ppm, switch_ppm, stall_ppm, static_cast<long long>(stall_max));
  return text;
}

// ---- EmuScheduler -------------------------------------------------------------------

EmuScheduler::EmuScheduler(EmuWorld& world, int cpus) : world_(world), cpu_count_(cpus) {
  slots_.reserve(256);
  heap_.reserve(256);
  // A null processors_ is what the other methods test to choose the single-CPU path.
  if (cpus > 1) processors_ = std::make_unique<Processors>(*this, world, cpus);
}

// Defined here because destroying the unique_ptr needs the complete Processors type.
EmuScheduler::~EmuScheduler() = default;

// Moves virtual time forward only. An earlier time is ignored, so callers may pass a deadline or
// an event time that a nested wait has already overtaken.
void EmuScheduler::SetNow(EmuTime time) {
  if (time <= now_) return;
  now_ = time;
  // An idle machine (nobody waits; only timers come due) may run for ever.
  // Only time that passes while waits go on, without a moment between in
  // which none did, tells of a wait nobody can end.
  if (waits_under_way_ == 0) {
    last_unwaited_ = now_;
    return;
  }
  // With a limit of 60 s and last_unwaited_ at 5 s, reaching 65 s passes and reaching 66 s is
  // fatal.
  if (now_ - last_unwaited_ > world_.TimeLimit())
    world_.Fatal(
        "virtual time passed %lld s while a wait went on (since %lld ms): a wait that "
        "never ends?",
        static_cast<long long>(world_.TimeLimit() / EmuSeconds(1)),
        static_cast<long long>(last_unwaited_ / EmuMs(1)));
}

// With several CPUs this is -1 while the scheduling loop itself runs, so the result is not always
// usable as an index.
int EmuScheduler::CurrentCpu() const {
  return processors_ != nullptr ? processors_->CurrentCpu() : 0;
}

ULONG_PTR EmuScheduler::CurrentRunId() const {
  return processors_ != nullptr ? processors_->Current()->id : 1;
}

// Uses processors_ unchecked: call it only in a world with several CPUs.
void EmuScheduler::SwitchPointSlow() {
  processors_->SwitchPoint();
}

// FALSE at once with a single CPU, where no other CPU could release the lock while this one spins.
bool EmuScheduler::SpinUntilFree(volatile KSPIN_LOCK* lock) {
  if (processors_ == nullptr) return false;
  return processors_->Spin(lock);
}

// Reports the earliest live event due by limit and leaves it queued; a negative limit means no
// bound. Cancelled entries met at the top are discarded, so the heap may shrink even when the
// answer is FALSE.
bool EmuScheduler::PeekNext(EmuTime limit, EmuTime* time, KIRQL* irql) {
  while (!heap_.empty()) {
    const HeapEntry& top = heap_.front();
    if (slots_[top.slot].id != top.id) {  // cancelled
      std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
      heap_.pop_back();
      continue;
    }
    if (limit >= 0 && top.time > limit) return false;
    *time = top.time;
    *irql = slots_[top.slot].irql;
    return true;
  }
  return false;
}

bool EmuScheduler::HeapLess(const HeapEntry& a, const HeapEntry& b) {
  // std::push_heap builds a max-heap; invert so the earliest is on top.
  if (a.time != b.time) return a.time > b.time;
  // With shuffling on, order is a random draw; otherwise it is the id, which gives scheduling
  // order. The id also settles equal draws, so the ranking never depends on the heap's layout.
  if (a.order != b.order) return a.order > b.order;
  return a.id > b.id;
}

EmuEventId EmuScheduler::ScheduleAt(EmuTime time, KIRQL irql, EmuEventRoutine routine,
                                    void* context, void* argument, const char* label) {
  // A time already past counts as now: asking for 90 at time 100 gives 100.
  if (time < now_) time = now_;
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.time = time;
  // Each use of a slot gets a fresh id, so a heap entry left by a cancelled event does not match
  // the slot's next occupant.
  slot.id = next_id_++;
  // Shuffling costs one draw for each event scheduled, whether or not it ever runs.
  slot.order = world_.Faults().shuffle_simultaneous ? world_.OrderRandom().Next() : slot.id;
  slot.irql = irql;
  slot.routine = routine;
  slot.context = context;
  slot.argument = argument;
  slot.label = label;
  heap_.push_back(HeapEntry{slot.time, slot.order, slot.id, index});
  std::push_heap(heap_.begin(), heap_.end(), HeapLess);
  ++live_count_;
  return slot.id;
}

namespace {
void RunStoredAction(void* context, void*) {
  auto* action = static_cast<std::function<void()>*>(context);
  (*action)();
}
}  // namespace

EmuEventId EmuScheduler::ScheduleAt(EmuTime time, KIRQL irql, std::function<void()> action,
                                    const char* label) {
  // The slot is known only through the returned id, so the action is attached afterwards. Nothing
  // runs in between, and the null context is never used.
  EmuEventId id = ScheduleAt(time, irql, RunStoredAction, nullptr, nullptr, label);
  for (Slot& slot : slots_) {
    if (slot.id == id) {
      slot.action = std::move(action);
      slot.context = &slot.action;  // fixed up again in RunSlot (slots may move)
      break;
    }
  }
  return id;
}

bool EmuScheduler::Cancel(EmuEventId id) {
  // Freed slots carry id 0, so a search for it would match one of them.
  if (id == 0) return false;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].id == id) {
      // The heap entry stays behind. Its id no longer matches the slot, and PeekNext or PopNext
      // drops it when it reaches the top.
      slots_[i].id = 0;
      // Releases whatever the stored function had captured.
      slots_[i].action = nullptr;
      free_slots_.push_back(i);
      --live_count_;
      return true;
    }
  }
  return false;
}

bool EmuScheduler::IsPending(EmuEventId id) const {
  if (id == 0) return false;
  for (const Slot& slot : slots_)
    if (slot.id == id) return true;
  return false;
}

bool EmuScheduler::NextEventTime(EmuTime* time) const {
  // Cancelled entries stay in the heap until popped; look past them.
  EmuTime best = 0;
  bool found = false;
  // A heap only ranks parents against children, and this const method cannot pop. Once the front
  // is cancelled, the earliest live entry has to be searched for.
  for (const HeapEntry& entry : heap_) {
    if (slots_[entry.slot].id != entry.id) continue;
    if (!found || entry.time < best) {
      best = entry.time;
      found = true;
    }
  }
  if (found && time != nullptr) *time = best;
  return found;
}

// Takes the earliest live event due by limit off the heap; a negative limit means no bound. Its
// slot stays occupied until RunSlot frees it, so a popped entry must be run.
bool EmuScheduler::PopNext(EmuTime limit, HeapEntry* out) {
  while (!heap_.empty()) {
    HeapEntry top = heap_.front();
    if (slots_[top.slot].id != top.id) {  // cancelled
      std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
      heap_.pop_back();
      continue;
    }
    if (limit >= 0 && top.time > limit) return false;
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
    heap_.pop_back();
    *out = top;
    return true;
  }
  return false;
}

// Runs one popped event to its end on the caller's stack, at the event's own IRQL, then checks
// that it gave back its locks and IRQL. If a wait has already taken time past the slot's time, the
// event simply runs late.
void EmuScheduler::RunSlot(std::uint32_t index) {
  Slot& slot = slots_[index];
  SetNow(slot.time);
  // All fields are copied out first: the routine may schedule events, which can reuse this slot or
  // reallocate slots_.
  KIRQL irql = slot.irql;
  EmuEventRoutine routine = slot.routine;
  void* context = slot.context;
  void* argument = slot.argument;
  const char* label = slot.label;
  std::function<void()> action = std::move(slot.action);
  slot.action = nullptr;
  // Freed before the call, so the running event no longer counts as pending: Cancel and IsPending
  // on its own id answer FALSE.
  slot.id = 0;
  free_slots_.push_back(index);
  --live_count_;
  // The stored function now lives in this frame, so the context that pointed into the slot is
  // redirected to it.
  if (action) context = &action;

  if (trace_enabled_) trace_.emplace_back(label != nullptr ? label : "?");
  KIRQL saved_irql = world_.Irql();
  size_t saved_locks = world_.held_locks().size();
  world_.SetIrql(irql);
  ++nesting_;
  routine(context, argument);
  --nesting_;
  if (world_.held_locks().size() > saved_locks) {
    world_.ReportViolation("event '%s' returned holding %zu spin lock(s)", label ? label : "?",
                           world_.held_locks().size() - saved_locks);
    // Only locks beyond those held on entry are zeroed and forgotten; the ones of the interrupted
    // code remain held.
    for (size_t i = saved_locks; i < world_.held_locks().size(); ++i) *world_.held_locks()[i] = 0;
    world_.held_locks().resize(saved_locks);
  }
  if (world_.Irql() != irql)
    world_.ReportViolation("event '%s' returned at IRQL %d instead of %d", label ? label : "?",
                           world_.Irql(), irql);
  // Restored even after a violation, so the interrupted code goes on at the IRQL it had.
  world_.SetIrql(saved_irql);
  ++steps_run_;
  if (step_hook_) step_hook_();
}

bool EmuScheduler::Step() {
  if (processors_ != nullptr) return RunSteps(1) == 1;
  HeapEntry entry;
  if (!PopNext(-1, &entry)) return false;
  RunSlot(entry.slot);
  return true;
}

// Runs up to n events whatever their time, moving time as needed; a result below n means the work
// ran out first.
size_t EmuScheduler::RunSteps(size_t n) {
  if (processors_ != nullptr) {
    Processors::Drive drive;
    drive.horizon = Processors::Drive::Horizon::kNone;
    drive.max_events = n;
    return processors_->DriveMain(drive);
  }
  size_t ran = 0;
  while (ran < n && Step()) ++ran;
  return ran;
}

size_t EmuScheduler::RunUntilIdle(size_t max_steps) {
  if (processors_ != nullptr) {
    Processors::Drive drive;
    drive.horizon = Processors::Drive::Horizon::kNow;
    drive.livelock_events = max_steps;
    return processors_->DriveMain(drive);
  }
  size_t ran = 0;
  HeapEntry entry;
  // now_ is read afresh each round. A wait inside an event may have moved it, and what fell due
  // meanwhile runs as well.
  while (PopNext(now_, &entry)) {
    RunSlot(entry.slot);
    if (++ran >= max_steps) {
      world_.ReportViolation("more than %zu events at time %lld without time moving (livelock)",
                             max_steps, static_cast<long long>(now_));
      break;
    }
  }
  return ran;
}

// Runs the events due up to and including time, among them those scheduled on the way. An event
// due later stays queued.
size_t EmuScheduler::AdvanceTo(EmuTime time) {
  if (processors_ != nullptr) {
    Processors::Drive drive;
    drive.horizon = Processors::Drive::Horizon::kFixed;
    drive.until = time;
    return processors_->DriveMain(drive);
  }
  size_t ran = 0;
  HeapEntry entry;
  while (PopNext(time, &entry)) {
    RunSlot(entry.slot);
    ++ran;
  }
  // Covers the stretch after the last event. If a wait inside an event went beyond time, now_
  // stays where it is.
  SetNow(time);
  return ran;
}

size_t EmuScheduler::AdvanceBy(EmuTime delta) {
  return AdvanceTo(now_ + delta);
}

// The condition is tested before each event, so one that already holds runs nothing. When no event
// is left within limit, time moves to limit and the condition is asked once more, since it may
// depend on time.
bool EmuScheduler::RunUntil(const std::function<bool()>& done, EmuTime limit) {
  if (processors_ != nullptr) {
    Processors::Drive drive;
    drive.horizon = Processors::Drive::Horizon::kFixed;
    drive.until = limit;
    drive.done = &done;
    processors_->DriveMain(drive);
    return done();
  }
  HeapEntry entry;
  while (!done()) {
    if (!PopNext(limit, &entry)) {
      SetNow(limit);
      return done();
    }
    RunSlot(entry.slot);
  }
  return true;
}

void EmuScheduler::MoveTimeTo(EmuTime time) {
  SetNow(time);
}

// Hold refuses for the test's own thread. In that case, as with a single CPU, time jumps by
// duration and no event runs in between; those that fell due meanwhile run late.
void EmuScheduler::HoldCpu(EmuTime duration) {
  if (processors_ != nullptr && processors_->Hold(duration)) return;
  MoveTimeTo(now_ + duration);
}

// On one CPU a wait runs other events on the waiter's stack until the object is signalled or the
// deadline passes; a negative deadline means no time-out. An event run here may wait too, and the
// outer wait resumes only when that one ends. With an outer deadline of 100 and an inner wait
// lasting until 500, the outer returns at 500. consume is called only when the wait succeeds.
bool EmuScheduler::WaitUntil(bool (*signalled)(void* object), void* object, EmuTime deadline,
                             void (*consume)(void* object)) {
  // Counted for the time limit (SetNow) until this wait returns, on a
  // fiber of its own too.
  struct UnderWay {
    int& count;
    explicit UnderWay(int& c) : count(c) { ++count; }
    ~UnderWay() { --count; }
  } under_way(waits_under_way_);
  if (processors_ != nullptr) return processors_->Wait(signalled, object, deadline, consume);
  auto take = [&]() {
    if (consume != nullptr) consume(object);
    return true;
  };
  constexpr int kMaxWaitNesting = 64;
  // Each nested wait adds stack frames. Beyond this depth the wait runs no more events and
  // succeeds only if the object is signalled already.
  if (nesting_ > kMaxWaitNesting) {
    world_.ReportViolation("waits nested more than %d deep", kMaxWaitNesting);
    return signalled(object) && take();
  }
  constexpr size_t kMaxEventsWithoutTimeMoving = 1000000;
  size_t still = 0;
  EmuTime last = now_;
  HeapEntry entry;
  for (;;) {
    if (signalled(object)) return take();
    // Counts rounds at one moment and starts over when time moves, so a long wait with time
    // passing is no livelock.
    if (now_ != last) {
      last = now_;
      still = 0;
    } else if (++still > kMaxEventsWithoutTimeMoving) {
      world_.ReportViolation(
          "a wait ran more than %zu events at time %lld without time moving (livelock)",
          kMaxEventsWithoutTimeMoving, static_cast<long long>(now_));
      return false;
    }
    if (!PopNext(deadline, &entry)) {
      // With no deadline and an empty queue, no further event could signal the object, so the wait
      // fails instead of looping for ever.
      if (deadline < 0) {
        world_.ReportViolation("wait without time-out on an object nothing can signal any more");
        return false;
      }
      SetNow(deadline);
      // An object that is signalled by the time the deadline is reached still counts as a success
      // and is consumed.
      return signalled(object) && take();
    }
    RunSlot(entry.slot);
  }
}

// ---- EmuPool ------------------------------------------------------------------------

void* EmuPool::AllocateBlock(SIZE_T bytes, ULONG tag, bool system) {
  // A countdown of 3 lets two allocations through and fails the third; it then rests at 0 and only
  // the random fault remains.
  if (fail_countdown_ > 0 && --fail_countdown_ == 0) return nullptr;
  if (world_.InjectFault(world_.Faults().allocation_fail_ppm)) return nullptr;
  // A request for 0 bytes still gets an address of its own, which Free can look up.
  void* address = std::malloc(bytes == 0 ? 1 : bytes);
  if (address == nullptr) return nullptr;
  std::memset(address, system ? 0 : kFreshPoolPattern, bytes);
  ++allocations_;
  // Kept sorted by address, because Owns and Free search by halves. The serial number records the
  // order of allocation.
  blocks_.insert(
      std::upper_bound(blocks_.begin(), blocks_.end(), address,
                       [](void* a, const Block& b) { return std::less<void*>()(a, b.address); }),
      Block{address, bytes, tag, allocations_, system});
  return address;
}

void* EmuPool::Allocate(SIZE_T bytes, ULONG tag) {
  return AllocateBlock(bytes, tag, false);
}
void* EmuPool::AllocateSystem(SIZE_T bytes, ULONG tag) {
  return AllocateBlock(bytes, tag, true);
}

// TRUE only for the start of a live block; a pointer into the middle of one does not count.
bool EmuPool::Owns(const void* block) const {
  auto it = std::lower_bound(
      blocks_.begin(), blocks_.end(), block,
      [](const Block& b, const void* a) { return std::less<const void*>()(b.address, a); });
  return it != blocks_.end() && it->address == block;
}

// Rejects NULL and unknown addresses without touching the heap. A wrong tag or leftover data is
// reported, but the block is still released, so it does not show up as a leak too.
void EmuPool::Free(void* block, ULONG expected_tag) {
  if (block == nullptr) {
    world_.ReportViolation("free of a NULL pool block");
    return;
  }
  auto it = std::lower_bound(
      blocks_.begin(), blocks_.end(), block,
      [](const Block& b, const void* a) { return std::less<const void*>()(b.address, a); });
  if (it == blocks_.end() || it->address != block) {
    world_.ReportViolation("free of %p, which is not an allocated pool block (double free?)",
                           block);
    return;
  }
  if (expected_tag != 0 && it->tag != expected_tag)
    world_.ReportViolation("pool block %p has tag '%s' but was freed with tag '%s'", block,
                           EmuTagText(it->tag).c_str(), EmuTagText(expected_tag).c_str());
  // Ordinary blocks must be zeroed by their owner before the free; the first non-zero byte is
  // reported and ends the scan. Blocks from AllocateSystem are exempt.
  if (!it->system) {
    const auto* bytes = static_cast<const UCHAR*>(block);
    for (SIZE_T i = 0; i < it->bytes; ++i) {
      if (bytes[i] != 0) {
        world_.ReportViolation(
            "pool block '%s' of %zu bytes (allocation #%llu) freed without being zero-filled "
            "(byte %zu is 0x%02x)",
            EmuTagText(it->tag).c_str(), it->bytes, static_cast<unsigned long long>(it->serial), i,
            bytes[i]);
        break;
      }
    }
  }
  std::free(block);
  blocks_.erase(it);
  ++frees_;
}

size_t EmuPool::OutstandingCount(ULONG tag) const {
  size_t count = 0;
  for (const Block& b : blocks_)
    if (tag == 0 || b.tag == tag) ++count;
  return count;
}

size_t EmuPool::OutstandingBytes(ULONG tag) const {
  size_t bytes = 0;
  for (const Block& b : blocks_)
    if (tag == 0 || b.tag == tag) bytes += b.bytes;
  return bytes;
}

std::string EmuPool::LeakReport() const {
  std::string report;
  std::vector<const Block*> ordered;
  for (const Block& b : blocks_) ordered.push_back(&b);
  // Allocation order, unlike the address order of blocks_, does not depend on where the host
  // placed the blocks.
  std::sort(ordered.begin(), ordered.end(),
            [](const Block* a, const Block* b) { return a->serial < b->serial; });
  for (const Block* b : ordered) {
    char line[128];
    std::snprintf(line, sizeof line, "leaked pool block '%s' of %zu bytes (allocation #%llu)\n",
                  EmuTagText(b->tag).c_str(), b->bytes, static_cast<unsigned long long>(b->serial));
    report += line;
  }
  return report;
}

// ---- EmuWorld ---------------------------------------------------------------------

std::string EmuTagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte comes first: 0x64636261 reads "abcd". Bytes outside printable ASCII become
    // '?'.
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::u16string EmuUnicodeText(const UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  // Length counts bytes, so 10 gives five characters; no terminator is needed.
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

namespace {
// Checked while the constructor arguments are evaluated, before the scheduler is built with the
// count.
int ValidCpuCount(int cpus) {
  if (cpus < 1 || cpus > 4) {
    std::fprintf(stderr, "emu: %d CPUs asked for; a world has 1 to 4\n", cpus);
    std::abort();
  }
  return cpus;
}
}  // namespace

EmuWorld::EmuWorld(std::uint64_t seed, EmuFaultOptions faults, int cpus)
    : seed_(seed),
      faults_(faults),
      order_random_(seed * 0x2545F4914F6CDD1Dull + 1),
      fault_random_(seed ^ 0xA0761D6478BD642Full),
      scheduler_(*this, ValidCpuCount(cpus)),
      pool_(*this),
      internals_(std::make_unique<Internals>()) {
  // Kernel calls find their world through the one global pointer, so a second world would take
  // over the first one's calls.
  if (g_current_world != nullptr) {
    std::fprintf(stderr, "emu: a second EmuWorld while one exists\n");
    std::abort();
  }
  g_current_world = this;
  // One byte kept free for the newline the crash report adds.
  std::snprintf(g_reproduce_line, sizeof g_reproduce_line - 1, "%s", ReproduceLine().c_str());
#if EMU_SANITIZER_DEATH_CALLBACK
  __sanitizer_set_death_callback(WriteReproduceLine);
#else
  InstallCrashReport();
#endif
}

// Frees the remaining blocks directly, without the checks of Free. Ask for EndOfTestReport
// beforehand; the leaks are no longer listed afterwards.
EmuWorld::~EmuWorld() {
  // Give back what a failing test left behind so the leak checker of the
  // host does not drown the report that matters (EndOfTestReport).
  for (const EmuPool::Block& b : pool_.blocks_) std::free(b.address);
  pool_.blocks_.clear();
  g_current_world = nullptr;
}

EmuWorld& EmuWorld::Current() {
  if (g_current_world == nullptr) {
    std::fprintf(stderr, "emu: kernel call without an EmuWorld\n");
    std::abort();
  }
  return *g_current_world;
}

bool EmuWorld::Exists() {
  return g_current_world != nullptr;
}

std::string EmuWorld::ReproduceLine() const {
  return "reproduce with seed=" + std::to_string(seed_) + " cpus=" + std::to_string(CpuCount());
}

void EmuWorld::Fatal(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Otherwise ReportViolation would abort by itself, before the full report below is printed.
  abort_on_violation_ = false;
  // The text is passed as an argument, so a percent sign in it is not taken for a format.
  ReportViolation("%s", text);
  std::fprintf(stderr, "emu: fatal: %s\n%s", text, EndOfTestReport().c_str());
  std::fflush(stderr);
  std::abort();
}

// Draws nothing while faults are disabled or the rate is 0, so such calls leave later fault
// decisions as they were. The separate stream also keeps fault draws from advancing the
// event-order stream.
bool EmuWorld::InjectFault(ULONG per_million) {
  if (!faults_enabled_ || per_million == 0) return false;
  return fault_random_.Chance(per_million);
}

// Depends only on the seed and the salt, not on draws made so far: the same salt gives the same
// sequence again, and other streams are not advanced.
EmuRandom EmuWorld::NewStream(std::uint64_t salt) const {
  return EmuRandom(seed_ * 0x9E3779B97F4A7C15ull ^
                   (salt * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull));
}

// Records the message with the current virtual time and returns, unless the world aborts on
// violations; callers must therefore be able to carry on. Longer texts are cut to the buffer.
void EmuWorld::ReportViolation(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char stamped[600];
  std::snprintf(stamped, sizeof stamped, "[t=%lld] %s", static_cast<long long>(scheduler_.Now()),
                text);
  violations_.emplace_back(stamped);
  if (abort_on_violation_) {
    std::fprintf(stderr, "emu violation: %s\n%s\n", stamped, ReproduceLine().c_str());
    std::abort();
  }
}

std::string EmuWorld::EndOfTestReport() const {
  std::string report;
  for (const std::string& v : violations_) report += "violation: " + v + "\n";
  report += pool_.LeakReport();
  if (!held_locks_->empty())
    report += "spin locks still held: " + std::to_string(held_locks_->size()) + "\n";
  if (*irql_ != PASSIVE_LEVEL) report += "IRQL left at " + std::to_string(*irql_) + "\n";
  if (scheduler_.processors_ != nullptr) report += scheduler_.processors_->Unfinished();
  // An empty string means there was nothing to report; the seed and the fault settings are added
  // only to a report with content.
  if (!report.empty()) report += ReproduceLine() + " (" + faults_.Describe() + ")\n";
  return report;
}

void EmuWorld::AddDebugLine(std::string line) {
  // The environment is read once, at the first line logged; later changes have no effect.
  static const bool verbose = std::getenv("QBX_EMU_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s", line.c_str());
  debug_log_.push_back(std::move(line));
}

bool EmuWorld::HasSymbolicLink(std::u16string_view link) const {
  return internals_->symbolic_links.count(std::u16string(link)) != 0;
}

std::u16string EmuWorld::SymbolicLinkTarget(std::u16string_view link) const {
  auto it = internals_->symbolic_links.find(std::u16string(link));
  return it == internals_->symbolic_links.end() ? std::u16string() : it->second;
}

int EmuCpusFromEnvironment(int default_count) {
  const char* text = std::getenv("QBX_EMU_CPUS");
  if (text == nullptr || *text == 0) return default_count;
  // Text without a leading number yields 0, which the EmuWorld constructor refuses by aborting.
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

int EmuDefaultCpuCount() {
  return EmuCpusFromEnvironment(2);
}

// QBX_EMU_SEED picks a single seed and overrides the other two variables. Otherwise
// QBX_EMU_SEEDS=3 with QBX_EMU_FIRST_SEED=10 gives 10, 11 and 12; a count of 0 gives an empty
// list.
std::vector<std::uint64_t> EmuSeedsFromEnvironment(size_t default_count) {
  std::vector<std::uint64_t> seeds;
  if (const char* one = std::getenv("QBX_EMU_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
    return seeds;
  }
  size_t count = default_count;
  if (const char* n = std::getenv("QBX_EMU_SEEDS")) count = std::strtoull(n, nullptr, 10);
  std::uint64_t first = 1;
  if (const char* f = std::getenv("QBX_EMU_FIRST_SEED")) first = std::strtoull(f, nullptr, 10);
  for (size_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}
