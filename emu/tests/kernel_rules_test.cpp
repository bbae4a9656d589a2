// Kernel rules the emulator enforces: IRQL and spin locks, waits in the
// wrong context, pool tags, zero-filling, double frees, leaks and injected
// allocation failures; interlocked operations.
#include <string>

#include "emu/emu_gtest.h"

namespace {

// ExpectViolation has to consume the violation it matches, because several tests check right after
// it that Violations() is empty.
class KernelRules : public EmuTest {};

TEST_F(KernelRules, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old_irql;
  KeAcquireSpinLock(&lock, &old_irql);
  EXPECT_EQ(old_irql, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The world keeps its own count of held locks, checked beside the IRQL so that raising the level
  // without recording the lock would fail here.
  EXPECT_EQ(world().SpinLocksHeld(), 1);
  KeReleaseSpinLock(&lock, old_irql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(world().SpinLocksHeld(), 0);
}

// On one processor the second acquire would spin forever. The emulator records a violation and
// returns, which lets the test go on to unwind both acquires.
TEST_F(KernelRules, TakingAHeldLockAgainIsADeadlock) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old_irql;
  KeAcquireSpinLock(&lock, &old_irql);
  KeAcquireSpinLockAtDpcLevel(&lock);
  ExpectViolation("already held");
  KeReleaseSpinLockFromDpcLevel(&lock);
  KeReleaseSpinLock(&lock, old_irql);
  EXPECT_TRUE(world().Violations().empty());
  KIRQL ignored;
  // Raised by hand so that the next release runs at the level a release expects, leaving the
  // missing owner as the rule under test. The release then lowers back to PASSIVE_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &ignored);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
  ExpectViolation("released but not held");
}

// Fresh pool memory holds a fill pattern, so a lock placed there without KeInitializeSpinLock is
// recognisable as uninitialised.
TEST_F(KernelRules, AnUninitialisedLockFromFreshPoolIsCaught) {
  auto* lock = static_cast<PKSPIN_LOCK>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), POOL_TAG_WDM));
  KIRQL old_irql;
  KeAcquireSpinLock(lock, &old_irql);
  KeReleaseSpinLock(lock, old_irql);
  ExpectViolation("never initialised");
  // The pool also checks for zero-fill on free; without this line a second, unrelated violation
  // would be recorded.
  RtlZeroMemory(lock, sizeof *lock);
  ExFreePool(lock);
}

// No deadlock happens here, since each pair is released before the next begins. The emulator must
// remember that tx was held while bulk_out was taken, and report the reverse nesting later. The
// first order alone is legal, hence the empty check in between.
TEST_F(KernelRules, LocksTakenInBothOrdersAreReported) {
  KSPIN_LOCK tx, bulk_out;
  KeInitializeSpinLock(&tx);
  KeInitializeSpinLock(&bulk_out);
  KIRQL old_irql;
  KeAcquireSpinLock(&tx, &old_irql);
  KeAcquireSpinLockAtDpcLevel(&bulk_out);
  KeReleaseSpinLockFromDpcLevel(&bulk_out);
  KeReleaseSpinLock(&tx, old_irql);
  EXPECT_TRUE(world().Violations().empty());
  KeAcquireSpinLock(&bulk_out, &old_irql);
  KeAcquireSpinLockAtDpcLevel(&tx);
  KeReleaseSpinLockFromDpcLevel(&tx);
  KeReleaseSpinLock(&bulk_out, old_irql);
  ExpectViolation("both orders");
}

// The DpcLevel forms do not raise the IRQL themselves, so calling them at PASSIVE_LEVEL (0) breaks
// their precondition. Acquire and release are each reported.
TEST_F(KernelRules, DpcLevelLockFormsBelowDispatchAreReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KeAcquireSpinLockAtDpcLevel(&lock);
  ExpectViolation("AtDpcLevel at IRQL 0");
  KeReleaseSpinLockFromDpcLevel(&lock);
  ExpectViolation("FromDpcLevel at IRQL 0");
}

TEST_F(KernelRules, WaitingInsideASpinLockIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old_irql;
  KeAcquireSpinLock(&lock, &old_irql);
  LARGE_INTEGER timeout;
  // A relative timeout of 50 ms. Nothing sets the event, so the wait ends with STATUS_TIMEOUT; the
  // violation is recorded without cutting the wait short.
  timeout.QuadPart = -EmuMs(50);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  KeReleaseSpinLock(&lock, old_irql);
  ExpectViolation("while holding 1 spin lock");
}

// The context is the event to wait on. DPCs run at DISPATCH_LEVEL (2), where a wait with a nonzero
// timeout is forbidden.
void WaitingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -EmuMs(50);
  KeWaitForSingleObject(context, Executive, KernelMode, FALSE, &timeout);
}

