// The virtual CPUs of a world with several: what runs on each, the threads
// that wait or spin, and the loop that picks, at every switch, which CPU
// goes on. Only emu_world.cpp and the kernel calls use this.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "emu/emu_fiber.h"
#include "emu/emu_world.h"

// One thread of execution: the test's own code (main), or one event (a DPC,
// a timer, a completion, a work item) on a fiber of its own.
struct EmuRun {
  // kStalled: held up on its CPU until deadline (EmuFaultOptions::stall_ppm).
  enum class State { kReady, kSpinning, kWaiting, kWoken, kFinished, kDriving, kStalled };
  ULONG_PTR id = 0;
  bool main = false;
  std::unique_ptr<EmuFiber> fiber;  // NULL for main
  State state = State::kFinished;
  int cpu = -1;             // -1 while off every CPU
  EmuRun* below = nullptr;  // what this one interrupted on its CPU
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<KSPIN_LOCK*> held_locks;
  // Waiting.
  bool (*signalled)(void*) = nullptr;
  void (*consume)(void*) = nullptr;
  void* object = nullptr;
  EmuTime deadline = -1;  // also the end of a stall
  bool wait_signalled = false;
  // Spinning.
  volatile KSPIN_LOCK* spin_lock = nullptr;
  // The event.
  KIRQL event_irql = PASSIVE_LEVEL;
  EmuEventRoutine routine = nullptr;
  void* context = nullptr;
  void* argument = nullptr;
  const char* label = nullptr;
  std::function<void()> action;
};

struct EmuScheduler::Processors {
  Processors(EmuScheduler& scheduler, EmuWorld& world, int cpus);
  ~Processors();

  // What main hands the loop over for.
  enum class Goal { kYield, kSpin, kWait, kDrive };
  struct Drive {
    // No new event starts past this once nothing runs (kFixed), or past the
    // current time (kNow); kNone only stops when nothing is left.
    enum class Horizon { kNow, kFixed, kNone } horizon = Horizon::kNow;
    EmuTime until = 0;
    size_t max_events = static_cast<size_t>(-1);
    size_t livelock_events = 1000000;
    const std::function<bool()>* done = nullptr;
    size_t started = 0;
    bool stopped = false;
  };

  EmuRun* Current() const { return current; }
  void SwitchPoint();
  // An event's CPU held up for duration: it keeps its CPU (and any spin
  // lock it holds) while the other CPUs go on and time passes. FALSE (and
  // nothing done) for the test's own thread.
  bool Hold(EmuTime duration);
  bool Wait(bool (*signalled)(void*), void* object, EmuTime deadline, void (*consume)(void*));
  bool Spin(volatile KSPIN_LOCK* lock);
  // Main drives the machine (RunUntilIdle, AdvanceTo, RunSteps, RunUntil);
  // returns the events started.
  size_t DriveMain(Drive drive);
  int CurrentCpu() const { return current == &loop_run ? -1 : current->cpu; }
  std::string Unfinished() const;

  // ---- the loop ----
  struct Action {
    enum class Kind { kContinue, kMainContinue, kResumeWoken, kMainResume, kStart } kind;
    int cpu;
  };
  void Loop(Goal goal);
  bool DriveStopReached();
  size_t CollectActions(Goal goal, bool allow_start, Action* out);
  bool AdvanceTime(Goal goal);
  void PollWaiters();
  void WakeExpired();
  int PickCpu(bool (Processors::*eligible)(int cpu, KIRQL irql) const, KIRQL irql);
  bool CpuIdle(int cpu, KIRQL) const { return cpus[cpu] == nullptr; }
  bool CpuTakes(int cpu, KIRQL irql) const;
  void Attach(EmuRun* run, int cpu);
  void Detach(EmuRun* run);
  void SwitchTo(EmuRun* run);
  void StartEvent(int cpu);
  void Enter(EmuRun* run);
  bool Busy() const { return !live.empty(); }
  EmuRun* NewRun();
  static void FiberBody(EmuFiber* fiber);
  void Finish(EmuRun* run);

  EmuScheduler& scheduler;
  EmuWorld& world;
  std::vector<EmuRun*> cpus;  // what runs on each CPU now, top of its stack
  EmuRun main_run;
  EmuRun loop_run;  // the loop and the step hook: never switched away from
  EmuRun* current = &main_run;
  std::vector<std::unique_ptr<EmuRun>> runs;  // every fiber run ever made
  std::vector<EmuRun*> free_runs;
  std::vector<EmuRun*> live;   // fiber runs started and not finished
  std::vector<EmuRun*> woken;  // off every CPU, waiting for one (oldest first)
  Drive drive;
  ULONG_PTR next_id = 2;
  size_t events_at_this_time = 0;
  EmuTime events_time = -1;
  bool in_loop = false;
};
