// qbxdiag's recording: a whole status reading a minute, led by the light
// polls, and one at each dialog refresh; offline readings with their reason;
// a modem that stops answering between the poll and the status read; an
// unusable file that ends the recording without disturbing the window.
#include "app/line_recorder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/history_store.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "platform/messages.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace {

constexpr std::int64_t kNoon = 1714564800000;
// A bound for a stuck run, never a measurement.
constexpr int kReplyWaitMs = 10000;
const QxMVCPError kAnswered{0, "(QxMVCP) Ok!", 0};
const QxMVCPError kTimedOut{MVCP_ERR_TIMEOUT, "(QxMVCP) Timeout!", 0};

class LineRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TestApplication<QCoreApplication>();
    catalogue::Build();
  }

  void SetUp() override {
    modem_ = std::make_unique<qbxsim::SimSegment>(qbxsim::SimSegmentOptions::ConnectedQuiet());
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
    owner_ = std::make_unique<QObject>();
    new QxMVCPClient(owner_.get());
    device_ = QxMVCPDevice{modem_->MacText(modem_->ModemIndex(0)), "pelto"};
    path_ = dir_.filePath("h.sqlite").toStdString();
  }

  void TearDown() override {
    owner_.reset();
    modem_.reset();
  }

  // Waits for the status read a poll or a refresh started.
  static bool Settled(const LineRecorder& recorder) {
    return QTest::qWaitFor([&] { return !recorder.StatusPending(); }, kReplyWaitMs);
  }

  std::vector<Reading> Readings() const {
    const HistoryStore store(path_, HistoryStore::Access::kRead);
    std::vector<Reading> readings;
    store.ForEach(INT64_MIN, INT64_MAX, [&](const Reading& r) { readings.push_back(r); });
    return readings;
  }

  static std::optional<std::int64_t> Figure(const Reading& r, std::uint8_t id) {
    return r.fields[StatusFieldIndex(id)];
  }

  QTemporaryDir dir_;
  std::string path_;
  std::unique_ptr<qbxsim::SimSegment> modem_;
  std::unique_ptr<QObject> owner_;
  QxMVCPDevice device_;
};

TEST_F(LineRecorderTest, KeepsAWholeStatusReadingAMinuteAndAnOfflineOneWithItsReason) {
  LineRecorder recorder(path_, device_);
  // Polls every 3 s for three minutes, the modem silent in the third.
  for (std::int64_t t = 0; t < 180000; t += 3000) {
    recorder.LightsPolled(t < 120000 ? kAnswered : kTimedOut, kNoon + t);
    ASSERT_TRUE(Settled(recorder));
  }
  EXPECT_EQ(recorder.Recorded(), 3);
  const std::vector<Reading> readings = Readings();
  ASSERT_EQ(readings.size(), 3u);
  for (int i : {0, 1}) {
    const Reading& r = readings[i];
    EXPECT_EQ(r.time_ms, kNoon + i * 60000);
    EXPECT_TRUE(r.online);
    EXPECT_EQ(r.device.mac, device_.mac);
    // The line figures, not just the lights: link state, rates, margins,
    // errors and the versions.
    EXPECT_EQ(Figure(r, catalogue::kIdAdslLinkStatus), 2);  // "Connected"
    for (std::uint8_t id :
         {catalogue::kIdDownstream, catalogue::kIdUpstream, catalogue::kIdDownSnrMargin,
          catalogue::kIdDownLineAttenuation, catalogue::kIdAdslFec, catalogue::kIdAal5RxPackets}) {
      EXPECT_TRUE(Figure(r, id).has_value()) << "figure " << int(id);
    }
    EXPECT_GT(*Figure(r, catalogue::kIdDownstream), 0);
    EXPECT_FALSE(r.runtime_version.empty());
  }
  EXPECT_FALSE(readings[2].online);
  EXPECT_EQ(readings[2].time_ms, kNoon + 120000);
  EXPECT_EQ(readings[2].error, "time-out");
}

