// qbxdiag's recording of the light polls: once a minute at most, offline
// readings with their reason, and an unusable file that ends the recording
// without disturbing the window.
#include "app/line_recorder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "history/history_store.h"
#include "mvcp/client.h"
#include "mvcp/var_list.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

constexpr std::int64_t kNoon = 1714564800000;

QxMVCPVarList LightsAnswer(int packets) {
  catalogue::Build();
  QxMVCPVarList values(catalogue::LightList());
  for (int i = 0; i < values.Count(); ++i) {
    QxMVCPVariable& v = values.Item(i);
    v.value = v.option_list != nullptr ? v.option_list->EntryAt(v.option_list->Count() - 1).text
                                       : std::to_string(packets);
  }
  return values;
}

TEST(LineRecorder, KeepsAReadingAMinuteWithItsLinkStatesCountersAndOfflineReason) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  LineRecorder recorder(path, "025142460001");
  const QxMVCPError ok{0, "(QxMVCP) Ok!", 0};
  const QxMVCPError timeout{MVCP_ERR_TIMEOUT, "(QxMVCP) Timeout!", 0};
  // Polls every 3 s for three minutes, the modem silent in the third.
  for (std::int64_t t = 0; t < 180000; t += 3000) {
    recorder.LightsPolled(t < 120000 ? ok : timeout, LightsAnswer(static_cast<int>(t / 1000)),
                          kNoon + t);
  }
  EXPECT_EQ(recorder.Recorded(), 3);
  const HistoryStore store(path, HistoryStore::Access::kRead);
  std::vector<Reading> readings;
  store.ForEach(INT64_MIN, INT64_MAX, [&](const Reading& r) { readings.push_back(r); });
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[1].time_ms, kNoon + 60000);
  EXPECT_TRUE(readings[1].online);
  EXPECT_EQ(readings[1].device.mac, "025142460001");
  EXPECT_EQ(readings[1].fields[StatusFieldIndex(catalogue::kIdAdslRxPackets)], 60);
  EXPECT_TRUE(readings[1].fields[StatusFieldIndex(catalogue::kIdAdslLinkStatus)].has_value());
  EXPECT_FALSE(readings[2].online);
  EXPECT_EQ(readings[2].error, "time-out");
}

TEST(LineRecorder, AFileThatIsNoHistoryEndsTheRecordingQuietly) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("notes.txt").toStdString();
  std::ofstream(path) << "shopping list\n";
  LineRecorder recorder(path, "025142460001");
  for (std::int64_t t = 0; t < 180000; t += 60000) {
    recorder.LightsPolled(QxMVCPError{0, "", 0}, LightsAnswer(1), kNoon + t);
  }
  EXPECT_EQ(recorder.Recorded(), 0);
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "shopping list\n");
}

}  // namespace
