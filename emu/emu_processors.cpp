// The loop of a world with several CPUs. It runs on the test's own stack:
// the test's thread (main) hands it over whenever main yields at a switch,
// waits, spins or drives the machine, and every fiber hands it back at its
// own switches. Each turn the loop picks, from the seed, one thing that can
// go on now: a CPU whose thread stopped at a switch, a woken thread for an
// idle CPU, or the next due event for a CPU that takes it.
#include "emu/emu_processors.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "emu/emu_internal.h"

namespace {
// The static FiberBody has no object pointer, so it finds its processors here. The constructor
// sets it and the destructor clears it, so fibers report to the Processors constructed last, and
// just one may be live at a time.
EmuScheduler::Processors* g_processors = nullptr;
// CollectActions adds at most one action per CPU plus three more (resume a woken thread, resume
// main, start an event), so 4 CPUs need 7 places. More CPUs or more kinds of action must still
// fit.
constexpr size_t kMaxActions = 16;
constexpr ULONG_PTR kLoopRunId = 0x7FFFFFFF;
}  // namespace

using Processors = EmuScheduler::Processors;

Processors::Processors(EmuScheduler& owner, EmuWorld& machine, int count)
    : scheduler(owner), world(machine), cpus(static_cast<size_t>(count), nullptr) {
  main_run.id = 1;
  main_run.main = true;
  main_run.state = EmuRun::State::kReady;
  main_run.held_locks.reserve(16);
  loop_run.id = kLoopRunId;
  loop_run.state = EmuRun::State::kReady;
  Attach(&main_run, 0);
  Enter(&main_run);
  g_processors = this;
}

Processors::~Processors() {
  g_processors = nullptr;
}

// Points the world at this thread's own IRQL and lock list, so each thread keeps both across
// switches. It does not change which CPU the thread occupies; Attach and Detach do that.
void Processors::Enter(EmuRun* run) {
  current = run;
  world.SetExecutionState(&run->irql, &run->held_locks);
}

// The threads of a CPU form a stack linked through below. An event that interrupts a thread goes
// on top of it, and just the top one can go on.
void Processors::Attach(EmuRun* run, int cpu) {
  run->cpu = cpu;
  run->below = cpus[static_cast<size_t>(cpu)];
  cpus[static_cast<size_t>(cpu)] = run;
}

// Popping the top lets the interrupted thread below go on. A thread that has no CPU (cpu is -1)
// passes through unchanged.
void Processors::Detach(EmuRun* run) {
  if (run->cpu >= 0 && cpus[static_cast<size_t>(run->cpu)] == run)
    cpus[static_cast<size_t>(run->cpu)] = run->below;
  run->below = nullptr;
  run->cpu = -1;
}

bool Processors::CpuTakes(int cpu, KIRQL irql) const {
  const EmuRun* top = cpus[static_cast<size_t>(cpu)];
  if (top == nullptr) return true;
  // A DPC, timer or completion interrupts a thread running below
  // DISPATCH_LEVEL on its CPU; a thread needs an idle CPU.
  return irql >= DISPATCH_LEVEL && top->irql < DISPATCH_LEVEL &&
         top->state == EmuRun::State::kReady;
}

// Returns -1 when no CPU is eligible. A random number is drawn only for a real choice, so adding a
// draw elsewhere changes the order every seed reproduces. The candidates array limits a world to 8
// CPUs.
int Processors::PickCpu(bool (Processors::*eligible)(int cpu, KIRQL irql) const, KIRQL irql) {
  int candidates[8];
  int n = 0;
  for (size_t k = 0; k < cpus.size(); ++k)
    if ((this->*eligible)(static_cast<int>(k), irql)) candidates[n++] = static_cast<int>(k);
  if (n == 0) return -1;
  return candidates[n == 1 ? 0 : world.OrderRandom().Below(static_cast<std::uint64_t>(n))];
}

// A reused thread keeps its fiber, which is parked inside Finish. Switching to it returns from
// there into FiberBody's loop, which calls the new routine, so no new stack has to be mapped.
EmuRun* Processors::NewRun() {
  if (!free_runs.empty()) {
    EmuRun* run = free_runs.back();
    free_runs.pop_back();
    return run;
  }
  auto run = std::make_unique<EmuRun>();
  run->id = next_id++;
  run->held_locks.reserve(16);
  // The fiber keeps the raw address of the run. It stays valid when the runs vector grows, because
  // the vector moves the owning pointers and not the runs.
  run->fiber = std::make_unique<EmuFiber>(FiberBody, run.get());
  if (!run->fiber->ok()) world.Fatal("no memory for the stack of a virtual CPU's thread");
  runs.push_back(std::move(run));
  return runs.back().get();
}

