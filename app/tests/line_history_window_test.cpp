// The "Line history…" window on a database another process records into, on
// one that is read-only, and on files that are not a usable history.
#include "app/line_history_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "history/history_store.h"
#include "history/tests/readings.h"
#include "platform/testing/test_application.h"

namespace {

using testing_readings::Offline;
using testing_readings::Online;

// Each test calls this before it builds a window, since Qt needs a QApplication to exist before a
// widget does.
QApplication& App() {
  return testing_support::TestApplication<QApplication>();
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last two hours of 3-second readings, an offline stretch in them.
void RecordTwoHours(const std::string& path) {
  HistoryStore store(path, HistoryStore::Access::kWrite);
  std::vector<Reading> readings;
  // 2400 readings 3 s apart cover 7200 s, so the last lies 3 s before the time of the call. The
  // offline ones, 1000 to 1199, run from 50 minutes after the start to just short of 60, which
  // leaves the last hour wholly online with 1200 readings.
  const std::int64_t start = Now() - 2 * 3600000;
  for (int i = 0; i < 2400; ++i) {
    const std::int64_t t = start + i * 3000LL;
    readings.push_back(i >= 1000 && i < 1200 ? Offline(t) : Online(t, i));
  }
  store.Record(readings);
}

// Counts through plain SQLite on a connection of its own, apart from the store and the window. A
// failed open, prepare or step gives -1, so a caller that waits for a higher count simply tries
// again while the database is busy.
int CountReadings(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reading", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(LineHistoryWindow, ShowsEveryRangeWhileAnotherProcessRecordsAndExportsWhatItShows) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  RecordTwoHours(path);
  const int before = CountReadings(path);

  // The fork comes before the window exists and after RecordTwoHours() and CountReadings() have
  // let go of their connections, because an SQLite connection must not be carried across a fork.
  const pid_t recorder = ::fork();
  ASSERT_GE(recorder, 0);
  // The alarm kills a stuck recorder, and the wait status below then shows a signal, not a normal
  // exit. Leaving by _exit keeps the child out of the rest of the test and out of the destructor
  // of `dir`, which would delete the database under the parent.
  if (recorder == 0) {
    ::alarm(10);
    HistoryStore store(path, HistoryStore::Access::kWrite);
    // 300 writes with 5 ms between them take at least 1.5 s. The parent goes on after the first
    // 20, so the window opens and changes ranges with writes still coming in.
    for (int i = 0; i < 300; ++i) {
      store.Record({Online(Now(), 3000 + i)});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::_exit(0);
  }
  while (CountReadings(path) < before + 20) std::this_thread::yield();

  LineHistoryWindow window(path, "");
  // Two hours of readings do not fit in kHour, so the day is the range expected to hold them all.
  EXPECT_EQ(window.RangeHoldingAll(), LineHistoryWindow::kDay);
  for (const auto range :
       {LineHistoryWindow::kHour, LineHistoryWindow::kWeek, LineHistoryWindow::kMonth,
        LineHistoryWindow::kAll, LineHistoryWindow::kDay}) {
    window.ShowRange(range);
    EXPECT_EQ(window.Message().toStdString(), "") << range;
  }
  window.ShowRange(LineHistoryWindow::kHour);
  window.show();
  QApplication::processEvents();
  // Hovering over the rate panel reads the rates with the time.
  const QString hover = window.HoverText(QPoint(900, 150));
  EXPECT_TRUE(hover.contains(QStringLiteral("UTC"))) << hover.toStdString();
  EXPECT_TRUE(hover.contains(QStringLiteral("down 8128"))) << hover.toStdString();
  // A point in the corner lies outside the plots and has no text.
  EXPECT_EQ(window.HoverText(QPoint(2, 2)), QString());

  int status = 0;
  // Reaps the child; its exit status also proves that the window's reads made none of its 300
  // writes fail fatally.
  ASSERT_EQ(::waitpid(recorder, &status, 0), recorder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const QString png = dir.filePath("shown.png");
  const QString csv = dir.filePath("shown.csv");
  ASSERT_TRUE(window.ExportPng(png)) << window.Message().toStdString();
  ASSERT_TRUE(window.ExportCsv(csv)) << window.Message().toStdString();
  EXPECT_EQ(QImage(png).size(), QSize(1000, 760));
  std::ifstream rows(csv.toStdString());
  std::string header, row;
  std::getline(rows, header);
  EXPECT_EQ(header.rfind("time,time_ms,online,mac,adsl_link_status,", 0), 0u) << header;
  int count = 0;
  while (std::getline(rows, row)) ++count;
  // The last hour of the recording, and whatever the other process added.
  EXPECT_GE(count, 1200 + 20);
  // An hour at 3 s spacing holds 1201 readings when both of its ends count, hence the one above
  // the 1200 recorded and the 300 added. The lower bound rests on the 20 that the parent waited
  // for.
  EXPECT_LE(count, 1200 + 300 + 1);

  // A picture of the window, for a person to look at.
  if (const char* picture = std::getenv("QBX_HISTORY_WINDOW_PICTURE")) {
    // The day takes in the offline stretch, which ended just over an hour ago and is missing from
    // the hour's view.
    window.ShowRange(LineHistoryWindow::kDay);
    QApplication::processEvents();
    window.grab().save(QString::fromLocal8Bit(picture));
  }
}

TEST(LineHistoryWindow, ADatabaseOfTwoModemsOffersBothAndShowsOneAtATime) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  RecordTwoHours(path);
  {
    // The second modem's line is down for its whole hour.
    HistoryStore store(path, HistoryStore::Access::kWrite);
    std::vector<Reading> readings;
    for (int i = 0; i < 1200; ++i) {
      Reading r = Offline(Now() - 3600000 + i * 3000LL);
      // The same hour as the first modem's latest readings but under another MAC, so only the
      // modem chosen can tell the two apart in the hour's range.
      r.device.mac = "025142460002";
      readings.push_back(r);
    }
    store.Record(readings);
  }
  LineHistoryWindow window(path, "025142460002");
  window.ShowRange(LineHistoryWindow::kHour);
  window.show();
  QApplication::processEvents();
  QComboBox* chooser = window.ModemChooser();
  ASSERT_TRUE(chooser->isVisible());
  ASSERT_EQ(chooser->count(), 2);
  EXPECT_EQ(chooser->currentText(), "025142460002");
  EXPECT_FALSE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("down 8128")));
  EXPECT_TRUE(window.windowTitle().contains(QStringLiteral("025142460002")));

  // The signal is emitted by hand because Qt sends activated() for a user's choice and not when
  // code sets the current index.
  chooser->activated(chooser->findText(QStringLiteral("025142460001")));
  EXPECT_EQ(window.Mac(), "025142460001");
  EXPECT_TRUE(window.windowTitle().contains(QStringLiteral("025142460001")));
  EXPECT_TRUE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("down 8128")))
      << window.HoverText(QPoint(900, 150)).toStdString();
  // The pass of the first modem's plots follows the switch; a range chosen
  // after it shows the first modem's, not the other's.
  window.WaitUntilSettled();
  window.ShowRange(LineHistoryWindow::kHour);
  EXPECT_EQ(window.Mac(), "025142460001");
  EXPECT_TRUE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("down 8128")));
  const QString csv = dir.filePath("first.csv");
  ASSERT_TRUE(window.ExportCsv(csv));
  std::ifstream rows(csv.toStdString());
  std::string row;
  // Drops the header, so that the loop sees only readings.
  std::getline(rows, row);
  while (std::getline(rows, row)) {
    ASSERT_EQ(row.find("025142460002"), std::string::npos) << row;
  }
}

