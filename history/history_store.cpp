/*
 * Keeps modem readings in an SQLite file that several processes may share. Opening runs through
 * CheckFile, which refuses unsuitable files before it changes anything in them, then creates or
 * migrates the schema and prepares the statements that Record reuses. Record and the pruning calls
 * write in short immediate transactions, and the queries build a statement for each call. Texts
 * are Latin-1 in memory and UTF-8 in the file, converted on the way in and out. SQLite results
 * pass through Check, which separates damage from failures that may pass.
 */
#include "history/history_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "history/history_error.h"
#include "platform/settings.h"

namespace {

// The steady clock keeps waits and deadlines right when the system time is changed.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The separator goes in front of each name, so the result can follow a fixed column directly:
// figures a and b with ", " and " INTEGER" give ", a INTEGER, b INTEGER".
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
                       ", offline_reason) VALUES (?, ?, ?";
    // Runs once more than there are figures, for the offline reason. With 2 figures that makes 3 +
    // 3 = 6 marks, and Record binds the reason at 4 + 2 = 6.
    for (int f = 0; f <= kStatusFieldCount; ++f) text += ", ?";
    return text + ")";
  }();
  return sql;
}

// Schema 2 has no reason column; its offline readings read with none.
std::string SelectReadingsSql(int schema_version, bool one_modem, const std::vector<int>& figures) {
  std::string columns;
  for (int f : figures) columns += std::string(", r.") + StatusFields()[f].column;
  return "SELECT r.time_ms, r.online, r.device_id" + columns +
         (schema_version >= 3 ? ", r.offline_reason" : ", NULL") +
         " FROM reading r WHERE r.time_ms >= ? AND r.time_ms < ?" +
         (one_modem ? " AND r.device_id IN (SELECT id FROM device WHERE mac = ?)" : "") +
         " ORDER BY r.time_ms, r.id";
}

// Describes a new file at the current version. A change here needs a matching step in Migrate, or
// new and upgraded files will differ.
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
         ", offline_reason TEXT);"
         "CREATE INDEX reading_time ON reading (time_ms);"
         "CREATE INDEX reading_device_time ON reading (device_id, time_ms);"
         "PRAGMA application_id = " +
         std::to_string(HistoryStore::kApplicationId) +
         ";"
         "PRAGMA user_version = " +
         std::to_string(HistoryStore::kSchemaVersion) + ";";
}

// A statement for one use, finalised when it goes.
class Statement {
 public:
  // A failed prepare leaves the pointer null, which sqlite3_finalize accepts; callers learn of the
  // failure from PrepareResult or from the step that follows.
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
  // The text is fetched before its length, since fetching it may convert the value and change the
  // byte count. The pointer only holds until the next step or reset, hence the copy.
  const unsigned char* value = sqlite3_column_text(stmt, column);
  if (value == nullptr) {
    text.clear();
    return;
  }
  text.assign(reinterpret_cast<const char*>(value),
              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw HistoryError("cannot use the history database " + path + ": " + why);
}

// Extended codes carry the primary code in their low byte, so the mask is needed to recognise
// them: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xFF is 11, SQLITE_CORRUPT.
bool Damaged(int rc) {
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
}

// The modem's texts are Latin-1; the file holds UTF-8, so that every other
// SQLite reader can decode it.
std::string Utf8FromLatin1(std::string_view latin1) {
  std::string text;
  text.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// Back to Latin-1; a character beyond it (written by another program) reads
// as '?'.
void AssignLatin1FromUtf8(std::string_view utf8, std::string& latin1) {
  latin1.clear();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      latin1 += utf8[i];
      continue;
    }
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // Only the lead bytes 0xC2 and 0xC3 encode characters from 0x80 to 0xFF. For 0xC3 0xA9 the
    // result is (3 << 6) | 0x29 = 0xE9.
    if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {
      latin1 += static_cast<char>(((byte & 0x03) << 6) |
                                  (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
    } else {
      latin1 += '?';
    }
    // Skips the rest of the sequence, so one foreign character yields one '?'. The min keeps a
    // sequence cut off at the end from moving past the text, and the loop's own increment accounts
    // for the -1.
    i += std::min(length, utf8.size() - i) - 1;
  }
}

// Whether the mode bits give this process write permission (and search, for
// a folder). Root passes access() whatever the bits say; a file nobody may
// write is read-only for root too.
bool ModeAllowsWriting(const struct stat& info, bool folder) {
  const mode_t owner = S_IWUSR | (folder ? S_IXUSR : 0);
  const mode_t group = S_IWGRP | (folder ? S_IXGRP : 0);
  const mode_t other = S_IWOTH | (folder ? S_IXOTH : 0);
  const uid_t uid = ::geteuid();
  if (uid == 0) {
    return (info.st_mode & S_IWUSR) || (info.st_mode & S_IWGRP) || (info.st_mode & S_IWOTH);
  }
  // Exactly one class of bits counts, as in the kernel's own check: the owner of a file with mode
  // 0464 is refused even though its group may write.
  if (info.st_uid == uid) return (info.st_mode & owner) == owner;
  bool in_group = info.st_gid == ::getegid();
  if (!in_group) {
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count && !in_group; ++i) in_group = groups[i] == info.st_gid;
  }
  if (in_group) return (info.st_mode & group) == group;
  return (info.st_mode & other) == other;
}

}  // namespace

