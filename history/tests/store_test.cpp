// The history database: what goes in comes out, files that are not ours are
// refused untouched, and writers that meet take turns.
#include "history/history_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/catalogue/catalogue.h"
#include "history/history_error.h"
#include "history/tests/readings.h"

namespace {

using testing_readings::Offline;
using testing_readings::Online;

// The rows in kSchemaVersion1 spell this number out, and the test on that schema adds a reading at
// kNoon + 60000 that has to come after them, so the two must be changed together.
constexpr std::int64_t kNoon = 1714564800000;

// GoogleTest builds a new fixture for each test, so each one has a temporary folder of its own and
// the same file name can be used throughout. RefusedFiles and ReadOnlyPlaces build on it.
class HistoryStoreTest : public testing::Test {
 protected:
  std::string PathOf(const char* name) const { return dir_.filePath(name).toStdString(); }

  // Collects what ForEach() hands over in the order it comes, so tests can check order as well as
  // content. The upper bound is exclusive, which matters only for a reading at INT64_MAX itself.
  static std::vector<Reading> ReadAll(const HistoryStore& store) {
    std::vector<Reading> readings;
    store.ForEach(INT64_MIN, INT64_MAX, [&](const Reading& r) { readings.push_back(r); });
    return readings;
  }

  // One value of a query on a separate connection.
  static std::string Query(const std::string& path, const char* sql) {
    // Opened read-only beside the store under test, so it sees committed data only and never
    // creates a missing database. Just the first column of the first row is returned, as text,
    // which is why numbers are compared as strings.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Remains when the SQL fails to compile or yields no row; an SQL NULL gives "(null)" instead,
    // so the two can be told apart in a failed test.
    std::string value = "(error)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite owns this text and frees it with the statement, so it is copied into value before
      // sqlite3_finalize().
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "(null)";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  QTemporaryDir dir_;
};

// The fourth device text and the error text are not compared. An offline reading must come back
// with no figures and no driver version, but still with the device it belongs to.
void ExpectSameReading(const Reading& got, const Reading& want) {
  EXPECT_EQ(got.time_ms, want.time_ms);
  EXPECT_EQ(got.online, want.online);
  EXPECT_EQ(got.device.mac, want.device.mac);
  EXPECT_EQ(got.device.module_name, want.device.module_name);
  EXPECT_EQ(got.device.ip_address, want.device.ip_address);
  if (want.online) {
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(got.driver_version, want.driver_version);
    EXPECT_EQ(got.runtime_version, want.runtime_version);
  } else {
    for (const auto& f : got.fields) EXPECT_FALSE(f.has_value());
    EXPECT_EQ(got.driver_version, "");
  }
}

TEST_F(HistoryStoreTest, ReadingsComeBackWholeInTimeOrderWithinTheRange) {
  const std::string path = PathOf("h.sqlite");
  Reading missing_figure = Online(kNoon + 9000, 3);
  missing_figure.fields[StatusFieldIndex(catalogue::kIdAdslHec)].reset();
  const std::vector<Reading> written = {Online(kNoon, 0), Offline(kNoon + 3000),
                                        Online(kNoon + 6000, 2), missing_figure};
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    // The two later readings go in first, so the order of insertion differs from that of time, and
    // reading back in time order can't be an accident.
    store.Record({written[2], written[3]});
    store.Record({written[0], written[1]});  // out of order on purpose
  }
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<Reading> read = ReadAll(store);
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t i = 0; i < read.size(); ++i) ExpectSameReading(read[i], written[i]);

  // since <= time < until.
  std::vector<std::int64_t> times;
  // Of the times 0, 3000, 6000 and 9000 after kNoon the lower bound is kept and the upper one left
  // out, which leaves two.
  store.ForEach(kNoon + 3000, kNoon + 9000, [&](const Reading& r) { times.push_back(r.time_ms); });
  EXPECT_EQ(times, (std::vector<std::int64_t>{kNoon + 3000, kNoon + 6000}));
  // Starting 1 ms after the first reading leaves three; first_ms and last_ms are times of readings
  // found, not the bounds asked for.
  const HistoryStore::Span span = store.Range(kNoon + 1, INT64_MAX);
  EXPECT_EQ(span.count, 3);
  EXPECT_EQ(span.first_ms, kNoon + 3000);
  EXPECT_EQ(span.last_ms, kNoon + 9000);
}

