// The emulated NDIS pieces the frame layer and the adapter stand on:
// miniport timers (one-shot, periodic, cancel reporting whether it was
// cancelled, an expired one's routine running after a cancel), events and bounded waits, tagged
// memory, and the counts NdisQueryPacket derives from a buffer chain.
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_world.h"
#include "emu/ndis_memory.h"
#include "emu/ndis_packet.h"
#include "emu/ndis_sync.h"
#include "emu/ndis_timer.h"

namespace {

// Each test gets a fresh world of its own whose clock starts at 0, so the times expected below are
// absolute: in a new test, Advance(30) ends at EmuMs(30).
class NdisEmuTest : public testing::Test {
 protected:
  // The test body's locals, its timers and records included, are already destroyed when this runs,
  // while world_ is still alive. Any text in the report fails the test, even if its own
  // expectations held.
  void TearDown() override { EXPECT_EQ(world_.EndOfTestReport(), ""); }
  EmuTime Now() { return world_.Scheduler().Now(); }
  void Advance(LONGLONG ms) { world_.Scheduler().AdvanceBy(EmuMs(ms)); }

  EmuWorld world_{7};
};

// The two vectors run in parallel: entry i of each belongs to the same firing. The timer holds a
// pointer to this record as its context, so the record must live as long as the timer can fire.
struct Firings {
  std::vector<EmuTime> at;
  std::vector<KIRQL> irql;
  PVOID context_seen = nullptr;
};

// A free function cannot reach the fixture, so it finds the clock through EmuWorld::Current(). It
// therefore works for the fixture's world and for one a test builds itself.
void RecordFiring(PVOID, PVOID context, PVOID, PVOID) {
  auto* f = static_cast<Firings*>(context);
  f->at.push_back(EmuWorld::Current().Scheduler().Now());
  f->irql.push_back(KeGetCurrentIrql());
  f->context_seen = context;
}

TEST_F(NdisEmuTest, OneShotTimerFiresOnceAtDispatchLevel) {
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisMSetTimer(&timer, 30);
  // Stops 1 ms short of the 30 ms delay, so the next step of 1 ms shows that the timer fires
  // exactly when due, neither early nor late.
  Advance(29);
  EXPECT_TRUE(f.at.empty());
  Advance(1);
  ASSERT_EQ(f.at.size(), 1u);
  EXPECT_EQ(f.at[0], EmuMs(30));
  EXPECT_EQ(f.irql[0], DISPATCH_LEVEL);
  EXPECT_EQ(f.context_seen, &f);
  Advance(1000);
  EXPECT_EQ(f.at.size(), 1u);
  // Starts as the opposite of the expected answer, so the check passes only if the cancel really
  // wrote FALSE.
  BOOLEAN cancelled = TRUE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_FALSE(cancelled) << "a timer that already fired is not cancelled";
}

// As on the platform: once the timer has expired its routine is queued, a
// cancel no longer stops it and says so, and the routine runs afterwards.
TEST(NdisEmuTimer, CancelAfterExpiryReturnsFalseAndTheQueuedRoutineRunsLater) {
  EmuWorld world(7, EmuFaultOptions::None(), 1);
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisMSetTimer(&timer, 10);
  ASSERT_TRUE(world.Scheduler().Step());  // the expiry, which queues the routine
  EXPECT_EQ(world.Scheduler().Now(), EmuMs(10));
  // The clock already stands at 10 ms but nothing is recorded: the expiry and the routine are
  // separate scheduler steps, and the cancel below falls between them.
  EXPECT_TRUE(f.at.empty());
  BOOLEAN cancelled = TRUE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_FALSE(cancelled);
  world.Scheduler().RunUntilIdle();
  EXPECT_EQ(f.at, std::vector<EmuTime>{EmuMs(10)});
  EXPECT_EQ(world.EndOfTestReport(), "");
}

TEST_F(NdisEmuTest, ZeroDelayTimerRunsWithoutTimePassing) {
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisSetTimer(&timer, 0);
  // Runs what is due without asking for any time to pass, so a firing recorded at 0 shows that the
  // zero delay added none.
  world_.Scheduler().RunUntilIdle();
  ASSERT_EQ(f.at.size(), 1u);
  EXPECT_EQ(f.at[0], 0);
}

TEST_F(NdisEmuTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisMSetPeriodicTimer(&timer, 1500);
  // 4600 ms holds the expiries at 1500, 3000 and 4500. The next would come at 6000, so the timer
  // is still armed and the cancel below reports TRUE.
  Advance(4600);
  EXPECT_EQ(f.at, (std::vector<EmuTime>{EmuMs(1500), EmuMs(3000), EmuMs(4500)}));
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_TRUE(cancelled);
  // Goes on to 14600 ms, which would have held six more firings, from 6000 to 13500, had the
  // cancel not worked.
  Advance(10000);
  EXPECT_EQ(f.at.size(), 3u);
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_FALSE(cancelled) << "nothing left to cancel";
}

TEST_F(NdisEmuTest, CancelBeforeExpiryStopsAOneShot) {
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisMSetTimer(&timer, 100);
  Advance(50);
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_TRUE(cancelled);
  Advance(500);
  EXPECT_TRUE(f.at.empty());
}

TEST_F(NdisEmuTest, SettingAgainMovesTheTimer) {
  Firings f;
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, RecordFiring, &f);
  NdisMSetTimer(&timer, 100);
  Advance(50);
  // Set again at 50 ms, the timer is due at 50 + 100 = 150. Had the first setting survived, there
  // would be a second entry at 100.
  NdisMSetTimer(&timer, 100);
  Advance(200);
  EXPECT_EQ(f.at, (std::vector<EmuTime>{EmuMs(150)}));
}