std::string HistoryStore::DefaultPath() {
  return (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
          QStringLiteral("/velmora/qbx-history.sqlite"))
      .toStdString();
}

// The destructor does not run for an object whose constructor throws, so the handles are released
// here. A write error during opening is turned into HistoryError, which callers treat as final.
HistoryStore::HistoryStore(std::string path, Access access,
                           std::function<void(const std::string&)> notice)
    : path_(std::move(path)), notice_(std::move(notice)) {
  try {
    try {
      CheckFile(access);
    } catch (const HistoryWriteError& error) {
      throw HistoryError(error.what());
    }
  } catch (...) {
    sqlite3_finalize(insert_reading_);
    sqlite3_finalize(insert_device_);
    sqlite3_finalize(select_device_);
    sqlite3_close(db_);
    throw;
  }
}

HistoryStore::~HistoryStore() {
  // Statements go before the connection, because sqlite3_close refuses to close while any are
  // left.
  sqlite3_finalize(insert_reading_);
  sqlite3_finalize(insert_device_);
  sqlite3_finalize(select_device_);
  sqlite3_close(db_);
}

// The order matters: file type and permissions come before SQLite touches the path, and identity,
// version and integrity come before the first write. Read access stops after those checks, so the
// prepared write statements exist only in a store opened for writing.
void HistoryStore::CheckFile(Access access) {
  const bool write = access == Access::kWrite;
  // SQLite would block on a FIFO and read a device for ever.
  struct stat info {};
  const bool exists = ::stat(path_.c_str(), &info) == 0;
  if (exists) {
    if (!S_ISREG(info.st_mode)) Refuse(path_, "not a regular file");
  } else if (!write) {
    Refuse(path_, "there is no such file (record readings with qbxctl watch --record)");
  } else if (path_ == DefaultPath()) {
    // The default folder is ours to make; one named by --db is the user's.
    QDir().mkpath(QFileInfo(QString::fromStdString(path_)).absolutePath());
  }
  if (write) {
    // The write-ahead log and its index are new files beside the database.
    if (exists && !ModeAllowsWriting(info, false)) Refuse(path_, "it is read-only");
    const std::string folder =
        QFileInfo(QString::fromStdString(path_)).absolutePath().toStdString();
    struct stat folder_info {};
    if (::stat(folder.c_str(), &folder_info) == 0 && !ModeAllowsWriting(folder_info, true)) {
      Refuse(path_, "its folder is read-only");
    }
  }

  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  // A failed open can still leave a handle in db_, which supplies the message here and is closed
  // by the constructor. NOMUTEX means that two threads must not use this connection at the same
  // time.
  if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Refuse(path_, db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  }
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps the this pointer, so the store has to stay at one address while the connection is
  // open.
  sqlite3_busy_handler(db_, &HistoryStore::BusyHandler, this);
  // SQLite may quietly fall back to read-only when it cannot open a file for writing.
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
    if ((rc & 0xFF) == SQLITE_NOTADB) Refuse(path_, "it is not an SQLite database");
    if (rc != SQLITE_ROW) Refuse(path_, sqlite3_errmsg(db_));
    application_id = sqlite3_column_int64(header.get(), 0);
    version = sqlite3_column_int64(header.get(), 1);
    objects = sqlite3_column_int64(header.get(), 2);
  }
  const bool ours = application_id == kApplicationId;
  // A new or empty file has application id 0 and no schema objects, and passes. An id of 0 with
  // one table, or any other id, means that somebody else's data is in there.
  if (!ours && (objects > 0 || application_id != 0)) {
    Refuse(path_, "it is an SQLite database of another program");
  }
  if (ours && version > kSchemaVersion) {
    Refuse(path_, "it was written by a newer qbxctl (schema " + std::to_string(version) + ")");
  }
  // A file about to be created counts as current, so Migrate has nothing to do after CreateSchema.
  schema_version_ = ours ? static_cast<int>(version) : kSchemaVersion;
  if (ours) CheckIntegrity();
  if (!write) {
    if (!ours) Refuse(path_, "it holds no readings yet");
    return;
  }

  {
    // The journal mode cannot be switched inside a transaction, so this comes before the schema
    // work.
    Statement wal(db_, "PRAGMA journal_mode = WAL");
    if (sqlite3_step(wal.get()) != SQLITE_ROW) Refuse(path_, sqlite3_errmsg(db_));
  }
  Execute("PRAGMA synchronous = NORMAL");
  if (!ours) CreateSchema();
  Migrate();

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
  try {
    std::int64_t objects = 0;
    {
      Statement count(db_, "SELECT count(*) FROM sqlite_schema");
      Check(sqlite3_step(count.get()), "read the schema");
      objects = sqlite3_column_int64(count.get(), 0);
    }
    // The tables, the application id and the version are committed together, so another process
    // sees either an untouched file or a complete one.
    if (objects == 0) Execute(SchemaSql().c_str());
    Execute("COMMIT");
  } catch (...) {
    // The result is ignored because SQLite may already have rolled back by itself; the first error
    // is the one passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Called by SQLite during the integrity check; a result other than zero interrupts the running
// statement.
int HistoryStore::StopCheck(void* deadline) {
  return SteadyMs() >= *static_cast<std::int64_t*>(deadline) ? 1 : 0;
}

void HistoryStore::CheckIntegrity() {
  // A quick check of a year's readings takes seconds: look for as long as a
  // person does not notice, and let a damaged page met later say so itself
  // (Check).
  std::int64_t deadline = SteadyMs() + kIntegrityCheckMs;
  sqlite3_progress_handler(db_, 1000, &HistoryStore::StopCheck, &deadline);
  std::string result;
  int rc;
  {
    Statement check(db_, "PRAGMA quick_check(1)");
    rc = check.PrepareResult() == SQLITE_OK ? sqlite3_step(check.get()) : check.PrepareResult();
    if (rc == SQLITE_ROW) {
      AssignColumnText(check.get(), 0, result);
    }
  }
  // The handler points at the local deadline, so it has to be removed before this function
  // returns.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if ((rc & 0xFF) == SQLITE_INTERRUPT) return;
  if (Damaged(rc) || (rc == SQLITE_ROW && result != "ok")) {
    Refuse(path_, "it is damaged (" + (rc == SQLITE_ROW ? result : sqlite3_errstr(rc)) +
                      "); keep a copy and start a new one with --db");
  }
}

// Brings an older file up to date in one transaction, so a failure leaves both the schema and the
// version number as they were. A version 1 file goes through both steps, a version 2 file only
// through the second.
void HistoryStore::Migrate() {
  if (schema_version_ >= kSchemaVersion) return;
  Execute("BEGIN IMMEDIATE");
  try {
    std::int64_t version = 0;
    {
      Statement read(db_, "PRAGMA user_version");
      Check(sqlite3_step(read.get()), "read the schema");
      // Read again under the write lock, since another process may have migrated the file after it
      // was opened here.
      version = sqlite3_column_int64(read.get(), 0);
    }
    if (version < 2) {
      // Version 1 kept the modem's Latin-1 bytes as they came.
      std::vector<std::pair<std::int64_t, std::array<std::string, 5>>> devices;
      {
        Statement select(db_,
                         "SELECT id, mac, module_name, ip_address, driver_version,"
                         " runtime_version FROM device");
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
          std::array<std::string, 5> texts;
          for (int i = 0; i < 5; ++i) {
            // Read as a blob to get the stored bytes untouched, because version 1 texts need not
            // be valid UTF-8.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select.get(), i + 1));
            texts[i] = Utf8FromLatin1(std::string_view(
                bytes != nullptr ? bytes : "",
                static_cast<std::size_t>(sqlite3_column_bytes(select.get(), i + 1))));
          }
          devices.emplace_back(sqlite3_column_int64(select.get(), 0), std::move(texts));
        }
        Check(rc, "read the devices");
      }
      Statement update(db_,
                       "UPDATE device SET mac = ?, module_name = ?, ip_address = ?,"
                       " driver_version = ?, runtime_version = ? WHERE id = ?");
      // The rows were collected first, so the table is not rewritten while a SELECT is still
      // walking through it.
      for (const auto& [id, texts] : devices) {
        sqlite3_reset(update.get());
        for (int i = 0; i < 5; ++i) {
          sqlite3_bind_text(update.get(), i + 1, texts[i].c_str(),
                            static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(update.get(), 6, id);
        Check(sqlite3_step(update.get()), "convert a device's texts");
      }
    }
    if (version < 3) {
      // Offline readings keep why; one modem's readings are found by index.
      Execute("ALTER TABLE reading ADD COLUMN offline_reason TEXT");
      Execute("CREATE INDEX reading_device_time ON reading (device_id, time_ms)");
    }
    Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  schema_version_ = kSchemaVersion;
}

// Accepts the three success codes and throws for all others. Damage becomes HistoryError through
// Refuse, and the rest becomes HistoryWriteError. The message is taken from the connection at
// once, before a caller's ROLLBACK can replace it.
void HistoryStore::Check(int rc, const char* what) const {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  if (Damaged(rc)) {
    Refuse(path_, std::string("it is damaged (") + sqlite3_errmsg(db_) +
                      "); keep a copy and start a new one with --db");
  }
  const std::string message =
      "history database " + path_ + ": cannot " + what + ": " + sqlite3_errmsg(db_);
  if ((rc & 0xFF) == SQLITE_BUSY) {
    throw HistoryWriteError(message + " (another writer kept it busy for " +
                            std::to_string(busy_timeout_ms_ / 1000) + " s)");
  }
  throw HistoryWriteError(message);
}

// sqlite3_exec runs several statements separated by semicolons, which the schema text depends on.
// Its own message is freed unused, because Check asks the connection.
void HistoryStore::Execute(const char* sql) const {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  Check(rc, "write");
}

// SQLite calls this while another connection holds the lock: 1 means try again, and 0 gives up
// with SQLITE_BUSY. The attempt count starts at 0 for each new wait, which resets the clock and
// the notice. The first ten sleeps last 1 ms and later ones 10 ms, so the notice comes after
// roughly 14 tries.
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
  std::this_thread::sleep_for(std::chrono::milliseconds(attempts < 10 ? 1 : 10));
  return 1;
}

// Finds or creates the row for a modem's identity. An offline reading has its versions blanked, so
// it maps to a row of its own, apart from the online ones. Must run inside Record's transaction,
// because it may insert.
std::int64_t HistoryStore::DeviceId(const Reading& r) {
  const bool versions = r.online;
  DeviceKey key{r.device.mac, r.device.module_name, r.device.ip_address,
                versions ? r.driver_version : std::string(),
                versions ? r.runtime_version : std::string()};
  if (const auto it = device_ids_.find(key); it != device_ids_.end()) return it->second;
  if (const auto it = pending_device_ids_.find(key); it != pending_device_ids_.end()) {
    return it->second;
  }
  const std::string texts[] = {Utf8FromLatin1(std::get<0>(key)), Utf8FromLatin1(std::get<1>(key)),
                               Utf8FromLatin1(std::get<2>(key)), Utf8FromLatin1(std::get<3>(key)),
                               Utf8FromLatin1(std::get<4>(key))};
  const auto bind = [&texts](sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(stmt, i + 1, texts[i].c_str(), static_cast<int>(texts[i].size()),
                        SQLITE_TRANSIENT);
    }
  };
  // Inserting and then selecting works whether or not the row was there: on a conflict nothing is
  // inserted, and the last insert id would be of no use.
  bind(insert_device_);
  Check(sqlite3_step(insert_device_), "write a device");
  bind(select_device_);
  const int rc = sqlite3_step(select_device_);
  Check(rc, "read a device");
  if (rc != SQLITE_ROW) throw HistoryWriteError("history database " + path_ + ": device lost");
  const std::int64_t id = sqlite3_column_int64(select_device_, 0);
  // Ends the read once the id has been copied; an unfinished SELECT would keep its snapshot open
  // after the COMMIT.
  sqlite3_reset(select_device_);
  // Held apart from device_ids_ until the commit, since a rollback would remove the new row and
  // leave a cached id that points nowhere.
  pending_device_ids_.emplace(std::move(key), id);
  return id;
}

// Stores all the readings or none. BEGIN IMMEDIATE takes the write lock at the start, so waiting
// for another writer happens there and not halfway through the rows. It stands outside the try
// because there is nothing to roll back if it fails.
void HistoryStore::Record(const std::vector<Reading>& readings) {
  pending_device_ids_.clear();
  Execute("BEGIN IMMEDIATE");
  try {
    std::size_t row = 0;
    for (const Reading& r : readings) {
      const bool known_device = !r.device.mac.empty();
      const std::int64_t device = known_device ? DeviceId(r) : 0;
      sqlite3_stmt* stmt = insert_reading_;
      // Values can only be bound after a reset. Old bindings survive it, so each parameter is
      // bound again for each row, with null where there is no value.
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, r.time_ms);
      sqlite3_bind_int(stmt, 2, r.online ? 1 : 0);
      if (known_device) {
        sqlite3_bind_int64(stmt, 3, device);
      } else {
        sqlite3_bind_null(stmt, 3);
      }
      for (int f = 0; f < kStatusFieldCount; ++f) {
        if (r.online && r.fields[f]) {
          sqlite3_bind_int64(stmt, 4 + f, *r.fields[f]);
        } else {
          sqlite3_bind_null(stmt, 4 + f);
        }
      }
      if (r.online) {
        sqlite3_bind_null(stmt, 4 + kStatusFieldCount);
      } else {
        const std::string reason = Utf8FromLatin1(r.error);
        sqlite3_bind_text(stmt, 4 + kStatusFieldCount, reason.c_str(),
                          static_cast<int>(reason.size()), SQLITE_TRANSIENT);
      }
      Check(sqlite3_step(stmt), "write a reading");
      // An optional hook gets the index of the row just written and can fail the whole batch by
      // returning an error code.
      if (row_written_) Check(row_written_(row), "write a reading");
      ++row;
    }
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    pending_device_ids_.clear();
    throw;
  }
  // The commit has gone through, so the new ids can be kept for later calls.
  device_ids_.merge(pending_device_ids_);
  pending_device_ids_.clear();
}