void Processors::FiberBody(EmuFiber* fiber) {
  auto* run = static_cast<EmuRun*>(fiber->owner());
  // One turn of this loop is one event. The loop must not end, since a fiber body that returns
  // aborts the process.
  for (;;) {
    run->routine(run->context, run->argument);
    Processors& self = *g_processors;
    const char* label = run->label != nullptr ? run->label : "?";
    if (!run->held_locks.empty()) {
      self.world.ReportViolation("event '%s' returned holding %zu spin lock(s)", label,
                                 run->held_locks.size());
      // The locks are freed after the report so that threads spinning on them can go on, and the
      // test ends with this violation and not with a deadlock.
      for (KSPIN_LOCK* lock : run->held_locks) *lock = 0;
      run->held_locks.clear();
    }
    if (run->irql != run->event_irql)
      self.world.ReportViolation("event '%s' returned at IRQL %d instead of %d", label, run->irql,
                                 run->event_irql);
    self.Finish(run);
  }
}

// Runs on the finished thread's own fiber. The run is already on the free list before SwitchOut,
// which is fine because switching is cooperative: nobody can take it until the loop has control
// again. SwitchOut returns when the run is given its next event.
void Processors::Finish(EmuRun* run) {
  run->action = nullptr;
  run->state = EmuRun::State::kFinished;
  Detach(run);
  live.erase(std::find(live.begin(), live.end(), run));
  free_runs.push_back(run);
  run->fiber->SwitchOut();
}

void Processors::SwitchTo(EmuRun* run) {
  Enter(run);
  run->fiber->SwitchIn();
  // Back to the loop's own run, so that Wait, Spin and DriveMain can tell a call made from the
  // step hook and report it.
  Enter(&loop_run);
}

void Processors::StartEvent(int cpu) {
  EmuScheduler::HeapEntry entry;
  if (!scheduler.PopNext(scheduler.now_, &entry)) return;
  EmuScheduler::Slot& slot = scheduler.slots_[entry.slot];
  if (slot.time > scheduler.now_) scheduler.SetNow(slot.time);
  EmuRun* run = NewRun();
  run->event_irql = slot.irql;
  run->irql = slot.irql;
  run->routine = slot.routine;
  run->context = slot.context;
  run->argument = slot.argument;
  run->label = slot.label;
  // The callable moves into the run, and context then points at that copy. The slot is freed
  // below, before the routine runs, and an event scheduled by the routine may reuse it.
  run->action = std::move(slot.action);
  if (run->action) run->context = &run->action;
  slot.action = nullptr;
  slot.id = 0;
  scheduler.free_slots_.push_back(entry.slot);
  --scheduler.live_count_;
  run->held_locks.clear();
  run->state = EmuRun::State::kReady;
  Attach(run, cpu);
  live.push_back(run);
  ++scheduler.steps_run_;
  ++drive.started;
  // Counts the events started in a row at one virtual time; Loop compares the count with the
  // livelock limit.
  if (scheduler.now_ == events_time) {
    ++events_at_this_time;
  } else {
    events_time = scheduler.now_;
    events_at_this_time = 1;
  }
  if (scheduler.trace_enabled_) scheduler.trace_.emplace_back(run->label ? run->label : "?");
  SwitchTo(run);
}

size_t Processors::CollectActions(Goal goal, bool allow_start, Action* out) {
  size_t n = 0;
  bool idle = false;
  for (size_t k = 0; k < cpus.size(); ++k) {
    EmuRun* top = cpus[k];
    if (top == nullptr) {
      idle = true;
      continue;
    }
    // A spinning thread is worth a turn only once its lock reads 0; until then it just occupies
    // its CPU.
    const bool can = top->state == EmuRun::State::kReady ||
                     (top->state == EmuRun::State::kSpinning && *top->spin_lock == 0);
    if (!can) continue;
    if (top == &main_run) {
      // Main is on a CPU only while it yields or spins. While it waits or drives it has been
      // detached, and it comes back through kMainResume or the stop branch of Loop.
      if (goal == Goal::kYield || goal == Goal::kSpin)
        out[n++] = Action{Action::Kind::kMainContinue, static_cast<int>(k)};
      continue;
    }
    out[n++] = Action{Action::Kind::kContinue, static_cast<int>(k)};
  }
  if (idle && !woken.empty()) out[n++] = Action{Action::Kind::kResumeWoken, -1};
  if (idle && main_run.state == EmuRun::State::kWoken)
    out[n++] = Action{Action::Kind::kMainResume, -1};
  EmuTime time;
  KIRQL irql;
  // However many CPUs could take the event, it counts as one action; Loop picks the CPU
  // afterwards. With allow_start false, threads already started still go on but no new event
  // begins.
  if (allow_start && scheduler.PeekNext(scheduler.now_, &time, &irql)) {
    for (size_t k = 0; k < cpus.size(); ++k) {
      if (CpuTakes(static_cast<int>(k), irql)) {
        out[n++] = Action{Action::Kind::kStart, -1};
        break;
      }
    }
  }
  return n;
}

