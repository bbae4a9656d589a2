/*
 * Keeps modem readings in an SQLite file and reads them back by time. The constructor runs
 * CheckFile, which refuses unsuitable files and, for writing, creates the schema if needed and
 * prepares the statements that Record and DeviceId reuse; Record therefore needs a store opened
 * for writing. Record stores a batch in one transaction, with each device description held once
 * and referred to by id. ForEach and Range prepare their own statement on each call. The figure
 * columns come from StatusFields(), which gives schema, insert and select the same order.
 */
#include "qbxctl/history_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "qbxctl/exit_code.h"

namespace {

// A monotonic clock, so setting the system time neither stretches nor cuts short a wait for a
// lock.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every figure gets the separator, the first one too, so the result continues an existing list.
// For figures a and b, ", " and " INTEGER" give ", a INTEGER, b INTEGER".
std::string FigureColumns(const char* separator, const char* suffix) {
  std::string text;
  for (const StatusField& field : StatusFields()) {
    text += separator;
    text += field.column;
    text += suffix;
  }
  return text;
}

// Statements whose text is built once from the figure list.
const std::string& InsertReadingSql() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO reading (time_ms, online, device_id" + FigureColumns(", ", "") +
                       ") VALUES (?, ?, ?";
    // Three fixed placeholders and one per figure: two figures make five. StatusFields() must have
    // kStatusFieldCount entries, or columns and values no longer match.
    for (int f = 0; f < kStatusFieldCount; ++f) text += ", ?";
    return text + ")";
  }();
  return sql;
}

// ForEach reads by position: columns 0 to 6 are the fixed ones, and the figures start at 7. The
// LEFT JOIN keeps readings that have no device, and the id settles the order of equal times.
const std::string& SelectReadingsSql() {
  static const std::string sql =
      "SELECT r.time_ms, r.online, d.mac, d.module_name, d.ip_address, d.driver_version, "
      "d.runtime_version" +
      FigureColumns(", r.", "") +
      " FROM reading r LEFT JOIN device d ON d.id = r.device_id"
      " WHERE r.time_ms >= ? AND r.time_ms < ? ORDER BY r.time_ms, r.id";
  return sql;
}

std::string SchemaSql() {
  return "CREATE TABLE device ("
         " id INTEGER PRIMARY KEY,"
         " mac TEXT NOT NULL,"
         " module_name TEXT NOT NULL DEFAULT '',"
         " ip_address TEXT NOT NULL DEFAULT '',"
         " driver_version TEXT NOT NULL DEFAULT '',"
         " runtime_version TEXT NOT NULL DEFAULT '',"
         " UNIQUE (mac, module_name, ip_address, driver_version, runtime_version));"
         "CREATE TABLE reading ("
         " id INTEGER PRIMARY KEY,"
         " time_ms INTEGER NOT NULL,"
         " online INTEGER NOT NULL CHECK (online IN (0, 1)),"
         " device_id INTEGER REFERENCES device (id)" +
         FigureColumns(", ", " INTEGER") +
         ");"
         "CREATE INDEX reading_time ON reading (time_ms);"
         "PRAGMA application_id = " +
         std::to_string(HistoryStore::kApplicationId) +
         ";"
         "PRAGMA user_version = " +
         std::to_string(HistoryStore::kSchemaVersion) + ";";
}