// Calls visit for each reading from since_ms up to but not including until_ms, oldest first. The
// same Reading object is refilled for each row, so a visitor must copy what it wants to keep.
// Figures that were not asked for stay as a new Reading has them.
void HistoryStore::ForEach(std::int64_t since_ms, std::int64_t until_ms,
                           const std::function<void(const Reading&)>& visit, const std::string& mac,
                           const Figures& figures) const {
  std::vector<int> read;
  for (int f = 0; f < kStatusFieldCount; ++f) {
    if (figures.test(static_cast<std::size_t>(f))) read.push_back(f);
  }
  Statement select(db_, SelectReadingsSql(schema_version_, !mac.empty(), read));
  Check(select.PrepareResult(), "read readings");
  sqlite3_stmt* stmt = select.get();
  sqlite3_bind_int64(stmt, 1, since_ms);
  sqlite3_bind_int64(stmt, 2, until_ms);
  // The third parameter exists only in the statement built for a single modem.
  if (!mac.empty()) sqlite3_bind_text(stmt, 3, mac.c_str(), -1, SQLITE_TRANSIENT);
  // The device table is small (one row per identity a modem showed): read it
  // once rather than joining and converting its texts for every reading.
  struct DeviceTexts {
    DeviceInfo device;
    std::string driver_version;
    std::string runtime_version;
  };
  std::map<std::int64_t, DeviceTexts> devices;
  {
    Statement all(db_,
                  "SELECT id, mac, module_name, ip_address, driver_version, runtime_version"
                  " FROM device");
    Check(all.PrepareResult(), "read readings");
    std::string text;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      DeviceTexts& d = devices[sqlite3_column_int64(all.get(), 0)];
      std::string* into[] = {&d.device.mac, &d.device.module_name, &d.device.ip_address,
                             &d.driver_version, &d.runtime_version};
      for (int c = 0; c < 5; ++c) {
        AssignColumnText(all.get(), c + 1, text);
        // Schema 1 already holds the modem's Latin-1 bytes, and a file opened read-only is not
        // migrated, so those texts are taken as they are.
        if (schema_version_ >= 2) {
          AssignLatin1FromUtf8(text, *into[c]);
        } else {
          *into[c] = text;
        }
      }
    }
    Check(rc, "read readings");
  }
  const DeviceTexts no_device;
  Reading r;
  std::string text;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    r.time_ms = sqlite3_column_int64(stmt, 0);
    r.online = sqlite3_column_int(stmt, 1) != 0;
    // A reading without a device, or with an id missing from the table, gets empty texts in place
    // of those left from the row before.
    const DeviceTexts* device = &no_device;
    if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
      const auto found = devices.find(sqlite3_column_int64(stmt, 2));
      if (found != devices.end()) device = &found->second;
    }
    r.device = device->device;
    if (r.online) {
      r.driver_version = device->driver_version;
      r.runtime_version = device->runtime_version;
    } else {
      r.driver_version.clear();
      r.runtime_version.clear();
    }
    // One look at each column: its value, then its type and number from it.
    for (std::size_t c = 0; c < read.size(); ++c) {
      sqlite3_value* value = sqlite3_column_value(stmt, static_cast<int>(3 + c));
      if (sqlite3_value_type(value) == SQLITE_NULL) {
        r.fields[read[c]].reset();
      } else {
        r.fields[read[c]] = sqlite3_value_int64(value);
      }
    }
    // The reason follows the chosen figures: with two of them it is column 3 + 2 = 5.
    AssignColumnText(stmt, static_cast<int>(3 + read.size()), text);
    AssignLatin1FromUtf8(text, r.error);
    visit(r);
  }
  Check(rc, "read readings");
}