TEST_F(HistoryStoreTest, FileCarriesItsIdentityWalAndATimeIndexAndKeepsEachDeviceOnce) {
  const std::string path = PathOf("h.sqlite");
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    for (int i = 0; i < 5; ++i) store.Record({Online(kNoon + i * 3000, i)});
  }
  EXPECT_EQ(Query(path, "PRAGMA application_id"), std::to_string(HistoryStore::kApplicationId));
  EXPECT_EQ(Query(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM device"), "1");
  EXPECT_EQ(Query(path,
                  "SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                  "tbl_name = 'reading' AND sql LIKE '%time_ms%'"),
            "reading_time");
}

struct RefusedFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  HistoryStore::Access access;
  const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure would print the raw bytes of the case.
void PrintTo(const RefusedFile& c, std::ostream* os) {
  *os << c.name;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Goes to SQLite directly, past HistoryStore, so a test decides on the tables and the identity of
// the file. The text may hold several statements; they run in order until one fails.
void MakeSqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class RefusedFiles : public HistoryStoreTest, public testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFiles, AreNamedInAUsageErrorAndLeftAsTheyWere) {
  const RefusedFile& c = GetParam();
  const std::string path = PathOf("db");
  c.make(path);
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  // Only a regular file is read: opening the FIFO for reading would block until someone opens it
  // for writing.
  const std::string contents = existed && S_ISREG(before.st_mode) ? Contents(path) : "";
  try {
    HistoryStore store(path, c.access);
    ADD_FAILURE() << "opened";
  } catch (const HistoryError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  if (existed && S_ISREG(before.st_mode)) {
    EXPECT_EQ(Contents(path), contents);
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "-wal")));
}

// The lambda at the end names each test after its case, so the names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFiles,
    testing::Values(RefusedFile{"TextFileForWriting",
                                [](const std::string& p) { WriteText(p, "time,online\n1,1\n"); },
                                HistoryStore::Access::kWrite, "not an SQLite database"},
                    RefusedFile{"TextFileForReading",
                                [](const std::string& p) { WriteText(p, std::string(4096, 'x')); },
                                HistoryStore::Access::kRead, "not an SQLite database"},
                    RefusedFile{
                        "AnotherProgramsDatabase",
                        [](const std::string& p) {
                          // The application_id is left at 0 while a table is present, so the file
                          // is neither ours nor a new, empty one.
                          MakeSqlite(
                              p, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')");
                        },
                        HistoryStore::Access::kWrite, "another program"},
                    RefusedFile{"NewerSchema",
                                [](const std::string& p) {
                                  MakeSqlite(p, ("PRAGMA application_id = " +
                                                 std::to_string(HistoryStore::kApplicationId) +
                                                 "; PRAGMA user_version = " +
                                                 std::to_string(HistoryStore::kSchemaVersion + 1) +
                                                 "; CREATE TABLE reading (x);")
                                                    .c_str());
                                },
                                HistoryStore::Access::kWrite, "newer qbxctl"},
                    RefusedFile{"MissingForReading", [](const std::string&) {},
                                HistoryStore::Access::kRead, "no such file"},
                    RefusedFile{"EmptyForReading", [](const std::string& p) { WriteText(p, ""); },
                                HistoryStore::Access::kRead, "holds no readings yet"},
                    RefusedFile{"Directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
                                HistoryStore::Access::kWrite, "not a regular file"},
                    RefusedFile{"Fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
                                HistoryStore::Access::kWrite, "not a regular file"}),
    [](const testing::TestParamInfo<RefusedFile>& info) { return info.param.name; });

TEST_F(HistoryStoreTest, AReadOnlyFileIsRefusedForWritingAndStillRead) {
  const std::string path = PathOf("h.sqlite");
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({Online(kNoon)});
  }
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // QTemporaryDir makes its folder for the owner alone; another user must be able to pass through
  // it to reach the file, or the store would be refused for the wrong reason.
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  // Root writes whatever the mode says: the check runs as another user then.
  int pipe_fds[2];
  // A failure noted in the child would not reach the parent's test result, so the child sends its
  // outcome as text through this pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit(), which skips destructors and exit handlers; otherwise it could
  // delete the temporary folder the parent still needs.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. Exit code 3 tells the parent that the change failed.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string outcome = "opened";
    try {
      HistoryStore store(path, HistoryStore::Access::kWrite);
    } catch (const HistoryError& error) {
      outcome = error.what();
    }
    (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // read() returns 0 only once no write end is open, which is why the parent closed its own copy
  // just before; otherwise the loop would wait forever.
  std::string outcome;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(outcome.find("it is read-only"), std::string::npos) << outcome;

  const HistoryStore store(path, HistoryStore::Access::kRead);
  EXPECT_EQ(ReadAll(store).size(), 1u);
}

TEST_F(HistoryStoreTest, ASecondWriterWaitsForTheFirstAndSaysSo) {
  const std::string path = PathOf("h.sqlite");
  std::vector<std::string> notices;
  HistoryStore second(path, HistoryStore::Access::kWrite,
                      [&notices](const std::string& n) { notices.push_back(n); });

  // Another writer holds the write lock for a while.
  std::atomic<bool> holding{false};
  std::thread first([&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // BEGIN IMMEDIATE takes the write lock at once, without anything being written, and holds it
    // until COMMIT.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Set after the lock has been asked for; the main thread waits for this flag, so Record()
    // doesn't get in first.
    holding = true;
    // Long enough for Record() to meet the lock, and it must stay below the time the store is
    // ready to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  while (!holding) std::this_thread::yield();
  second.Record({Online(kNoon)});
  // Joined before the assertions: a failed ASSERT leaves the test, and destroying a thread that is
  // still joinable ends the program.
  first.join();
  // One wait gives one notice, however often the store tries within it.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("busy with another writer; waiting"), std::string::npos);
  EXPECT_EQ(ReadAll(second).size(), 1u);
}

TEST_F(HistoryStoreTest, AWriterKeptWaitingTooLongWritesNothingAndCanTryAgain) {
  const std::string path = PathOf("h.sqlite");
  HistoryStore store(path, HistoryStore::Access::kWrite);
  // Kept short because the lock below is held by this same thread and can't be released while
  // Record() waits: the wait has to run out.
  store.SetBusyTimeout(100);
  sqlite3* other = nullptr;
  sqlite3_open(path.c_str(), &other);
  sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  EXPECT_THROW(store.Record({Online(kNoon), Online(kNoon + 3000)}), HistoryWriteError);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(ReadAll(store).size(), 0u);
  store.Record({Online(kNoon), Online(kNoon + 3000)});
  EXPECT_EQ(ReadAll(store).size(), 2u);
}

TEST_F(HistoryStoreTest, WritersOnTwoThreadsLoseNothing) {
  const std::string path = PathOf("h.sqlite");
  { HistoryStore create(path, HistoryStore::Access::kWrite); }
  constexpr int kEach = 200;
  const auto writer = [&path](std::int64_t offset) {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    // Times run 0, 10, 20 in one thread and 5, 15, 25 in the other, so they interleave and none
    // occurs twice. Each reading is a Record() of its own, so the two writers compete for the lock
    // many times.
    for (int i = 0; i < kEach; ++i) store.Record({Online(kNoon + offset + i * 10, i)});
  };
  std::thread a(writer, 0);
  std::thread b(writer, 5);
  a.join();
  b.join();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM reading"), std::to_string(2 * kEach));
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
}

// A file with one damaged page of readings: header and schema still read,
// the readings do not.
void DamageAReadingsPage(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  // The page a reading in the middle of the table lives on.
  sqlite3_prepare_v2(db,
                     "SELECT pageno FROM dbstat WHERE name = 'reading' AND pagetype = 'leaf'"
                     " ORDER BY pageno LIMIT 1 OFFSET 3",
                     -1, &stmt, nullptr);
  // Stays 0 when the table has no fourth leaf page or this SQLite has no dbstat table, and the
  // assertion below then stops the helper.
  std::int64_t page = 0;
  if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Page 1 holds the file header and the start of the schema and must stay whole. A failed ASSERT
  // returns from this helper only, not from the test that calls it.
  ASSERT_GT(page, 1);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1 and are taken to be 4096 bytes, SQLite's default: page 5 starts at byte
  // 16384.
  file.seekp((page - 1) * 4096);
  // No b-tree page of SQLite starts with this byte, so the page is recognised as malformed once it
  // is read as part of the table.
  const std::string garbage(4096, '\xA5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(HistoryStoreTest, ADamagedFileIsRefusedForReadingAndRecordingNamingIt) {
  const std::string path = PathOf("h.sqlite");
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    std::vector<Reading> readings;
    // Enough rows for the table to spread over at least the four leaf pages that
    // DamageAReadingsPage() needs.
    for (int i = 0; i < 400; ++i) readings.push_back(Online(kNoon + i * 3000, i));
    store.Record(readings);
  }
  // Closing the last connection moves the WAL into the file and removes it. Were it still there,
  // SQLite could take the page from it and not see the damage.
  ASSERT_FALSE(QFile::exists(QString::fromStdString(path + "-wal")));
  DamageAReadingsPage(path);
  for (const HistoryStore::Access access :
       {HistoryStore::Access::kRead, HistoryStore::Access::kWrite}) {
    try {
      HistoryStore store(path, access);
      ReadAll(store);
      if (access == HistoryStore::Access::kWrite) store.Record({Online(kNoon + 1500000)});
      ADD_FAILURE() << "used a damaged file for "
                    << (access == HistoryStore::Access::kRead ? "reading" : "recording");
    } catch (const HistoryError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(path), std::string::npos) << message;
      EXPECT_NE(message.find("damaged"), std::string::npos) << message;
    }
  }
}

// Root passes every access() check: the mode bits decide.
struct ReadOnlyPlace {
  const char* name;
  mode_t file_mode;
  mode_t folder_mode;
  const char* reason;
};

void PrintTo(const ReadOnlyPlace& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnlyPlaces : public HistoryStoreTest,
                       public testing::WithParamInterface<ReadOnlyPlace> {};

TEST_P(ReadOnlyPlaces, AreRefusedForRecordingWhoeverRunsItAndStillRead) {
  const ReadOnlyPlace& c = GetParam();
  const QString folder = dir_.filePath("place");
  ASSERT_TRUE(QDir().mkpath(folder));
  const std::string path = (folder + "/h.sqlite").toStdString();
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({Online(kNoon)});
  }
  ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
  ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), c.folder_mode), 0);
  const std::string before = Contents(path);
  try {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({Online(kNoon + 3000)});
    ADD_FAILURE() << "recorded into it (euid " << ::geteuid() << ")";
  } catch (const HistoryError& error) {
    EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
  }
  // Compared with == inside EXPECT_TRUE, so a failure doesn't print two whole database files.
  EXPECT_TRUE(Contents(path) == before) << "the file changed";
  // Reading has to work even from a folder marked read-only. The folder gets its write bit back at
  // the end, since dir_ might not be able to remove the file from it otherwise.
  const HistoryStore store(path, HistoryStore::Access::kRead);
  EXPECT_EQ(ReadAll(store).size(), 1u);
  ::chmod(folder.toLocal8Bit().constData(), 0700);
}