// A statement for one use, finalised when it goes.
class Statement {
 public:
  // Does not throw when preparing fails: the caller looks at PrepareResult, or sees the step fail
  // on the null statement.
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }
  int PrepareResult() const { return rc_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Into the string of the reading being reused for every row, so that a
// long export does not allocate per row.
void AssignColumnText(sqlite3_stmt* stmt, int column, std::string& text) {
  const unsigned char* value = sqlite3_column_text(stmt, column);
  // NULL comes from a reading without a device. Clearing matters because the string still holds
  // the previous row's text.
  if (value == nullptr) {
    text.clear();
    return;
  }
  text.assign(reinterpret_cast<const char*>(value),
              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// For files that cannot be used at all: it ends the command as a usage error, unlike
// HistoryWriteError.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  ThrowUsage("cannot use the history database " + path + ": " + why);
}

}  // namespace

// The generic data folder does not depend on the application's name as set in Qt.
std::string HistoryStore::DefaultPath() {
  return (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
          QStringLiteral("/velmora/qbx-history.sqlite"))
      .toStdString();
}

HistoryStore::HistoryStore(std::string path, Access access,
                           std::function<void(const std::string&)> notice)
    : path_(std::move(path)), notice_(std::move(notice)) {
  try {
    try {
      CheckFile(access);
    } catch (const HistoryWriteError& error) {
      // While opening, a failed statement also counts as an unusable file, so callers of the
      // constructor see one kind of error.
      ThrowUsage(error.what());
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handles are released here.
    // Those not yet created are null, which SQLite accepts.
    sqlite3_finalize(insert_reading_);
    sqlite3_finalize(insert_device_);
    sqlite3_finalize(select_device_);
    sqlite3_close(db_);
    throw;
  }
}

HistoryStore::~HistoryStore() {
  sqlite3_finalize(insert_reading_);
  sqlite3_finalize(insert_device_);
  sqlite3_finalize(select_device_);
  sqlite3_close(db_);
}

void HistoryStore::CheckFile(Access access) {
  const bool write = access == Access::kWrite;
  // SQLite would block on a FIFO and read a device for ever.
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) Refuse(path_, "not a regular file");
  } else if (!write) {
    Refuse(path_, "there is no such file (record readings with qbxctl watch --record)");
  } else if (path_ == DefaultPath()) {
    // The default folder is ours to make; one named by --db is the user's.
    QDir().mkpath(QFileInfo(QString::fromStdString(path_)).absolutePath());
  }

  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it carries the message; it
    // is null only when memory ran out.
    Refuse(path_, db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  }
  sqlite3_extended_result_codes(db_, 1);
  // Set before the first read, so that waits for another writer's lock go through it. SQLite keeps
  // the pointer to this object, which must stay where it is while the database is open.
  sqlite3_busy_handler(db_, &HistoryStore::BusyHandler, this);
  if (write && sqlite3_db_readonly(db_, "main") == 1) Refuse(path_, "it is read-only");

  // Reading the header tells an SQLite file from anything else.
  std::int64_t application_id = 0;
  std::int64_t version = 0;
  std::int64_t objects = 0;
  {
    Statement header(db_,
                     "SELECT (SELECT application_id FROM pragma_application_id),"
                     " (SELECT user_version FROM pragma_user_version),"
                     " (SELECT count(*) FROM sqlite_schema)");
    const int rc =
        header.PrepareResult() == SQLITE_OK ? sqlite3_step(header.get()) : header.PrepareResult();
    // Opening does not read the file, so a file of another kind shows up only at this first query.
    // The mask reduces an extended code to its primary one.
    if ((rc & 0xFF) == SQLITE_NOTADB) Refuse(path_, "it is not an SQLite database");
    if (rc != SQLITE_ROW) Refuse(path_, sqlite3_errmsg(db_));
    application_id = sqlite3_column_int64(header.get(), 0);
    version = sqlite3_column_int64(header.get(), 1);
    objects = sqlite3_column_int64(header.get(), 2);
  }
  const bool ours = application_id == kApplicationId;
  // A new or empty file has id 0 and no objects, and goes on. Id 0 with tables, or a foreign id
  // even without tables, is refused before anything is written.
  if (!ours && (objects > 0 || application_id != 0)) {
    Refuse(path_, "it is an SQLite database of another program");
  }
  if (ours && version > kSchemaVersion) {
    Refuse(path_, "it was written by a newer qbxctl (schema " + std::to_string(version) + ")");
  }
  if (!write) {
    if (!ours) Refuse(path_, "it holds no readings yet");
    // Readers stop here: they change no settings and have no prepared insert statements.
    return;
  }

  {
    Statement wal(db_, "PRAGMA journal_mode = WAL");
    if (sqlite3_step(wal.get()) != SQLITE_ROW) Refuse(path_, sqlite3_errmsg(db_));
  }
  // Unlike WAL mode, this setting is not stored in the file, so each writer sets it again on
  // opening.
  Execute("PRAGMA synchronous = NORMAL");
  if (!ours) CreateSchema();

  Check(sqlite3_prepare_v3(db_, InsertReadingSql().c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                           &insert_reading_, nullptr),
        "prepare");
  Check(sqlite3_prepare_v3(db_,
                           "INSERT INTO device (mac, module_name, ip_address, driver_version,"
                           " runtime_version) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert_device_, nullptr),
        "prepare");
  Check(sqlite3_prepare_v3(db_,
                           "SELECT id FROM device WHERE mac = ? AND module_name = ? AND"
                           " ip_address = ? AND driver_version = ? AND runtime_version = ?",
                           -1, SQLITE_PREPARE_PERSISTENT, &select_device_, nullptr),
        "prepare");
}

void HistoryStore::CreateSchema() {
  // Two writers may find the same new file: the second one to take the
  // write lock sees the first one's schema.
  Execute("BEGIN IMMEDIATE");
  // BEGIN stays outside the try: if it fails, there is no transaction to roll back.
  try {
    std::int64_t objects = 0;
    {
      Statement count(db_, "SELECT count(*) FROM sqlite_schema");
      Check(sqlite3_step(count.get()), "read the schema");
      objects = sqlite3_column_int64(count.get(), 0);
    }
    // A second writer finds objects here and commits without creating anything.
    if (objects == 0) Execute(SchemaSql().c_str());
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::Check(int rc, const char* what) const {
  // A row and the end of the rows both pass, so a caller that must have a row tests for it
  // separately, as DeviceId does.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  const std::string message =
      "history database " + path_ + ": cannot " + what + ": " + sqlite3_errmsg(db_);
  // Extended codes are switched on, so the primary code is in the low byte: SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  if ((rc & 0xFF) == SQLITE_BUSY) {
    throw HistoryWriteError(message + " (another writer kept it busy for " +
                            std::to_string(busy_timeout_ms_ / 1000) + " s)");
  }
  throw HistoryWriteError(message);
}

void HistoryStore::Execute(const char* sql) const {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  // The text is freed unused, because Check takes its message from the connection.
  sqlite3_free(error);
  Check(rc, "write");
}

// SQLite calls this each time a lock is held elsewhere; 1 means try again, 0 means give up with
// SQLITE_BUSY. An attempt count of 0 marks the start of a new wait and resets the clock and the
// notice.
int HistoryStore::BusyHandler(void* self, int attempts) {
  auto* store = static_cast<HistoryStore*>(self);
  const std::int64_t now = SteadyMs();
  if (attempts == 0) {
    store->wait_started_ms_ = now;
    store->wait_noticed_ = false;
  }
  const std::int64_t waited = now - store->wait_started_ms_;
  if (waited >= store->busy_timeout_ms_) return 0;
  // A writer's transaction lasts well under a millisecond: only say so when
  // the wait is long enough for a person to notice.
  if (!store->wait_noticed_ && waited >= 50 && store->notice_) {
    store->wait_noticed_ = true;
    store->notice_("the history database " + store->path_ +
                   " is busy with another writer; waiting");
  }
  // Ten short sleeps catch the usual brief lock, then longer ones save work. With exact sleeps,
  // attempt 10 comes after 10 ms and attempt 14 after 50 ms, when the notice is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(attempts < 10 ? 1 : 10));
  return 1;
}

// Finds or creates the row for this exact combination of device texts. An offline reading uses
// empty versions, so a modem seen both online with versions and offline has two rows.
std::int64_t HistoryStore::DeviceId(const Reading& r) {
  const bool versions = r.online;
  DeviceKey key{r.device.mac, r.device.module_name, r.device.ip_address,
                versions ? r.driver_version : std::string(),
                versions ? r.runtime_version : std::string()};
  if (const auto it = device_ids_.find(key); it != device_ids_.end()) return it->second;
  if (const auto it = pending_device_ids_.find(key); it != pending_device_ids_.end()) {
    return it->second;
  }
  const auto bind = [&key](sqlite3_stmt* stmt) {
    // A statement that has been stepped must be reset before it takes new values.
    sqlite3_reset(stmt);
    const std::string* texts[] = {&std::get<0>(key), &std::get<1>(key), &std::get<2>(key),
                                  &std::get<3>(key), &std::get<4>(key)};
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(stmt, i + 1, texts[i]->c_str(), static_cast<int>(texts[i]->size()),
                        SQLITE_TRANSIENT);
    }
  };
  // The insert does nothing if the row exists, perhaps from another writer, so the id always comes
  // from the select that follows.
  bind(insert_device_);
  Check(sqlite3_step(insert_device_), "write a device");
  bind(select_device_);
  const int rc = sqlite3_step(select_device_);
  Check(rc, "read a device");
  if (rc != SQLITE_ROW) throw HistoryWriteError("history database " + path_ + ": device lost");
  const std::int64_t id = sqlite3_column_int64(select_device_, 0);
  sqlite3_reset(select_device_);
  // Kept apart until the commit: a rollback removes the new row, and an id cached for good would
  // then point at nothing.
  pending_device_ids_.emplace(std::move(key), id);
  return id;
}

// Stores all of the readings or none: any failure rolls the batch back and is thrown on.
void HistoryStore::Record(const std::vector<Reading>& readings) {
  pending_device_ids_.clear();
  Execute("BEGIN IMMEDIATE");
  try {
    for (const Reading& r : readings) {
      // A reading without a MAC, for instance when no modem was found, is stored with a NULL
      // device.
      const bool known_device = !r.device.mac.empty();
      const std::int64_t device = known_device ? DeviceId(r) : 0;
      sqlite3_stmt* stmt = insert_reading_;
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, r.time_ms);
      sqlite3_bind_int(stmt, 2, r.online ? 1 : 0);
      if (known_device) {
        sqlite3_bind_int64(stmt, 3, device);
      } else {
        sqlite3_bind_null(stmt, 3);
      }
      for (int f = 0; f < kStatusFieldCount; ++f) {
        // Offline readings store NULL for every figure, even if the fields still hold values.
        // Figure f goes to parameter 4 + f, after the three fixed ones.
        if (r.online && r.fields[f]) {
          sqlite3_bind_int64(stmt, 4 + f, *r.fields[f]);
        } else {
          sqlite3_bind_null(stmt, 4 + f);
        }
      }
      Check(sqlite3_step(stmt), "write a reading");
    }
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    pending_device_ids_.clear();
    throw;
  }
  // Only now are the new device rows certain to exist, so their ids may serve later batches.
  device_ids_.merge(pending_device_ids_);
  pending_device_ids_.clear();
}