// Without matching readings the count is 0 and both times read as 0 too, because SQLite turns NULL
// into 0 there. Look at the count before using the times.
HistoryStore::Span HistoryStore::Range(std::int64_t since_ms, std::int64_t until_ms,
                                       const std::string& mac) const {
  Statement select(
      db_, std::string("SELECT count(*), min(time_ms), max(time_ms) FROM reading"
                       " WHERE time_ms >= ? AND time_ms < ?") +
               (mac.empty() ? "" : " AND device_id IN (SELECT id FROM device WHERE mac = ?)"));
  Check(select.PrepareResult(), "read readings");
  sqlite3_bind_int64(select.get(), 1, since_ms);
  sqlite3_bind_int64(select.get(), 2, until_ms);
  if (!mac.empty()) sqlite3_bind_text(select.get(), 3, mac.c_str(), -1, SQLITE_TRANSIENT);
  Check(sqlite3_step(select.get()), "read readings");
  return {sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1),
          sqlite3_column_int64(select.get(), 2)};
}

// Several device rows with the same mac, for instance after a version change, are merged into one
// entry. The join leaves out readings that have no device.
std::vector<HistoryStore::Modem> HistoryStore::Modems() const {
  Statement select(db_,
                   "SELECT d.mac, count(*), min(r.time_ms), max(r.time_ms) FROM reading r"
                   " JOIN device d ON d.id = r.device_id GROUP BY d.mac ORDER BY d.mac");
  Check(select.PrepareResult(), "read the modems");
  std::vector<Modem> modems;
  std::string text;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    Modem modem;
    AssignColumnText(select.get(), 0, text);
    AssignLatin1FromUtf8(text, modem.mac);
    modem.span = {sqlite3_column_int64(select.get(), 1), sqlite3_column_int64(select.get(), 2),
                  sqlite3_column_int64(select.get(), 3)};
    modems.push_back(std::move(modem));
  }
  Check(rc, "read the modems");
  return modems;
}