// Folder0555 leaves the file itself writable: recording is still refused, as SQLite in WAL mode
// creates its -wal and -shm files next to the database.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyPlaces,
    testing::Values(ReadOnlyPlace{"File0444", 0444, 0755, "it is read-only"},
                    ReadOnlyPlace{"File0400", 0400, 0700, "it is read-only"},
                    ReadOnlyPlace{"Folder0555", 0644, 0555, "its folder is read-only"}),
    [](const testing::TestParamInfo<ReadOnlyPlace>& info) { return info.param.name; });

TEST_F(HistoryStoreTest, TextIsUtf8ForOtherReadersAndLatin1ForQbxctl) {
  const std::string path = PathOf("h.sqlite");
  Reading r = Online(kNoon);
  r.runtime_version = "1.0.7 \xA9 Velmora \xE9t\xE9";  // Latin-1 from the modem
  r.device.module_name = "QBX-460E \xB5";
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({r});
  }
  // From 80 upwards each Latin-1 byte becomes two in UTF-8: A9 turns into C2 A9 and E9 into C3 A9.
  EXPECT_EQ(Query(path, "SELECT runtime_version FROM device"),
            "1.0.7 \xC2\xA9 Velmora \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Query(path, "SELECT module_name FROM device"), "QBX-460E \xC2\xB5");
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<Reading> read = ReadAll(store);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].runtime_version, r.runtime_version);
  EXPECT_EQ(read[0].device.module_name, r.device.module_name);
}

