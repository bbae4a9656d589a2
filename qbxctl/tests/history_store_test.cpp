// The history database: what goes in comes out, files that are not ours are
// refused untouched, and writers that meet take turns.
#include "qbxctl/history_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "qbxctl/exit_code.h"
#include "qbxctl/tests/readings.h"

namespace {

using testing_readings::Offline;
using testing_readings::Online;

// Noon UTC in milliseconds since the Unix epoch.
constexpr std::int64_t kNoon = 1714564800000;

// The framework builds a new fixture for each test, so every test has a directory of its own and
// can reuse the same file names. Stores opened in a test body are closed before dir_ removes the
// directory.
class HistoryStoreTest : public testing::Test {
 protected:
  std::string PathOf(const char* name) const { return dir_.filePath(name).toStdString(); }

  static std::vector<Reading> ReadAll(const HistoryStore& store) {
    std::vector<Reading> readings;
    // The widest range the type allows. The upper end is exclusive, which doesn't matter for the
    // times used here. Each reading is copied, since the callback gets it by reference.
    store.ForEach(INT64_MIN, INT64_MAX, [&](const Reading& r) { readings.push_back(r); });
    return readings;
  }

  // One value of a query on a separate connection.
  static std::string Query(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "(error)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
      // first. The statement must in turn be finalized before sqlite3_close, which refuses to
      // close while one is open.
      value = text ? reinterpret_cast<const char*>(text) : "(null)";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  QTemporaryDir dir_;
};

// An offline reading is not compared figure by figure: the stored one must simply hold no figures
// and no driver version. For online readings the fields compare as optionals, so a figure that was
// missing must come back missing and not as 0.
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
    // The later pair is recorded first, so the order checked below can't come from the order of
    // insertion. The block closes the writer before the reader opens the file.
    store.Record({written[2], written[3]});
    store.Record({written[0], written[1]});  // out of order on purpose
  }
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const std::vector<Reading> read = ReadAll(store);
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t i = 0; i < read.size(); ++i) ExpectSameReading(read[i], written[i]);

  // since <= time < until.
  std::vector<std::int64_t> times;
  // The reading at exactly +3000 is included and the one at +9000 is not, leaving +3000 and +6000.
  store.ForEach(kNoon + 3000, kNoon + 9000, [&](const Reading& r) { times.push_back(r.time_ms); });
  EXPECT_EQ(times, (std::vector<std::int64_t>{kNoon + 3000, kNoon + 6000}));
  // Starting 1 ms after noon drops the first reading. Three are left, from +3000 to +9000, and the
  // offline one counts like the others.
  const HistoryStore::Span span = store.Range(kNoon + 1, INT64_MAX);
  EXPECT_EQ(span.count, 3);
  EXPECT_EQ(span.first_ms, kNoon + 3000);
  EXPECT_EQ(span.last_ms, kNoon + 9000);
}

TEST_F(HistoryStoreTest, FileCarriesItsIdentityWalAndATimeIndexAndKeepsEachDeviceOnce) {
  const std::string path = PathOf("h.sqlite");
  {
    HistoryStore store(path, HistoryStore::Access::kWrite);
    // Five separate calls with the same modem. The device count of 1 below shows that later calls
    // reuse the row the first one made.
    for (int i = 0; i < 5; ++i) store.Record({Online(kNoon + i * 3000, i)});
  }
  EXPECT_EQ(Query(path, "PRAGMA application_id"), std::to_string(HistoryStore::kApplicationId));
  EXPECT_EQ(Query(path, "PRAGMA user_version"), "1");
  // WAL mode is stored in the database file itself, so a separate connection sees it after the
  // writer has closed.
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM device"), "1");
  // An index SQLite creates by itself has NULL in the sql column and drops out of the LIKE, so
  // only an explicitly created index can match.
  EXPECT_EQ(Query(path,
                  "SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                  "tbl_name = 'reading' AND sql LIKE '%time_ms%'"),
            "reading_time");
}

// One way to present an unusable path. make runs before the store is opened and may leave nothing
// at the path; reason is a piece of text the error message must contain.
struct RefusedFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  HistoryStore::Access access;
  const char* reason;
};

// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of RefusedFile. Without it a failure would print the parameter as raw bytes.
void PrintTo(const RefusedFile& c, std::ostream* os) {
  *os << c.name;
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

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
  // Only regular files are read. Opening a FIFO for reading would block until a writer came, and a
  // directory has no contents to compare.
  const std::string contents = existed && S_ISREG(before.st_mode) ? Contents(path) : "";
  try {
    HistoryStore store(path, c.access);
    // Reached only if the constructor did not throw. ADD_FAILURE records the failure without
    // throwing, so the test goes on to check the file even then.
    ADD_FAILURE() << "opened";
  } catch (const CommandError& error) {
    EXPECT_EQ(error.Code(), ExitCode::kUsage);
    const std::string message = error.what();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  if (existed && S_ISREG(before.st_mode)) {
    EXPECT_EQ(Contents(path), contents);
  }
  // A write-ahead log beside the file would show that the open had gone further than looking at
  // it.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "-wal")));
}

// The name of each case becomes part of the test name, so it must be unique and may hold only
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
                          // A valid SQLite file with a table in it but without the application id
                          // that HistoryStore gives its own files.
                          MakeSqlite(
                              p, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')");
                        },
                        HistoryStore::Access::kWrite, "another program"},
                    RefusedFile{"NewerSchema",
                                [](const std::string& p) {
                                  // This file has the right application id, so only its schema
                                  // version sets it apart: 2, where the store itself writes 1. The
                                  // temporary string behind c_str() lives until MakeSqlite
                                  // returns.
                                  MakeSqlite(
                                      p, ("PRAGMA application_id = " +
                                          std::to_string(HistoryStore::kApplicationId) +
                                          "; PRAGMA user_version = 2; CREATE TABLE reading (x);")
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
  // QTemporaryDir makes its directory accessible to the owner alone. Others need search
  // permission, or the child below would fail on the path before reaching the file's own mode.
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  // Root writes whatever the mode says: the check runs as another user then.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Dropping root can't be undone in the same process, so a child does it and sends the outcome
  // back through the pipe as text. The child leaves with _exit, which skips destructors; otherwise
  // it could remove the directory the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The groups go first, because once the user id has changed the process may no longer change
    // them. Exit code 3 tells the parent that the switch failed and the check did not take place.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string outcome = "opened";
    try {
      HistoryStore store(path, HistoryStore::Access::kWrite);
    } catch (const CommandError& error) {
      outcome = error.what();
    }
    (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end, so read returns 0 once the child has gone. Reading to
  // the end before waitpid also means the child can't get stuck on a full pipe. If the open
  // succeeded, the text is "opened" and the search below fails.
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
  // Opened before the lock is taken, so that the waiting happens in Record and not in the
  // constructor.
  HistoryStore second(path, HistoryStore::Access::kWrite,
                      [&notices](const std::string& n) { notices.push_back(n); });

  // Another writer holds the write lock for a while.
  std::atomic<bool> holding{false};
  std::thread first([&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. Only then is holding set, so Record is sure to start against a held lock.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  while (!holding) std::this_thread::yield();
  second.Record({Online(kNoon)});
  first.join();
  // One notice for the whole wait, however often the lock was tried in those 300 ms.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("busy with another writer; waiting"), std::string::npos);
  EXPECT_EQ(ReadAll(second).size(), 1u);
}

TEST_F(HistoryStoreTest, AWriterKeptWaitingTooLongWritesNothingAndCanTryAgain) {
  const std::string path = PathOf("h.sqlite");
  HistoryStore store(path, HistoryStore::Access::kWrite);
  store.SetBusyTimeout(100);
  sqlite3* other = nullptr;
  sqlite3_open(path.c_str(), &other);
  sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // The lock is held on this same thread and released only afterwards, so the wait must run out
  // whatever the timing. The count of 0 that follows shows that no part of the batch was kept, and
  // the second Record that the same store still works after the failure.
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
  // The times are offset by 0 or 5 and go up in steps of 10: 0, 10, 20 on one thread, 5, 15, 25 on
  // the other. No two readings share a time, so all 400 must be there. The file is created
  // beforehand, so the threads compete over writing and not over setting up the schema.
  constexpr int kEach = 200;
  const auto writer = [&path](std::int64_t offset) {
    // Each thread opens its own store, so the two meet only in the file's locks and share no
    // connection.
    HistoryStore store(path, HistoryStore::Access::kWrite);
    for (int i = 0; i < kEach; ++i) store.Record({Online(kNoon + offset + i * 10, i)});
  };
  std::thread a(writer, 0);
  std::thread b(writer, 5);
  a.join();
  b.join();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM reading"), std::to_string(2 * kEach));
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