// Removes at most kPruneChunkRows readings and returns how many went; 0 tells the callers to stop.
// A non-empty where must contain exactly one parameter, which receives bound. The inner SELECT is
// there because a LIMIT directly on DELETE needs a special build of SQLite.
std::int64_t HistoryStore::DeleteOldest(const char* where, std::int64_t bound) {
  // One small transaction per chunk: a recorder waiting for the lock gets it
  // between two chunks, after a few milliseconds at most.
  Statement remove(db_, std::string("DELETE FROM reading WHERE id IN (SELECT id FROM reading ") +
                            where + " ORDER BY time_ms, id LIMIT " +
                            std::to_string(kPruneChunkRows) + ")");
  Check(remove.PrepareResult(), "prune");
  Execute("BEGIN IMMEDIATE");
  try {
    if (where[0] != '\0') sqlite3_bind_int64(remove.get(), 1, bound);
    Check(sqlite3_step(remove.get()), "prune");
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // COMMIT does not alter this count, which still belongs to the DELETE.
  const std::int64_t removed = sqlite3_changes64(db_);
  // Let a waiting recorder's busy handler find the lock free.
  std::this_thread::sleep_for(std::chrono::milliseconds(removed > 0 ? 2 : 0));
  return removed;
}

void HistoryStore::ForgetUnusedDevices() {
  Execute(
      "DELETE FROM device WHERE NOT EXISTS"
      " (SELECT 1 FROM reading r WHERE r.device_id = device.id)");
  // Cached ids may belong to rows just deleted; using one would tie a new reading to a missing
  // device.
  device_ids_.clear();
}

std::int64_t HistoryStore::Prune(std::int64_t before_ms) {
  std::int64_t removed = 0;
  std::int64_t chunk;
  while ((chunk = DeleteOldest("WHERE time_ms < ?", before_ms)) > 0) removed += chunk;
  if (removed > 0) ForgetUnusedDevices();
  return removed;
}

// Pages on the free list are left out: 1000 pages with 200 free at 4096 bytes count as 800 * 4096
// = 3276800. PruneToBound depends on this, since deleting does not make the file smaller.
std::int64_t HistoryStore::UsedBytes() const {
  Statement pages(db_,
                  "SELECT (SELECT page_count FROM pragma_page_count) -"
                  " (SELECT freelist_count FROM pragma_freelist_count),"
                  " (SELECT page_size FROM pragma_page_size)");
  Check(sqlite3_step(pages.get()), "read the size");
  return sqlite3_column_int64(pages.get(), 0) * sqlite3_column_int64(pages.get(), 1);
}

HistoryStore::RetentionBound HistoryStore::RetentionBound::FromSettings(const Settings& settings) {
  // The LL factors force 64-bit arithmetic: 30 days are 2592000000 ms, too many for 32 bits. A
  // megabyte is counted as 1000000 bytes here.
  return {settings.history_max_age_days * 86400000LL, settings.history_max_megabytes * 1000000LL};
}

// Applies the age limit first and then drops the oldest chunks until the size fits. Starting chunk
// at 1 lets the loop begin, and a chunk of 0 ends it when no readings are left, even if the file
// is still over the bound.
std::int64_t HistoryStore::PruneToBound(std::int64_t now_ms, const RetentionBound& bound) {
  std::int64_t removed = Prune(now_ms - bound.max_age_ms);
  // Freed pages are used again by new readings; the file itself does not
  // shrink (that would need a VACUUM, which holds the lock for long).
  std::int64_t chunk = 1;
  while (chunk > 0 && UsedBytes() > bound.max_bytes) {
    chunk = DeleteOldest("", 0);
    removed += chunk;
  }
  if (removed > 0) ForgetUnusedDevices();
  return removed;
}

// EXISTS can stop at the first reading of each device, so this avoids the counting that Modems
// does.
std::vector<std::string> HistoryStore::ModemMacs() const {
  Statement select(db_,
                   "SELECT DISTINCT d.mac FROM device d WHERE EXISTS"
                   " (SELECT 1 FROM reading r WHERE r.device_id = d.id) ORDER BY d.mac");
  Check(select.PrepareResult(), "read the modems");
  std::vector<std::string> macs;
  std::string text;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    AssignColumnText(select.get(), 0, text);
    AssignLatin1FromUtf8(text, macs.emplace_back());
  }
  Check(rc, "read the modems");
  return macs;
}