// Waiters are tested in the order their events started, main last. Each one consumes the object
// before the next is tested, so if consuming clears the signal, the later waiters stay asleep.
void Processors::PollWaiters() {
  for (EmuRun* run : live) {
    if (run->state == EmuRun::State::kWaiting && run->signalled(run->object)) {
      if (run->consume != nullptr) run->consume(run->object);
      run->wait_signalled = true;
      run->state = EmuRun::State::kWoken;
      woken.push_back(run);
    }
  }
  if (main_run.state == EmuRun::State::kWaiting && main_run.signalled(main_run.object)) {
    if (main_run.consume != nullptr) main_run.consume(main_run.object);
    main_run.wait_signalled = true;
    main_run.state = EmuRun::State::kWoken;
  }
}

// Called after time has moved. Loop polls the objects before it advances time, so a wait already
// satisfied is not turned into a time-out here. A negative deadline means no time-out.
void Processors::WakeExpired() {
  const EmuTime now = scheduler.now_;
  for (EmuRun* run : live) {
    // A stalled thread never left its CPU: it just goes on.
    if (run->state == EmuRun::State::kStalled && run->deadline <= now)
      run->state = EmuRun::State::kReady;
  }
  for (EmuRun* run : live) {
    if (run->state == EmuRun::State::kWaiting && run->deadline >= 0 && run->deadline <= now) {
      run->wait_signalled = false;
      run->state = EmuRun::State::kWoken;
      woken.push_back(run);
    }
  }
  if (main_run.state == EmuRun::State::kWaiting && main_run.deadline >= 0 &&
      main_run.deadline <= now) {
    main_run.wait_signalled = false;
    main_run.state = EmuRun::State::kWoken;
  }
}

// Also moves the clock. With a fixed horizon of 100, the time at 40 and no event due up to 100, it
// sets the time to 100 before it reports the stop.
bool Processors::DriveStopReached() {
  if (drive.stopped) return true;
  if (drive.started >= drive.max_events) return true;
  if (drive.done != nullptr && (*drive.done)()) return true;
  if (Busy()) return false;
  EmuTime limit = -1;  // none
  if (drive.horizon == Drive::Horizon::kNow) limit = scheduler.now_;
  if (drive.horizon == Drive::Horizon::kFixed) limit = std::max(drive.until, scheduler.now_);
  EmuTime time;
  KIRQL irql;
  if (scheduler.PeekNext(limit, &time, &irql)) return false;
  if (drive.horizon == Drive::Horizon::kFixed && drive.until > scheduler.now_)
    scheduler.SetNow(drive.until);
  return true;
}

// Called when nothing can go on at the present time. It jumps to the earliest future event, stall
// end or wait deadline: at time 10 with an event at 50, a stall until 30 and a wait until 40, it
// goes to 30. False means there is nothing left to wait for.
bool Processors::AdvanceTime(Goal goal) {
  EmuTime next = -1;
  EmuTime event_time;
  // An event already due that no CPU takes (every CPU held up or spinning)
  // does not move time; what frees a CPU does.
  if (scheduler.NextEventTime(&event_time) && event_time > scheduler.now_) next = event_time;
  bool untimed_waiter = false;
  auto consider = [&](const EmuRun* run) {
    if (run->state == EmuRun::State::kStalled) {
      if (next < 0 || run->deadline < next) next = run->deadline;
      return;
    }
    if (run->state != EmuRun::State::kWaiting) return;
    if (run->deadline < 0) {
      untimed_waiter = true;
    } else if (next < 0 || run->deadline < next) {
      next = run->deadline;
    }
  };
  for (const EmuRun* run : live) consider(run);
  consider(&main_run);
  // No later moment can change anything. A spinner is then a fatal deadlock, while waits without a
  // time-out are reported and woken as if timed out, so the test can finish.
  if (next < 0) {
    for (const EmuRun* run : live)
      if (run->state == EmuRun::State::kSpinning)
        world.Fatal("deadlock: event '%s' spins on a spin lock nothing will release",
                    run->label ? run->label : "?");
    if (goal == Goal::kSpin) world.Fatal("deadlock: the test's thread spins on a spin lock");
    if (!untimed_waiter) return false;
    std::string who;
    for (const EmuRun* run : live)
      if (run->state == EmuRun::State::kWaiting)
        who += std::string(" '") + (run->label ? run->label : "?") + "'";
    if (main_run.state == EmuRun::State::kWaiting) who += " the test's thread";
    world.ReportViolation("wait without time-out on an object nothing can signal any more:%s",
                          who.c_str());
    for (EmuRun* run : live) {
      if (run->state == EmuRun::State::kWaiting) {
        run->wait_signalled = false;
        run->state = EmuRun::State::kWoken;
        woken.push_back(run);
      }
    }
    if (main_run.state == EmuRun::State::kWaiting) {
      main_run.wait_signalled = false;
      main_run.state = EmuRun::State::kWoken;
    }
    return true;
  }
  scheduler.SetNow(next);
  WakeExpired();
  return true;
}