TEST_F(KernelRules, WaitingAtDispatchLevelIsReported) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, WaitingDpc, &event);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // Queueing does not run the routine; the violation can appear only once the scheduler has
  // dispatched the DPC.
  scheduler().RunUntilIdle();
  ExpectViolation("at IRQL 2");
}

// Returns without releasing the lock on purpose, to trigger the check made when a scheduled event
// ends.
void DpcThatKeepsItsLock(PKDPC, PVOID context, PVOID, PVOID) {
  KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

TEST_F(KernelRules, AnEventReturningWithALockHeldIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KDPC dpc;
  KeInitializeDpc(&dpc, DpcThatKeepsItsLock, &lock);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  scheduler().RunUntilIdle();
  ExpectViolation("returned holding 1 spin lock");
  // After reporting, the emulator drops the leftover lock from its count and restores the level,
  // so one faulty event does not upset later ones.
  EXPECT_EQ(world().SpinLocksHeld(), 0);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelRules, IrqlMayNotBeRaisedDownwardsOrLoweredUpwards) {
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  KIRQL ignored;
  KeRaiseIrql(PASSIVE_LEVEL, &ignored);
  ExpectViolation("below the current IRQL");
  // Legal from either level, so the lowering below starts at DISPATCH_LEVEL whatever the refused
  // raise left behind.
  KeRaiseIrql(DISPATCH_LEVEL, &ignored);
  KeLowerIrql(old_irql);
  EXPECT_TRUE(world().Violations().empty());
  // The level is PASSIVE_LEVEL by now, so this is an upward move through the lowering call.
  KeLowerIrql(DISPATCH_LEVEL);
  ExpectViolation("above the current IRQL");
  // Ends at PASSIVE_LEVEL whether or not the refused call changed the level.
  KeLowerIrql(PASSIVE_LEVEL);
}

// ---- pool ----

class PoolRules : public EmuTest {};

TEST_F(PoolRules, FreshBlocksAreNotZeroAndZeroedBlocksFreeCleanly) {
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, POOL_TAG_WDM));
  ASSERT_NE(block, nullptr);
  // A non-zero first byte shows the fill pattern, which exposes code that reads a block before
  // initialising it.
  EXPECT_NE(block[0], 0);
  EXPECT_EQ(world().Pool().OutstandingCount(POOL_TAG_WDM), 1u);
  EXPECT_EQ(world().Pool().OutstandingBytes(POOL_TAG_WDM), 64u);
  RtlZeroMemory(block, 64);
  ExFreePoolWithTag(block, POOL_TAG_WDM);
  EXPECT_EQ(world().Pool().OutstandingCount(), 0u);
}

TEST_F(PoolRules, FreeingWithoutZeroFillIsReported) {
  struct Case {
    size_t bytes;
    size_t dirty_at;
  };
  // Dirties the first byte, the last byte of a small block (index 15 of 16) and one deep inside a
  // larger block, so a check that samples only part of the block would fail.
  for (Case c : {Case{16, 0}, Case{16, 15}, Case{2048, 1000}}) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, c.bytes, POOL_TAG_OLTA));
    RtlZeroMemory(block, c.bytes);
    block[c.dirty_at] = 1;
    ExFreePool(block);
    // The text stops after the offset, so the test pins which byte is named and leaves the rest of
    // the message free.
    ExpectViolation("without being zero-filled (byte " + std::to_string(c.dirty_at));
  }
}

TEST_F(PoolRules, DoubleFreeAndForeignFreeAreReported) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
  // Zeroed first, so the second free is the only rule broken.
  RtlZeroMemory(block, 8);
  ExFreePool(block);
  ExFreePool(block);
  ExpectViolation("double free");
  // A stack address was never handed out by the pool, which must be reported differently from a
  // block freed twice.
  int local = 0;
  ExFreePool(&local);
  ExpectViolation("not an allocated pool block");
}

TEST_F(PoolRules, WrongTagAtFreeIsReported) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG_WDM);
  RtlZeroMemory(block, 8);
  ExFreePoolWithTag(block, POOL_TAG_OLTA);
  // Tags are four characters, so the space after Wdm is part of the expected text.
  ExpectViolation("tag 'Wdm ' but was freed with tag 'OLTA'");
}