TEST(LineHistoryWindow, ALongRangeWaitsForThePreparedPlotsAndThenChangesAtOnce) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  // Enough readings that the window is still Preparing() when its constructor returns, which the
  // checks below depend on. They must also span more than a day, 28,800 readings at 3 s, for kWeek
  // to be the range that holds them all.
  const std::int64_t readings = LineHistoryWindow::kDirectReadings + 5000;
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    std::vector<Reading> batch;
    const std::int64_t start = Now() - readings * 3000;
    for (std::int64_t i = 0; i < readings; ++i) batch.push_back(Online(start + i * 3000, i));
    store.Record(batch);
  }
  {
    // Gone while its first pass reads: the pass stops and reaches nothing.
    LineHistoryWindow gone(path, "");
    EXPECT_TRUE(gone.Preparing());
  }
  LineHistoryWindow window(path, "");
  ASSERT_TRUE(window.Preparing());
  EXPECT_EQ(window.RangeHoldingAll(), LineHistoryWindow::kWeek);
  window.ShowRange(LineHistoryWindow::kWeek);
  // The pass may be over by now, so the interim message and the empty hover text are checked only
  // while it still runs.
  if (window.Preparing()) {
    EXPECT_TRUE(window.Message().startsWith(QStringLiteral("Reading ")))
        << window.Message().toStdString();
    EXPECT_EQ(window.HoverText(QPoint(900, 150)), QString());
  }
  window.WaitUntilSettled();
  EXPECT_EQ(window.Message(), QString());
  EXPECT_TRUE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("Line rate")));
  // Prepared: every range shows without reading the file again.
  const std::string away = path + ".away";
  // With the file moved away a fresh read would fail and leave a message, so an empty message
  // shows that the plots came from memory.
  ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
  for (const auto range :
       {LineHistoryWindow::kHour, LineHistoryWindow::kMonth, LineHistoryWindow::kAll}) {
    window.ShowRange(range);
    EXPECT_EQ(window.Message(), QString()) << range;
    EXPECT_FALSE(window.Preparing()) << range;
    EXPECT_TRUE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("Line rate"))) << range;
  }
  ASSERT_EQ(std::rename(away.c_str(), path.c_str()), 0);
  // Lets work still on the global thread pool end before the window and the temporary directory
  // are destroyed.
  QThreadPool::globalInstance()->waitForDone();
}