// The columns are an interface: other programs read them by name.
TEST_F(HistoryStoreTest, ARecordedReadingReadsBackWithPlainSqlByColumnName) {
  using namespace catalogue;
  const std::string path = PathOf("h.sqlite");
  Reading r = Online(kNoon, 7);
  // Every figure a value of its own, so that no two columns can be swapped
  // unnoticed.
  for (int f = 0; f < kStatusFieldCount; ++f) r.fields[f] = 1000 + f;
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({r});
  }
  // Takes the expected value by catalogue id, so a column filled from the wrong index shows up:
  // index 4 holds 1004 and no other index does.
  const auto figure = [&r](std::uint8_t id) {
    return std::to_string(*r.fields[StatusFieldIndex(id)]);
  };
  const std::pair<const char*, std::string> columns[] = {
      {"time_ms", std::to_string(kNoon)},
      {"online", "1"},
      {"adsl_link_status", figure(kIdAdslLinkStatus)},
      {"upstream_kbps", figure(kIdUpstream)},
      {"downstream_kbps", figure(kIdDownstream)},
      {"up_attenuation", figure(kIdUpLineAttenuation)},
      {"down_attenuation", figure(kIdDownLineAttenuation)},
      {"up_snr_margin", figure(kIdUpSnrMargin)},
      {"down_snr_margin", figure(kIdDownSnrMargin)},
      {"up_output_power", figure(kIdUpOutputPower)},
      {"down_output_power", figure(kIdDownOutputPower)},
      {"adsl_fec", figure(kIdAdslFec)},
      {"adsl_crc", figure(kIdAdslCrc)},
      {"adsl_hec", figure(kIdAdslHec)},
      {"atm_rx_cells", figure(kIdAtmRxCells)},
      {"atm_tx_cells", figure(kIdAtmTxCells)},
      {"aal5_crc_errors", figure(kIdAal5CrcErrors)},
      {"driver_mode", figure(kIdDriverMode)},
      {"data_path", figure(kIdDataPath)},
  };
  for (const auto& [column, want] : columns) {
    EXPECT_EQ(Query(path, ("SELECT " + std::string(column) + " FROM reading").c_str()), want)
        << column;
  }
  EXPECT_EQ(Query(path,
                  "SELECT d.mac || ' ' || d.module_name || ' ' || d.ip_address || ' ' ||"
                  " d.driver_version || ' ' || d.runtime_version"
                  " FROM reading r JOIN device d ON d.id = r.device_id"),
            "025142460001 QBX-460E 192.168.1.1 3.09.05 1.0.7 (2003/07/02)");
}