TEST_F(PoolRules, LeakAppearsInTheEndOfTestReportWithTagAndSize) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 1770, POOL_TAG_OLTA);
  // Taken while the block is still outstanding. The report names the seed as well, so a failing
  // run can be repeated.
  std::string report = world().EndOfTestReport();
  EXPECT_NE(report.find("'OLTA' of 1770 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("reproduce with seed=1"), std::string::npos) << report;
  RtlZeroMemory(block, 1770);
  ExFreePool(block);
  // The report reflects the current state: once the block is freed, the earlier leak is gone from
  // it.
  EXPECT_EQ(world().EndOfTestReport(), "");
}

TEST_F(PoolRules, TheNthAllocationFailsAndOnlyThatOne) {
  // Counts from 1, so the third request fails, which is blocks[2]. The two requests after it
  // succeed, showing that the injected failure is spent after one use.
  world().Pool().FailNthAllocation(3);
  void* blocks[5];
  for (void*& b : blocks) b = ExAllocatePoolWithTag(NonPagedPool, 4, POOL_TAG_WDM);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_NE(blocks[4], nullptr);
  for (void* b : blocks) {
    if (b == nullptr) continue;
    RtlZeroMemory(b, 4);
    ExFreePool(b);
  }
}

TEST_F(PoolRules, IrpsComeFromThePoolAndMayFail) {
  // An IRP costs one pool allocation, so the same injection makes IoAllocateIrp return null. The
  // second call succeeds and leaves exactly one block outstanding.
  world().Pool().FailNthAllocation(1);
  EXPECT_EQ(IoAllocateIrp(3, FALSE), nullptr);
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(world().Pool().OutstandingCount(), 1u);
  IoFreeIrp(irp);
  EXPECT_EQ(world().Pool().OutstandingCount(), 0u);
}

TEST(PoolFaults, SeededAllocationFaultsAreReproducible) {
  // Runs 40 allocations in a world of its own and records them as text, x for a failure and a dot
  // for a success, so two runs compare as strings.
  auto pattern = [](std::uint64_t seed) {
    EmuFaultOptions faults;
    // Parts per million: 300000 is a 30 percent chance, about 12 failures in 40 tries, enough to
    // expect both characters in the pattern.
    faults.allocation_fail_ppm = 300000;
    EmuWorld world(seed, faults);
    std::string result;
    for (int i = 0; i < 40; ++i) {
      void* b = ExAllocatePoolWithTag(NonPagedPool, 4, POOL_TAG_WDM);
      result += b == nullptr ? 'x' : '.';
      if (b != nullptr) {
        RtlZeroMemory(b, 4);
        ExFreePool(b);
      }
    }
    return result;
  };
  EXPECT_EQ(pattern(3), pattern(3));
  EXPECT_NE(pattern(3), pattern(4));
  EXPECT_NE(pattern(3).find('x'), std::string::npos);
  EXPECT_NE(pattern(3).find('.'), std::string::npos);
}

TEST_F(PoolRules, FaultsCanBeSwitchedOff) {
  // Destroys the fixture's world first. Otherwise make_unique would construct the new one while
  // the old still exists, and pool calls name no world to tell them apart.
  world_.reset();
  EmuFaultOptions faults;
  // One million parts per million makes every allocation fail, so the first result is certain and
  // the success after switching faults off proves the switch.
  faults.allocation_fail_ppm = 1000000;
  world_ = std::make_unique<EmuWorld>(1, faults);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, POOL_TAG_WDM), nullptr);
  world().SetFaultsEnabled(false);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 4, POOL_TAG_WDM);
  ASSERT_NE(b, nullptr);
  RtlZeroMemory(b, 4);
  ExFreePool(b);
}

// ---- interlocked and lists ----

TEST(Interlocked, OperationsReturnTheDocumentedValues) {
  // Increment and Decrement return the new value; Exchange, ExchangeAdd and CompareExchange return
  // the old one. The value goes 5, 6, 5, 9, 12.
  LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
  EXPECT_EQ(value, 12);
  // The comparand is the last argument: 7 does not match 12, so nothing is stored. The next call
  // compares with 12 and stores 1; both return 12, so only the value tells them apart.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
  EXPECT_EQ(value, 1);
  // Repeats the calls on a ULONG, which needs its own overloads: 0 + 2 - 1 = 1.
  ULONG outstanding = 0;
  InterlockedIncrement(&outstanding);
  InterlockedIncrement(&outstanding);
  InterlockedDecrement(&outstanding);
  EXPECT_EQ(outstanding, 1u);
}

TEST(Lists, HeadAndTailOperationsKeepOrder) {
  struct Node {
    LIST_ENTRY link;
    int value;
  };
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  Node nodes[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  InsertTailList(&head, &nodes[0].link);
  InsertTailList(&head, &nodes[1].link);
  InsertHeadList(&head, &nodes[2].link);  // 3 1 2
  // From 3 1 2 the tail gives 2, then the head gives 3 and 1. Taking from both ends checks the
  // Blink chain as well as the Flink chain.
  EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Node, link)->value, 2);
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Node, link)->value, 3);
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Node, link)->value, 1);
  EXPECT_TRUE(IsListEmpty(&head));
}

}  // namespace