TEST(LineHistoryWindow, AReadOnlyDatabaseIsShown) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  RecordTwoHours(path);
  // The mode changes only after RecordTwoHours() has written its readings and destroyed its store.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  LineHistoryWindow window(path, "025142460001");
  EXPECT_EQ(window.Message().toStdString(), "");
  EXPECT_TRUE(window.HoverText(QPoint(900, 150)).contains(QStringLiteral("Line rate")));
}

TEST(LineHistoryWindow, AFileThatIsNoHistorySaysWhyAndDrawsNothing) {
  App();
  QTemporaryDir dir;
  const std::string text = dir.filePath("notes.txt").toStdString();
  // The temporary stream is destroyed at the end of the statement, so all 4096 bytes are in the
  // file before a window opens it.
  std::ofstream(text) << std::string(4096, 'x');
  const std::string missing = dir.filePath("none.sqlite").toStdString();
  // Both files must fail with their path and their own reason in the message, so a general error
  // text would not pass.
  for (const auto& [path, reason] :
       {std::pair{text, "not an SQLite database"}, std::pair{missing, "no such file"}}) {
    LineHistoryWindow window(path, "");
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(window.Message().contains(QString::fromStdString(path)))
        << window.Message().toStdString();
    EXPECT_TRUE(window.Message().contains(QLatin1String(reason))) << window.Message().toStdString();
    EXPECT_EQ(window.HoverText(QPoint(900, 150)), QString());
    EXPECT_FALSE(window.ExportPng(dir.filePath("x.png")));
    // With no readings to hold, the shortest range is the answer.
    EXPECT_EQ(window.RangeHoldingAll(), LineHistoryWindow::kHour);
  }
}

}  // namespace