// Runs on main's stack and returns only when main may go on, with main on a CPU and entered again.
// Goal says why main gave up control and so how it may come back.
void Processors::Loop(Goal goal) {
  Enter(&loop_run);
  for (;;) {
    PollWaiters();
    const bool stop = goal == Goal::kDrive && DriveStopReached();
    if (stop) {
      // Main needs an idle CPU to return. If there is none, the loop keeps running the threads
      // already started, without starting events, until one is free.
      const int cpu = PickCpu(&Processors::CpuIdle, PASSIVE_LEVEL);
      if (cpu >= 0) {
        Attach(&main_run, cpu);
        main_run.state = EmuRun::State::kReady;
        Enter(&main_run);
        return;
      }
    }
    if (goal == Goal::kDrive && !stop && events_at_this_time >= drive.livelock_events &&
        events_time == scheduler.now_) {
      world.ReportViolation("more than %zu events at time %lld without time moving (livelock)",
                            drive.livelock_events, static_cast<long long>(scheduler.now_));
      drive.stopped = true;
      continue;
    }
    Action actions[kMaxActions];
    const size_t n = CollectActions(goal, !stop, actions);
    if (n == 0) {
      // Nothing runnable and no time to move to: the next turn sees stopped and ends the drive.
      if (!AdvanceTime(goal) && goal == Goal::kDrive) drive.stopped = true;
      continue;
    }
    const Action action = actions[n == 1 ? 0 : world.OrderRandom().Below(n)];
    switch (action.kind) {
      case Action::Kind::kMainContinue:
        Enter(&main_run);
        return;
      case Action::Kind::kMainResume:
        Attach(&main_run, PickCpu(&Processors::CpuIdle, PASSIVE_LEVEL));
        main_run.state = EmuRun::State::kReady;
        Enter(&main_run);
        return;
      case Action::Kind::kContinue:
        SwitchTo(cpus[static_cast<size_t>(action.cpu)]);
        break;
      case Action::Kind::kResumeWoken: {
        EmuRun* run = woken.front();
        // Woken threads resume in the order they woke. The CPU is picked afresh, so a thread may
        // continue on another one than it waited on.
        woken.erase(woken.begin());
        Attach(run, PickCpu(&Processors::CpuIdle, PASSIVE_LEVEL));
        run->state = EmuRun::State::kReady;
        SwitchTo(run);
        break;
      }
      case Action::Kind::kStart: {
        EmuTime time;
        KIRQL irql = PASSIVE_LEVEL;
        // The action does not carry the IRQL, so the event is looked up again. Nothing has run
        // since CollectActions, so it is the same one.
        scheduler.PeekNext(scheduler.now_, &time, &irql);
        StartEvent(PickCpu(&Processors::CpuTakes, irql));
        break;
      }
    }
    if (scheduler.step_hook_) scheduler.step_hook_();
  }
}

// Keeps the thread on its CPU while virtual time passes. A stalled top is not ready, so CpuTakes
// refuses that CPU even to a DPC. False means no delay took place: main and the loop cannot be
// held.
bool Processors::Hold(EmuTime duration) {
  EmuRun* run = current;
  if (run == &loop_run || run->main || run->state != EmuRun::State::kReady) return false;
  run->deadline = scheduler.now_ + duration;
  run->state = EmuRun::State::kStalled;
  run->fiber->SwitchOut();
  run->state = EmuRun::State::kReady;
  return true;
}