std::optional<HistoryStore::Extent> HistoryStore::TimeExtent(const std::string& mac) const {
  // One min() or max() alone in a query is an index look-up; both in one,
  // or behind a join, a pass over the readings.
  Statement select(
      db_, mac.empty()
               ? "SELECT (SELECT min(time_ms) FROM reading), (SELECT max(time_ms) FROM reading)"
               : "SELECT min(lo), max(hi) FROM (SELECT"
                 " (SELECT min(time_ms) FROM reading WHERE device_id = d.id) AS lo,"
                 " (SELECT max(time_ms) FROM reading WHERE device_id = d.id) AS hi"
                 " FROM device d WHERE d.mac = ?)");
  Check(select.PrepareResult(), "read readings");
  if (!mac.empty()) sqlite3_bind_text(select.get(), 1, mac.c_str(), -1, SQLITE_TRANSIENT);
  Check(sqlite3_step(select.get()), "read readings");
  // The query gives one row even without readings, so NULL in the first column is the sign that
  // there are none.
  if (sqlite3_column_type(select.get(), 0) == SQLITE_NULL) return std::nullopt;
  return Extent{sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1)};
}

// Chooses the filters for drawing readings apart by modem. With at most one modem on file the
// single empty entry means no filter, which also takes in readings without a device; with two or
// more, each mac becomes its own series.
std::vector<std::string> HistoryStore::SeriesMacs(const std::string& mac) const {
  if (!mac.empty()) return {mac};
  std::vector<std::string> macs = ModemMacs();
  if (macs.size() <= 1) return {std::string()};
  return macs;
}
