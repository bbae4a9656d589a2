#pragma once

// qbxdiag's share of the line history: the lights' poll result, at most once
// a minute, into the database qbxctl uses by default. Recording must never
// hold the window up: a write waits at most 100 ms for another recorder and
// is skipped if it must wait longer; a database that cannot be used ends the
// recording with one message on stderr.
//
// Not yet recorded: the full line figures (rates, margins, errors) every
// 60 s and at each diagnostic dialog refresh; the light list carries the
// link states and the packet counters only.

#include <cstdint>
#include <memory>
#include <string>

class HistoryStore;
class QxMVCPVarList;
struct QxMVCPError;

class LineRecorder {
 public:
  static constexpr std::int64_t kIntervalMs = 60000;
  static constexpr int kBusyTimeoutMs = 100;

  LineRecorder(std::string database_path, std::string mac);
  ~LineRecorder();

  // The main window's light poll answered (or not) at `now_ms`.
  void LightsPolled(const QxMVCPError& result, const QxMVCPVarList& values, std::int64_t now_ms);
  std::int64_t Recorded() const { return recorded_; }

 private:
  std::string database_path_;
  std::string mac_;
  std::unique_ptr<HistoryStore> store_;
  bool disabled_ = false;
  std::int64_t last_ms_ = 0;
  std::int64_t recorded_ = 0;
};
