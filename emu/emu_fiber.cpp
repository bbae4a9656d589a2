#include "emu/emu_fiber.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define EMU_ASAN 1
#else
#define EMU_ASAN 0
#endif

#if defined(__x86_64__)
// Saves the callee-saved registers on the current stack, stores the stack
// pointer in *save, loads load as the stack pointer, restores that stack's
// registers and returns into it. The System V ABI leaves everything else to
// the caller; the floating-point control words are never changed by the
// emulated code, so they are not carried.
extern "C" void EmuFiberSwitch(void** save, void* load);
asm(R"(
  .text
  .p2align 4
  .globl EmuFiberSwitch
  .hidden EmuFiberSwitch
  .type EmuFiberSwitch, @function
EmuFiberSwitch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size EmuFiberSwitch, .-EmuFiberSwitch
)");
#endif

namespace {

// Sanitizer frames are large; the driver's deepest path (a completion
// resubmitting inside a completion) stays far below this.
constexpr std::size_t kStackBytes = 512 * 1024;
constexpr std::size_t kGuardBytes = 4096;

// The host: the thread's own stack, where the scheduler runs.
#if defined(__x86_64__)
void* g_host_stack_pointer = nullptr;
#else
ucontext_t g_host_context;
#endif
const void* g_host_stack_bottom = nullptr;
std::size_t g_host_stack_bytes = 0;
EmuFiber* g_starting = nullptr;

void StartSwitch(void** fake_stack_save, const void* bottom, std::size_t bytes) {
#if EMU_ASAN
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, bytes);
#else
  (void)fake_stack_save;
  (void)bottom;
  (void)bytes;
#endif
}

void FinishSwitch(void* fake_stack_save, const void** old_bottom, std::size_t* old_bytes) {
#if EMU_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_save, old_bottom, old_bytes);
#else
  (void)fake_stack_save;
  (void)old_bottom;
  (void)old_bytes;
#endif
}

}  // namespace

EmuFiber::EmuFiber(Body body, void* owner) : body_(body), owner_(owner) {
  mapping_bytes_ = kStackBytes + kGuardBytes;
  void* mapping = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays unmapped for access: an overflow faults at once.
  mprotect(mapping, kGuardBytes, PROT_NONE);
  mapping_ = mapping;
  stack_ = static_cast<char*>(mapping) + kGuardBytes;
  stack_bytes_ = kStackBytes;
#if defined(__x86_64__)
  // The first switch in pops six zero registers and returns into
  // Trampoline, whose frame then looks as if it had been called: the stack
  // pointer 8 below a 16-byte boundary, a null return address above it.
  auto* top = reinterpret_cast<void**>(static_cast<char*>(stack_) + stack_bytes_);
  void** sp = top;
  *--sp = nullptr;  // Trampoline's return address: it never returns
  *--sp = reinterpret_cast<void*>(&Trampoline);
  for (int i = 0; i < 6; ++i) *--sp = nullptr;  // rbp, rbx, r12-r15
  stack_pointer_ = sp;
#else
  getcontext(&context_);
  context_.uc_stack.ss_sp = stack_;
  context_.uc_stack.ss_size = stack_bytes_;
  context_.uc_link = nullptr;
  makecontext(&context_, Trampoline, 0);
#endif
}

EmuFiber::~EmuFiber() {
  if (mapping_ == nullptr) return;
#if EMU_ASAN
  // A fiber dropped in the middle of its work leaves poisoned frames; the
  // addresses may come back from a later mapping.
  ASAN_UNPOISON_MEMORY_REGION(stack_, stack_bytes_);
#endif
  munmap(mapping_, mapping_bytes_);
}

void EmuFiber::Trampoline() {
  EmuFiber* self = g_starting;
  FinishSwitch(nullptr, &g_host_stack_bottom, &g_host_stack_bytes);
  self->body_(self);
  // A body that returns has nowhere to go.
  std::fprintf(stderr, "emu: a fiber body returned\n");
  std::abort();
}

void EmuFiber::SwitchIn() {
  void* host_fake_stack = nullptr;
  g_starting = this;
  StartSwitch(&host_fake_stack, stack_, stack_bytes_);
#if defined(__x86_64__)
  EmuFiberSwitch(&g_host_stack_pointer, stack_pointer_);
#else
  swapcontext(&g_host_context, &context_);
#endif
  FinishSwitch(host_fake_stack, nullptr, nullptr);
}

void EmuFiber::SwitchOut() {
  StartSwitch(&fake_stack_, g_host_stack_bottom, g_host_stack_bytes);
#if defined(__x86_64__)
  EmuFiberSwitch(&stack_pointer_, g_host_stack_pointer);
#else
  swapcontext(&context_, &g_host_context);
#endif
  FinishSwitch(fake_stack_, &g_host_stack_bottom, &g_host_stack_bytes);
}