// Visits the readings from since_ms up to but not including until_ms: 100 to 200 takes 100 and 199
// but not 200, so adjoining ranges share no row. The visitor gets the same object each time and
// must copy what it wants to keep.
void HistoryStore::ForEach(std::int64_t since_ms, std::int64_t until_ms,
                           const std::function<void(const Reading&)>& visit) const {
  Statement select(db_, SelectReadingsSql());
  Check(select.PrepareResult(), "read readings");
  sqlite3_stmt* stmt = select.get();
  sqlite3_bind_int64(stmt, 1, since_ms);
  sqlite3_bind_int64(stmt, 2, until_ms);
  Reading r;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    r.time_ms = sqlite3_column_int64(stmt, 0);
    r.online = sqlite3_column_int(stmt, 1) != 0;
    AssignColumnText(stmt, 2, r.device.mac);
    AssignColumnText(stmt, 3, r.device.module_name);
    AssignColumnText(stmt, 4, r.device.ip_address);
    AssignColumnText(stmt, 5, r.driver_version);
    AssignColumnText(stmt, 6, r.runtime_version);
    // The joined device row may carry versions; an offline reading reports none.
    if (!r.online) {
      r.driver_version.clear();
      r.runtime_version.clear();
    }
    for (int f = 0; f < kStatusFieldCount; ++f) {
      if (sqlite3_column_type(stmt, 7 + f) == SQLITE_NULL) {
        // The object is reused, so a missing figure has to be reset or the previous row's value
        // would show.
        r.fields[f].reset();
      } else {
        r.fields[f] = sqlite3_column_int64(stmt, 7 + f);
      }
    }
    visit(r);
  }
  // The loop also ends on an error; without this check a broken read would pass for a complete
  // one.
  Check(rc, "read readings");
}

HistoryStore::Span HistoryStore::Range(std::int64_t since_ms, std::int64_t until_ms) const {
  Statement select(db_,
                   "SELECT count(*), min(time_ms), max(time_ms) FROM reading"
                   " WHERE time_ms >= ? AND time_ms < ?");
  Check(select.PrepareResult(), "read readings");
  sqlite3_bind_int64(select.get(), 1, since_ms);
  sqlite3_bind_int64(select.get(), 2, until_ms);
  Check(sqlite3_step(select.get()), "read readings");
  // An aggregate query gives one row even when nothing matches. The count is then 0 and the NULL
  // times read as 0, so the count has to be looked at first.
  return {sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1),
          sqlite3_column_int64(select.get(), 2)};
}