void Processors::SwitchPoint() {
  EmuRun* run = current;
  if (run == &loop_run || run->state != EmuRun::State::kReady) return;
  const EmuFaultOptions& faults = world.Faults();
  if (!run->main && faults.stall_ppm != 0 && faults.stall_max > 0 &&
      world.OrderRandom().Chance(faults.stall_ppm)) {
    // Below(n) gives 0 to n-1, so a stall_max of 5 stalls for 1 to 5 units and never for 0.
    Hold(1 + static_cast<EmuTime>(
                 world.OrderRandom().Below(static_cast<std::uint64_t>(faults.stall_max))));
    return;
  }
  // Only worth a switch when something else could go on now.
  bool others = false;
  for (const EmuRun* top : cpus) {
    if (top != nullptr && top != run &&
        (top->state == EmuRun::State::kReady ||
         (top->state == EmuRun::State::kSpinning && *top->spin_lock == 0))) {
      others = true;
      break;
    }
  }
  bool idle = false;
  for (const EmuRun* top : cpus) idle = idle || top == nullptr;
  if (!others && idle && (!woken.empty() || main_run.state == EmuRun::State::kWoken)) others = true;
  if (!others) {
    EmuTime time;
    KIRQL irql;
    if (scheduler.PeekNext(scheduler.now_, &time, &irql)) {
      // The caller's own CPU counts too: below DISPATCH_LEVEL it can be interrupted by the event
      // right here.
      for (size_t k = 0; k < cpus.size() && !others; ++k)
        others = CpuTakes(static_cast<int>(k), irql);
    }
  }
  if (!others) return;
  if (!world.OrderRandom().Chance(world.Faults().switch_ppm)) return;
  // Main has no fiber to leave, so it runs the loop as a call on its own stack; a fiber switches
  // back to the loop that is already running.
  if (run->main) {
    Loop(Goal::kYield);
  } else {
    run->fiber->SwitchOut();
  }
}

bool Processors::Wait(bool (*signalled)(void*), void* object, EmuTime deadline,
                      void (*consume)(void*)) {
  EmuRun* run = current;
  if (run == &loop_run) {
    world.ReportViolation("a wait inside the scheduler's step hook");
    return false;
  }
  // Gives the other CPUs a chance to act between the caller's last step and the first test of the
  // object.
  SwitchPoint();
  if (signalled(object)) {
    if (consume != nullptr) consume(object);
    return true;
  }
  if (deadline >= 0 && deadline <= scheduler.now_) return false;
  run->signalled = signalled;
  run->consume = consume;
  run->object = object;
  run->deadline = deadline;
  run->wait_signalled = false;
  run->state = EmuRun::State::kWaiting;
  // A waiting thread leaves its CPU to others, unlike a spinning or stalled one. The fields above
  // must be set by then, as the loop uses them to wake it. Whoever wakes it has already consumed
  // the object and set wait_signalled.
  Detach(run);
  if (run->main) {
    Loop(Goal::kWait);
  } else {
    run->fiber->SwitchOut();
  }
  run->state = EmuRun::State::kReady;
  return run->wait_signalled;
}

bool Processors::Spin(volatile KSPIN_LOCK* lock) {
  EmuRun* run = current;
  if (run == &loop_run) {
    world.ReportViolation("a spin lock held elsewhere taken in the scheduler's step hook");
    return false;
  }
  run->spin_lock = lock;
  run->state = EmuRun::State::kSpinning;
  // Gives up control before testing, as the caller found the lock held. On return the lock reads 0
  // but is not taken; the caller must take it before its next switch point.
  do {
    if (run->main) {
      Loop(Goal::kSpin);
    } else {
      run->fiber->SwitchOut();
    }
  } while (*lock != 0);
  run->state = EmuRun::State::kReady;
  run->spin_lock = nullptr;
  return true;
}

size_t Processors::DriveMain(Drive how) {
  if (current != &main_run) {
    world.ReportViolation("the scheduler driven from inside an event or the step hook");
    return 0;
  }
  drive = how;
  drive.started = 0;
  drive.stopped = false;
  events_at_this_time = 0;
  events_time = -1;
  // Main leaves its CPU for the whole drive, so events can use all of them. In kDriving it is
  // never picked as runnable; only the stop branch of Loop brings it back.
  Detach(&main_run);
  main_run.state = EmuRun::State::kDriving;
  Loop(Goal::kDrive);
  return drive.started;
}

std::string Processors::Unfinished() const {
  std::string report;
  // A thread stopped at a switch just has not had its turn; one that
  // still waits or spins at the end is hung.
  for (const EmuRun* run : live) {
    if (run->state != EmuRun::State::kWaiting && run->state != EmuRun::State::kSpinning) continue;
    const char* how = run->state == EmuRun::State::kWaiting ? "waiting" : "spinning";
    report += std::string("event '") + (run->label ? run->label : "?") + "' never finished (" +
              how + ")\n";
  }
  return report;
}
