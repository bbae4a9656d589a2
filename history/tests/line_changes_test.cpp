// Resyncs and per-interval deltas from a modem's readings in time order.
#include "history/line_changes.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/tests/readings.h"

namespace {

using namespace catalogue;
using testing_readings::Offline;
using testing_readings::Online;
using testing_readings::Set;

constexpr std::int64_t kNoon = 1714564800000;

// The line retraining: "Idle" with the counters back at zero.
Reading LineDown(std::int64_t time_ms) {
  Reading r = Online(time_ms, 0);
  Set(r, kIdAdslLinkStatus, 0);
  for (const DeltaField& d : DeltaFields()) Set(r, d.id, 0);
  return r;
}

struct Sequence {
  const char* name;
  std::vector<Reading> readings;
  std::vector<bool> resyncs;  // one per reading
};

void PrintTo(const Sequence& s, std::ostream* os) {
  *os << s.name;
}

class Resyncs : public testing::TestWithParam<Sequence> {};

TEST_P(Resyncs, AreFoundOnceWhereTheLineIsBackUpAndNoDeltaIsNegative) {
  const Sequence& s = GetParam();
  LineChangeTracker tracker;
  std::vector<bool> found;
  for (const Reading& r : s.readings) {
    const LineChange change = tracker.Next(r);
    found.push_back(change.resync);
    for (const auto& delta : change.deltas) {
      if (delta) {
        EXPECT_GE(*delta, 0);
      }
    }
  }
  EXPECT_EQ(found, s.resyncs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resyncs,
    testing::Values(Sequence{"Steady", {Online(kNoon, 1), Online(kNoon + 3000, 2)}, {false, false}},
                    Sequence{"DownThenUpWithCountersBackAtZero",
                             {Online(kNoon, 500), LineDown(kNoon + 3000), LineDown(kNoon + 6000),
                              Online(kNoon + 9000, 3), Online(kNoon + 12000, 4)},
                             {false, false, false, true, false}},
                    // A retrain between two readings: only the counters tell.
                    Sequence{"CountersBackBetweenTwoReadingsUp",
                             {Online(kNoon, 500), Online(kNoon + 3000, 2), Online(kNoon + 6000, 3)},
                             {false, true, false}},
                    // The modem rebooted while it did not answer.
                    Sequence{"RebootWhileOffline",
                             {Online(kNoon, 500), Offline(kNoon + 3000), Offline(kNoon + 6000),
                              Online(kNoon + 9000, 1)},
                             {false, false, false, true}},
                    // The network went away, the modem did not: no resync.
                    Sequence{"OfflineWithoutRestart",
                             {Online(kNoon, 500), Offline(kNoon + 3000), Online(kNoon + 6000, 502)},
                             {false, false, false}},
                    // Recording began while the line was training: its first coming up is
                    // no resync.
                    Sequence{"StartedWhileDown",
                             {LineDown(kNoon), Online(kNoon + 3000, 1), Online(kNoon + 6000, 2)},
                             {false, false, false}}),
    [](const testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(LineChanges, DeltasAreWhatEachCounterCountedInTheIntervalAcrossAResync) {
  LineChangeTracker tracker;
  EXPECT_FALSE(tracker.Next(Online(kNoon, 10)).deltas[kDeltaFec].has_value());
  // Online() counts 90 FEC, 2 CRC and 1 HEC per step of n.
  LineChange change = tracker.Next(Online(kNoon + 3000, 12));
  EXPECT_EQ(change.deltas[kDeltaFec], 180);
  EXPECT_EQ(change.deltas[kDeltaCrc], 4);
  EXPECT_EQ(change.deltas[kDeltaHec], 2);
  // Over an offline stretch the counters keep counting.
  EXPECT_FALSE(tracker.Next(Offline(kNoon + 6000)).deltas[kDeltaFec].has_value());
  change = tracker.Next(Online(kNoon + 9000, 15));
  EXPECT_EQ(change.deltas[kDeltaFec], 270);
  // Reset to zero and counted 3 since: 3, not 3 - 15.
  change = tracker.Next(Online(kNoon + 12000, 3));
  EXPECT_TRUE(change.resync);
  EXPECT_EQ(change.deltas[kDeltaHec], 3);
  EXPECT_EQ(change.deltas[kDeltaFec], 270);
}

TEST(LineChanges, TheLineIsUpOnlyWhenTheModemAnswersConnected) {
  EXPECT_TRUE(LineUp(Online(kNoon)));
  EXPECT_FALSE(LineUp(Offline(kNoon)));
  EXPECT_FALSE(LineUp(LineDown(kNoon)));
  Reading connecting = Online(kNoon);
  Set(connecting, kIdAdslLinkStatus, 1);
  EXPECT_FALSE(LineUp(connecting));
}

}  // namespace
