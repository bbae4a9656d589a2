#pragma once

// qbxdiag's share of the line history, into the database qbxctl uses by
// default: a reading of the whole status list (rates, margins, attenuation,
// power, errors, counters, versions) once a minute, led by the lights' poll,
// and at each diagnostic dialog refresh. A poll the modem did not answer is
// kept as it is, an offline reading with its reason, without asking again.
//
// Recording must never hold the window up: the status list is read
// asynchronously, a write waits at most 100 ms for another recorder and is
// skipped if it must wait longer, and a database that cannot be used ends
// the recording with one message on stderr. The retention bound of the
// settings is applied at the first write and then once an hour, as
// `qbxctl watch --record` does.

#include <cstdint>
#include <memory>
#include <string>

#include "history/history_store.h"
#include "mvcp/device.h"

class QxMVCPRequest;
class QxMVCPVarList;
struct QxMVCPError;
struct Reading;

class LineRecorder {
 public:
  static constexpr std::int64_t kIntervalMs = 60000;
  static constexpr int kBusyTimeoutMs = 100;

  // Reads the status list of `device` (its MAC names the readings).
  LineRecorder(std::string database_path, QxMVCPDevice device,
               HistoryStore::RetentionBound bound = {});
  ~LineRecorder();

  LineRecorder(const LineRecorder&) = delete;
  LineRecorder& operator=(const LineRecorder&) = delete;

  // The main window's light poll answered (or not) at `now_ms`.
  void LightsPolled(const QxMVCPError& result, std::int64_t now_ms);
  // A diagnostic dialog refreshed its pages at `now_ms`: the figures are
  // read again for the history (the pages' own answers arrive at different
  // times and lack the link state a reading needs).
  void DialogRefreshed(std::int64_t now_ms);

  // Readings written so far.
  std::int64_t Recorded() const { return recorded_; }
  // A status list get is outstanding.
  bool StatusPending() const { return status_pending_; }

 private:
  void ReadStatus(std::int64_t now_ms);
  void StatusRead(const QxMVCPError& result, const QxMVCPVarList& values);
  void Write(const Reading& reading);
  Reading Offline(int code, std::int64_t now_ms) const;

  std::string database_path_;
  QxMVCPDevice device_;
  HistoryStore::RetentionBound bound_;
  std::unique_ptr<HistoryStore> store_;
  std::int64_t next_prune_ms_ = 0;
  std::unique_ptr<QxMVCPRequest> status_request_;
  bool status_pending_ = false;
  std::int64_t status_sent_ms_ = 0;
  bool disabled_ = false;
  std::int64_t last_ms_ = 0;
  std::int64_t recorded_ = 0;
};