struct EventSetter {
  NDIS_EVENT* event;
};

void SetFromTimer(PVOID, PVOID context, PVOID, PVOID) {
  NdisSetEvent(static_cast<EventSetter*>(context)->event);
}

// One event goes through every outcome in turn: a wait that runs out at 1000 ms, one ended at 1000
// + 200 = 1200 by a timer routine that runs during the wait, one that returns at once, and one
// after a reset.
TEST_F(NdisEmuTest, WaitEventReturnsWhenSetOrAfterItsTimeOut) {
  NDIS_EVENT event;
  NdisInitializeEvent(&event);
  EXPECT_FALSE(NdisWaitEvent(&event, 1000));
  EXPECT_EQ(Now(), EmuMs(1000)) << "the wait ran out in virtual time";

  EventSetter setter{&event};
  NDIS_MINIPORT_TIMER timer;
  NdisMInitializeTimer(&timer, nullptr, SetFromTimer, &setter);
  NdisMSetTimer(&timer, 200);
  EXPECT_TRUE(NdisWaitEvent(&event, 3000));
  EXPECT_EQ(Now(), EmuMs(1200)) << "the wait ended when the timer set the event";

  EXPECT_TRUE(NdisWaitEvent(&event, 10)) << "a notification event stays set";
  NdisResetEvent(&event);
  EXPECT_FALSE(NdisWaitEvent(&event, 10));
}

TEST_F(NdisEmuTest, SpinLockRaisesToDispatchAndRestores) {
  NDIS_SPIN_LOCK lock;
  NdisAllocateSpinLock(&lock);
  NdisAcquireSpinLock(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  NdisReleaseSpinLock(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  NdisFreeSpinLock(&lock);
}

TEST_F(NdisEmuTest, MemoryComesFromThePoolWithItsTagAndCanFail) {
  PVOID block = nullptr;
  ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 100, POOL_TAG_OLTA), NDIS_STATUS_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(world_.Pool().OutstandingCount(POOL_TAG_OLTA), 1u);
  NdisZeroMemory(block, 100);
  NdisFreeMemory(block, 100, 0);
  EXPECT_EQ(world_.Pool().OutstandingCount(POOL_TAG_OLTA), 0u);

  // Counts from this call on, so 1 means the next allocation, although an earlier one has already
  // succeeded.
  world_.Pool().FailNthAllocation(1);
  // A non-null start value, never dereferenced, shows that a failed allocation sets the caller's
  // pointer to null.
  PVOID failed = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(NdisAllocateMemoryWithTag(&failed, 100, POOL_TAG_OLTA), NDIS_STATUS_FAILURE);
  EXPECT_EQ(failed, nullptr);
}

TEST(NdisPacket, QueryPacketCountsTheChain) {
  // Page alignment makes the page counts below predictable, since they depend on where each buffer
  // starts as well as on its length.
  alignas(4096) static UCHAR page[3 * 4096];
  NDIS_PACKET packet;
  EmuNdisPacketInit(&packet);
  NDIS_BUFFER a, b, c, d;
  EmuNdisBufferInit(&a, page + 10, 14);          // one page
  EmuNdisBufferInit(&b, page + 4096 - 8, 16);    // straddles a page boundary
  EmuNdisBufferInit(&c, nullptr, 0);             // no bytes: still counts one page
  EmuNdisBufferInit(&d, page + 4096, 2 * 4096);  // exactly two pages
  for (NDIS_BUFFER* x : {&a, &b, &c, &d}) EmuNdisChainBufferAtBack(&packet, x);

  UINT pages = 0, count = 0, total = 0;
  PNDIS_BUFFER first = nullptr;
  NdisQueryPacket(&packet, &pages, &count, &first, &total);
  EXPECT_EQ(first, &a);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(total, 14u + 16u + 0u + 8192u);
  EXPECT_EQ(pages, 1u + 2u + 1u + 2u);
  EXPECT_TRUE(packet.Private.ValidCounts);
  EXPECT_EQ(packet.Private.Tail, &d);

  UINT offset = 0, length = 0;
  // The offset is counted from the start of the page the buffer begins in: 4096 - 8 = 4088.
  NdisQueryBufferOffset(&b, &offset, &length);
  EXPECT_EQ(offset, 4096u - 8u);
  EXPECT_EQ(length, 16u);

  // Counts are kept until marked stale, then computed afresh.
  a.ByteCount = 20;
  // Outputs passed as null are skipped. The total still uses the old 14 bytes of the first buffer,
  // because ValidCounts is set and the chain is not walked again.
  NdisQueryPacket(&packet, nullptr, nullptr, nullptr, &total);
  EXPECT_EQ(total, 14u + 16u + 8192u);
  packet.Private.ValidCounts = FALSE;
  NdisQueryPacket(&packet, nullptr, nullptr, nullptr, &total);
  EXPECT_EQ(total, 20u + 16u + 8192u);
}

TEST(NdisPacket, EmptyPacketHasNoBuffers) {
  NDIS_PACKET packet;
  EmuNdisPacketInit(&packet);
  // The nonzero counts and the unrelated buffer make sure that the zeros and the null are written
  // by the query and not left over.
  UINT pages = 9, count = 9, total = 9;
  NDIS_BUFFER unrelated;
  PNDIS_BUFFER first = &unrelated;
  NdisQueryPacket(&packet, &pages, &count, &first, &total);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(pages, 0u);
}

}  // namespace
