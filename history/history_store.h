#pragma once

// The line history: an SQLite database of status readings, one row per
// reading, indexed by time. Default file $XDG_DATA_HOME/velmora/
// qbx-history.sqlite (normally ~/.local/share/...), or --db FILE.
//
// Safety of the file:
// - every Record is one transaction, so a reading is either whole in the
//   file or not there; a kill or a power loss never leaves half a reading;
// - write-ahead logging (WAL) with synchronous=NORMAL: a power loss may lose
//   the last readings written before it, never the file's consistency;
// - several writers (two `watch --record`) take turns: a writer that finds
//   another one's transaction open waits for it (up to the busy time-out)
//   and says so through the notice callback.
//
// The file carries an application id and a schema version; a file that is
// not SQLite, an SQLite file of another program, or one written by a newer
// schema is refused with a message naming it, never changed.
//
// Schema (version 3, README.md documents it; version 1 kept Latin-1 bytes,
// version 2 had no offline reason; both are migrated on the first write): device (id, mac,
// module_name, ip_address, driver_version, runtime_version) holds each device identity once;
// reading (id, time_ms, online, device_id, then one INTEGER column per
// figure of StatusFields(), NULL when the reading does not have it, then
// offline_reason).

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "history/reading.h"

struct Settings;
struct sqlite3;
struct sqlite3_stmt;

// A Record that did not reach the file (busy past the time-out, disk full);
// the caller keeps the readings and may try again.
class HistoryWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HistoryStore {
 public:
  enum class Access { kRead, kWrite };
  static constexpr std::int32_t kApplicationId = 0x51425848;  // "QBXH"
  static constexpr int kSchemaVersion = 3;
  // How long opening a file looks for damage before trusting it.
  static constexpr int kIntegrityCheckMs = 150;

  // Raises HistoryError naming the file when it cannot be used for
  // `access` (missing for reading, not SQLite, another program's, newer,
  // read-only for writing, not a regular file). `notice` receives the
  // "waiting for another writer" message.
  HistoryStore(std::string path, Access access,
               std::function<void(const std::string&)> notice = {});
  ~HistoryStore();

  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Appends the readings in one transaction. Raises HistoryWriteError.
  void Record(const std::vector<Reading>& readings);

  // Every reading with since_ms <= time_ms < until_ms, in time order. An
  // offline reading has its device but neither figures nor versions.
  // `mac` (twelve upper-case hex digits) keeps to one modem; empty: all.
  // `figures` (by StatusFields index) are the figures read; the others stay
  // missing, which spares a long read the columns it does not use.
  using Figures = std::bitset<kStatusFieldCount>;
  void ForEach(std::int64_t since_ms, std::int64_t until_ms,
               const std::function<void(const Reading&)>& visit, const std::string& mac = {},
               const Figures& figures = Figures().set()) const;
  // Number of readings and the first and last time in the range.
  struct Span {
    std::int64_t count = 0;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  Span Range(std::int64_t since_ms, std::int64_t until_ms, const std::string& mac = {}) const;

  // Every modem with readings, by MAC, with its span.
  struct Modem {
    std::string mac;
    Span span;
  };
  std::vector<Modem> Modems() const;
  // The MACs of the modems with readings, in order: an index look-up per
  // device, where Modems() passes over every reading.
  std::vector<std::string> ModemMacs() const;
  // The first and last time of a modem's readings (empty `mac`: of all),
  // from the indexes; nothing when there are none.
  struct Extent {
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  std::optional<Extent> TimeExtent(const std::string& mac = {}) const;
  // The series to read, one per modem, never a mixture: {mac} when one is
  // asked for; every modem's MAC when the file holds several; otherwise one
  // series of everything ("").
  std::vector<std::string> SeriesMacs(const std::string& mac) const;

  // Removes the readings before `before_ms`, oldest first, in transactions of
  // kPruneChunkRows readings each, so that a recorder never waits long.
  // Returns how many went.
  static constexpr int kPruneChunkRows = 500;
  std::int64_t Prune(std::int64_t before_ms);
  // The automatic bound: nothing older than max_age_ms, and the oldest
  // readings removed while the readings take more than max_bytes.
  struct RetentionBound {
    std::int64_t max_age_ms = 400LL * 86400000;
    std::int64_t max_bytes = 500LL * 1000 * 1000;
    // The bound of the settings file's [history] section.
    static RetentionBound FromSettings(const Settings& settings);
  };
  std::int64_t PruneToBound(std::int64_t now_ms, const RetentionBound& bound);
  // Bytes the readings take in the file (pages in use).
  std::int64_t UsedBytes() const;

  // How long a writer waits for another one before Record fails.
  void SetBusyTimeout(int ms) { busy_timeout_ms_ = ms; }

  const std::string& Path() const { return path_; }

  // Tests stand a failed write in after row `row` of a Record (its result
  // code; SQLITE_OK lets the row stand). Empty: no hook.
  using RowWrittenHook = std::function<int(std::size_t row)>;
  void SetRowWrittenForTesting(RowWrittenHook hook) { row_written_ = std::move(hook); }

  // $XDG_DATA_HOME/velmora/qbx-history.sqlite.
  static std::string DefaultPath();

 private:
  static int BusyHandler(void* self, int attempts);
  void Check(int rc, const char* what) const;
  void Execute(const char* sql) const;
  void CheckFile(Access access);
  void CreateSchema();
  void CheckIntegrity();
  std::int64_t DeleteOldest(const char* where, std::int64_t bound);
  void ForgetUnusedDevices();
  static int StopCheck(void* deadline);
  // Brings a file of an older schema up to this one, in one transaction.
  void Migrate();
  std::int64_t DeviceId(const Reading& reading);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::function<void(const std::string&)> notice_;
  RowWrittenHook row_written_;
  int busy_timeout_ms_ = 30000;
  int schema_version_ = kSchemaVersion;
  std::int64_t wait_started_ms_ = 0;
  bool wait_noticed_ = false;
  sqlite3_stmt* insert_reading_ = nullptr;
  sqlite3_stmt* insert_device_ = nullptr;
  sqlite3_stmt* select_device_ = nullptr;
  using DeviceKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // Device ids known to be committed.
  std::map<DeviceKey, std::int64_t> device_ids_;
  // Device ids met in the transaction in progress.
  std::map<DeviceKey, std::int64_t> pending_device_ids_;
};
