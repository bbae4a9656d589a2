// Execution contexts of the emulated processors: each piece of work that
// runs on a virtual CPU (a DPC, a completion, a timer, a work item) runs on
// a fiber of its own, switched to and from the test's own stack, which hosts
// the scheduler. Switching is cooperative and annotated so that
// AddressSanitizer follows the stack changes. On x86-64 a switch saves the
// callee-saved registers and the stack pointer and nothing else: no signal
// mask, so no system call (swapcontext makes two per switch, which made a
// frame through two virtual CPUs cost several times one through one).
// Elsewhere makecontext/swapcontext do it.
#pragma once

#include <ucontext.h>

#include <cstddef>

class EmuFiber {
 public:
  using Body = void (*)(EmuFiber* fiber);
  // body runs on the fiber's stack the first time it is switched to; it
  // never returns (it switches back to the host instead).
  EmuFiber(Body body, void* owner);
  ~EmuFiber();
  EmuFiber(const EmuFiber&) = delete;
  EmuFiber& operator=(const EmuFiber&) = delete;

  void* owner() const { return owner_; }
  bool ok() const { return stack_ != nullptr; }

  // On the host: runs the fiber until it switches back.
  void SwitchIn();
  // On the fiber: back to the host, until the host switches in again.
  void SwitchOut();

 private:
  static void Trampoline();
  Body body_;
  void* owner_;
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  void* stack_ = nullptr;
  std::size_t stack_bytes_ = 0;
#if defined(__x86_64__)
  void* stack_pointer_ = nullptr;  // saved while switched out
#else
  ucontext_t context_{};
#endif
  void* fake_stack_ = nullptr;
};