TEST_F(HistoryStoreTest, ABatchCutShortAfterItsFirstRowLeavesNothingAndTheRetryWritesItOnce) {
  const std::string path = PathOf("h.sqlite");
  HistoryStore store(path, HistoryStore::Access::kWrite);
  // Recorded before the batch, so the count of 1 below shows both that this reading survives and
  // that none of the batch was kept.
  store.Record({Online(kNoon - 3000)});
  const std::vector<Reading> batch = {Online(kNoon, 1), Offline(kNoon + 3000),
                                      Online(kNoon + 6000, 3)};
  // The function is given a row's position in the batch; SQLITE_FULL for row 0 acts like a disk
  // that fills up with one row already inserted.
  store.SetRowWrittenForTesting([](std::size_t row) { return row == 0 ? SQLITE_FULL : SQLITE_OK; });
  EXPECT_THROW(store.Record(batch), HistoryWriteError);
  // Seen from another connection as well as from the writer's own.
  EXPECT_EQ(Query(path, "SELECT count(*) FROM reading"), "1");
  EXPECT_EQ(ReadAll(store).size(), 1u);

  store.SetRowWrittenForTesting({});
  store.Record(batch);
  // One reading from before and three from the batch; a row left over from the failed try would
  // make it 5 rows with 4 distinct times.
  EXPECT_EQ(Query(path, "SELECT count(*) || ' ' || count(DISTINCT time_ms) FROM reading"), "4 4");
  // The online readings' device and the offline one's (no versions).
  EXPECT_EQ(Query(path, "SELECT count(*) FROM device"), "2");
}