TEST_F(LineRecorderTest, EachDialogRefreshIsAReadingAndTheMinuteCountsFromIt) {
  LineRecorder recorder(path_, device_);
  recorder.LightsPolled(kAnswered, kNoon);
  ASSERT_TRUE(Settled(recorder));
  recorder.DialogRefreshed(kNoon + 20000);
  ASSERT_TRUE(Settled(recorder));
  recorder.DialogRefreshed(kNoon + 25000);
  ASSERT_TRUE(Settled(recorder));
  // A minute after the poll, but not after the last refresh: nothing.
  recorder.LightsPolled(kAnswered, kNoon + 60000);
  ASSERT_TRUE(Settled(recorder));
  recorder.LightsPolled(kAnswered, kNoon + 85000);
  ASSERT_TRUE(Settled(recorder));
  std::vector<std::int64_t> times;
  for (const Reading& r : Readings()) {
    EXPECT_TRUE(r.online);
    EXPECT_TRUE(Figure(r, catalogue::kIdDownSnrMargin).has_value());
    times.push_back(r.time_ms - kNoon);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 20000, 25000, 85000}));
}

TEST_F(LineRecorderTest, AModemSilentAfterItsPollIsAnOfflineReadingAndARecorderGoneMidReadIsQuiet) {
  {
    LineRecorder recorder(path_, device_);
    modem_->Stop();
    // The poll had its answer just before the modem went.
    recorder.LightsPolled(kAnswered, kNoon);
    ASSERT_TRUE(Settled(recorder));
    EXPECT_EQ(recorder.Recorded(), 1);
  }
  const std::vector<Reading> readings = Readings();
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_FALSE(readings[0].online);
  EXPECT_EQ(readings[0].error, "time-out");

  // Destroyed while its status read waits: the answer (or the time-out)
  // that comes later reaches nothing.
  std::string error;
  ASSERT_TRUE(modem_->Start(&error)) << error;
  auto recorder = std::make_unique<LineRecorder>(path_, device_);
  recorder->LightsPolled(kAnswered, kNoon + 60000);
  ASSERT_TRUE(recorder->StatusPending());
  recorder.reset();
  QTest::qWait(1500);
  EXPECT_EQ(Readings().size(), 1u);
}

TEST_F(LineRecorderTest, AppliesTheRetentionBoundAtTheFirstWriteAndThenHourly) {
  {
    HistoryStore store(path_, HistoryStore::Access::kWrite);
    Reading old;
    old.device.mac = device_.mac;
    for (std::int64_t days : {3, 2}) {
      old.time_ms = kNoon - days * 86400000;
      store.Record({old});
    }
  }
  HistoryStore::RetentionBound bound;
  bound.max_age_ms = 2 * 86400000LL + 60000;
  LineRecorder recorder(path_, device_, bound);
  recorder.LightsPolled(kTimedOut, kNoon);
  ASSERT_EQ(Readings().size(), 2u) << "the three-day-old reading went, the new one came";
  // Half an hour on, the two-day-old one is past the bound but the next
  // pruning is an hour after the first.
  recorder.LightsPolled(kTimedOut, kNoon + 1800000);
  EXPECT_EQ(Readings().size(), 3u);
  recorder.LightsPolled(kTimedOut, kNoon + 3600000);
  const std::vector<Reading> kept = Readings();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().time_ms, kNoon);
}

TEST_F(LineRecorderTest, AFileThatIsNoHistoryEndsTheRecordingQuietly) {
  const std::string path = dir_.filePath("notes.txt").toStdString();
  std::ofstream(path) << "shopping list\n";
  LineRecorder recorder(path, device_);
  for (std::int64_t t = 0; t < 180000; t += 60000) {
    recorder.LightsPolled(t == 0 ? kTimedOut : kAnswered, kNoon + t);
    ASSERT_TRUE(Settled(recorder));
  }
  EXPECT_EQ(recorder.Recorded(), 0);
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "shopping list\n");
}

}  // namespace