// The first schema qbxctl wrote, as files in the field hold it: the modem's
// Latin-1 bytes as they came.
constexpr const char* kSchemaVersion1 =
    "CREATE TABLE device (id INTEGER PRIMARY KEY, mac TEXT NOT NULL,"
    " module_name TEXT NOT NULL DEFAULT '', ip_address TEXT NOT NULL DEFAULT '',"
    " driver_version TEXT NOT NULL DEFAULT '', runtime_version TEXT NOT NULL DEFAULT '',"
    " UNIQUE (mac, module_name, ip_address, driver_version, runtime_version));"
    "CREATE TABLE reading (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL,"
    " online INTEGER NOT NULL CHECK (online IN (0, 1)), device_id INTEGER REFERENCES device (id),"
    " adsl_link_status INTEGER, adsl_rx_packets INTEGER, adsl_tx_packets INTEGER,"
    " ethernet_link_status INTEGER, ethernet_rx_packets INTEGER, ethernet_tx_packets INTEGER,"
    " usb_link_status INTEGER, usb_rx_packets INTEGER, usb_tx_packets INTEGER,"
    " driver_mode INTEGER, data_path INTEGER, upstream_kbps INTEGER, downstream_kbps INTEGER,"
    " up_attenuation INTEGER, down_attenuation INTEGER, up_snr_margin INTEGER,"
    " down_snr_margin INTEGER, up_output_power INTEGER, down_output_power INTEGER,"
    " adsl_fec INTEGER, adsl_crc INTEGER, adsl_hec INTEGER, atm_rx_cells INTEGER,"
    " atm_tx_cells INTEGER, atm_dropped_cells INTEGER, aal5_rx_packets INTEGER,"
    " aal5_tx_packets INTEGER, aal5_crc_errors INTEGER);"
    "CREATE INDEX reading_time ON reading (time_ms);"
    "PRAGMA application_id = 1363302472; PRAGMA user_version = 1;"
    "INSERT INTO device VALUES (1, '025142460001', 'QBX-460E', '192.168.1.1', '3.09.05',"
    " CAST(X'312E302E3720A92056656C6D6F7261' AS TEXT));"  // "1.0.7 (c) Velmora" in Latin-1
    "INSERT INTO device VALUES (2, '025142460002', '', '', '', '');"
    "INSERT INTO reading (time_ms, online, device_id, upstream_kbps, downstream_kbps, adsl_crc)"
    " VALUES (1714564800000, 1, 1, 832, 8128, 5), (1714564803000, 0, 1, NULL, NULL, NULL),"
    " (1714564806000, 1, 1, 800, 8000, 0), (1714564809000, 1, 2, 1024, 4096, 7),"
    " (1714564812000, 0, NULL, NULL, NULL, NULL);";

TEST_F(HistoryStoreTest, AFileOfTheFirstSchemaKeepsEveryRowAndItsTextsBecomeUtf8) {
  const std::string path = PathOf("h.sqlite");
  MakeSqlite(path, kSchemaVersion1);
  // All rows as one string, beginning with 1714564800000:1:1:832:8128:5. ifnull() is needed
  // because || with a NULL gives NULL, and group_concat() would leave such a row out.
  const std::string rows_before =
      Query(path,
            "SELECT group_concat(time_ms || ':' || online || ':' || ifnull(device_id, '-') || ':'"
            " || ifnull(upstream_kbps, '-') || ':' || ifnull(downstream_kbps, '-') || ':' ||"
            " ifnull(adsl_crc, '-'), ' ') FROM (SELECT * FROM reading ORDER BY id)");
  {
    // Read as it is first: nothing is changed by a reader.
    const HistoryStore reader(path, HistoryStore::Access::kRead);
    // This schema holds Latin-1 bytes, so a reader must not treat them as UTF-8: byte A9 comes
    // back as it is.
    const std::vector<Reading> read = ReadAll(reader);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[0].runtime_version, "1.0.7 \xA9 Velmora");
    // Asked while the reader is still open: opening and reading must not upgrade the file.
    EXPECT_EQ(Query(path, "PRAGMA user_version"), "1");
  }
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({Online(kNoon + 60000)});
  }
  EXPECT_EQ(Query(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(Query(path, "SELECT runtime_version FROM device WHERE id = 1"),
            "1.0.7 \xC2\xA9 Velmora");
  // The new reading gets id 6, so id <= 5 picks the old rows. Equal strings mean that their device
  // links, NULLs and order came through the upgrade unchanged.
  EXPECT_EQ(
      Query(path,
            "SELECT group_concat(time_ms || ':' || online || ':' || ifnull(device_id, '-') || ':'"
            " || ifnull(upstream_kbps, '-') || ':' || ifnull(downstream_kbps, '-') || ':' ||"
            " ifnull(adsl_crc, '-'), ' ') FROM (SELECT * FROM reading WHERE id <= 5 ORDER BY id)"),
      rows_before);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM reading"), "6");
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<Reading> read = ReadAll(store);
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[0].runtime_version, "1.0.7 \xA9 Velmora");
  EXPECT_EQ(read[3].device.mac, "025142460002");
}

Reading OfModem(Reading r, const char* mac) {
  r.device.mac = mac;
  return r;
}

TEST_F(HistoryStoreTest, TwoModemsAreTwoSeriesAndEachReadsAlone) {
  const std::string path = PathOf("h.sqlite");
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    for (int i = 0; i < 10; ++i) {
      // The second modem reads 1 ms later and counts from 1000. Mixed together the CRC counts
      // would run 0, 2000, 2, 2002, which the is_sorted check below catches.
      store.Record({OfModem(Online(kNoon + i * 3000, i), "025142460001"),
                    OfModem(Online(kNoon + i * 3000 + 1, 1000 + i), "025142460002")});
    }
  }
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<HistoryStore::Modem> modems = store.Modems();
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_EQ(modems[0].mac, "025142460001");
  EXPECT_EQ(modems[1].mac, "025142460002");
  EXPECT_EQ(modems[0].span.count, 10);
  EXPECT_EQ(modems[1].span.first_ms, kNoon + 1);
  for (const HistoryStore::Modem& modem : modems) {
    std::vector<std::int64_t> crc;
    store.ForEach(
        INT64_MIN, INT64_MAX,
        [&](const Reading& r) {
          EXPECT_EQ(r.device.mac, modem.mac);
          crc.push_back(*r.fields[StatusFieldIndex(catalogue::kIdAdslCrc)]);
        },
        modem.mac);
    ASSERT_EQ(crc.size(), 10u) << modem.mac;
    // Never a mixture: each modem's counter only grows.
    EXPECT_TRUE(std::is_sorted(crc.begin(), crc.end())) << modem.mac;
    EXPECT_EQ(store.Range(INT64_MIN, INT64_MAX, modem.mac).count, 10);
  }
}

TEST_F(HistoryStoreTest, AnOfflineReadingKeepsItsReason) {
  const std::string path = PathOf("h.sqlite");
  Reading offline = Offline(kNoon + 3000);
  offline.error = "wrong password";
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    store.Record({Online(kNoon), offline});
  }
  // Query() returns the first row only, here the online one; its reason is stored as NULL, not as
  // an empty text.
  EXPECT_EQ(Query(path, "SELECT ifnull(offline_reason, 'NULL') FROM reading ORDER BY id"), "NULL");
  EXPECT_EQ(Query(path, "SELECT offline_reason FROM reading WHERE online = 0"), "wrong password");
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<Reading> read = ReadAll(store);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].error, "wrong password");
  EXPECT_EQ(read[0].error, "");
}

TEST_F(HistoryStoreTest, PruneKeepsTheNewestReadingsAndAnIntactFile) {
  const std::string path = PathOf("h.sqlite");
  // Tied to the chunk size, with 17 more so that the total is no multiple of it. The cut at
  // reading 1200 needs a total above that.
  constexpr int kReadings = 3 * HistoryStore::kPruneChunkRows + 17;
  HistoryStore store(path, HistoryStore::Access::kWrite);
  std::vector<Reading> readings;
  for (int i = 0; i < kReadings; ++i) {
    readings.push_back(
        OfModem(Online(kNoon + i * 3000LL, i), i < 100 ? "0251424600AA" : "025142460001"));
  }
  store.Record(readings);
  // The time of reading 1200 itself. Prune() removes what is older, readings 0 to 1199, and keeps
  // the one at the cut, so the smallest time left equals cut.
  const std::int64_t cut = kNoon + 1200 * 3000LL;
  EXPECT_EQ(store.Prune(cut), 1200);
  EXPECT_EQ(
      Query(path, "SELECT count(*) || ' ' || min(time_ms) || ' ' || max(time_ms) FROM reading"),
      std::to_string(kReadings - 1200) + " " + std::to_string(cut) + " " +
          std::to_string(kNoon + (kReadings - 1) * 3000LL));
  // The modem whose readings all went is forgotten too.
  EXPECT_EQ(Query(path, "SELECT group_concat(mac) FROM device"), "025142460001");
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(store.Prune(cut), 0);
  // Recording goes on afterwards.
  store.Record({Online(kNoon + kReadings * 3000LL)});
  EXPECT_EQ(Query(path, "SELECT count(*) FROM reading"), std::to_string(kReadings - 1200 + 1));
}

TEST_F(HistoryStoreTest, TheAutomaticBoundRemovesByAgeAndBySizeOldestFirst) {
  const std::string path = PathOf("h.sqlite");
  HistoryStore store(path, HistoryStore::Access::kWrite);
  std::vector<Reading> readings;
  for (int i = 0; i < 4000; ++i) readings.push_back(Online(kNoon + i * 60000LL, i));
  store.Record(readings);
  const std::int64_t now = kNoon + 4000 * 60000LL;
  // By age: a day keeps the last 1440 minutes.
  EXPECT_EQ(store.PruneToBound(now, {86400000, 1LL << 40}), 4000 - 1440);
  EXPECT_EQ(Query(path, "SELECT min(time_ms) FROM reading"), std::to_string(now - 86400000));
  // By size: half the bytes keep about the newest half.
  const std::int64_t used = store.UsedBytes();
  // Now the age is too large to matter and only the size decides.
  store.PruneToBound(now, {1LL << 50, used / 2});
  EXPECT_LE(store.UsedBytes(), used / 2);
  EXPECT_EQ(Query(path, "SELECT max(time_ms) FROM reading"), std::to_string(now - 60000));
  // Half the bytes should hold roughly 720 of the 1440 readings; more than 400 shows that not far
  // more than needed was removed.
  EXPECT_GT(std::stoi(Query(path, "SELECT count(*) FROM reading")), 400);
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
