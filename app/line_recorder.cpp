/*
 * Turns light polls and dialog refreshes into rows of the line history. A failed poll is written
 * at once as an offline reading; otherwise the status list is requested asynchronously, and
 * StatusRead writes the reading when the answer comes. While a request is out, status_pending_
 * turns further triggers away. A database error other than a failed write sets disabled_, which
 * ends recording for this object's lifetime.
 */
#include "app/line_recorder.h"

#include <cstdio>

#include "history/history_error.h"
#include "history/offline_reason.h"
#include "history/reading.h"
#include "mvcp/client.h"
#include "mvcp/request.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"

LineRecorder::LineRecorder(std::string database_path, QxMVCPDevice device,
                           HistoryStore::RetentionBound bound)
    : database_path_(std::move(database_path)), device_(std::move(device)), bound_(bound) {}

// The status request goes first: destroying it withdraws its completion.
LineRecorder::~LineRecorder() {
  status_request_.reset();
}

Reading LineRecorder::Offline(int code, std::int64_t now_ms) const {
  Reading reading;
  reading.time_ms = now_ms;
  reading.device.mac = device_.mac;
  reading.error = OfflineReason(code);
  return reading;
}

void LineRecorder::LightsPolled(const QxMVCPError& result, std::int64_t now_ms) {
  // After a reading at 100000 ms, a poll at 157000 is dropped and one at 160000 passes, as 60000
  // is not below the interval. Zero in last_ms_ means none was taken yet.
  if (disabled_ || status_pending_ || (last_ms_ != 0 && now_ms - last_ms_ < kIntervalMs)) return;
  last_ms_ = now_ms;
  if (result.code != 0) {
    Write(Offline(result.code, now_ms));
    return;
  }
  ReadStatus(now_ms);
}

void LineRecorder::DialogRefreshed(std::int64_t now_ms) {
  // The interval is not checked here, so a refresh can add a reading within the same minute.
  if (disabled_ || status_pending_) return;
  // It stands for this minute's reading.
  last_ms_ = now_ms;
  ReadStatus(now_ms);
}

void LineRecorder::ReadStatus(std::int64_t now_ms) {
  if (!status_request_) {
    status_request_ = std::make_unique<QxMVCPRequest>(device_);
    status_request_->Variables().Assign(QxMVCPVarList(StatusList()));
  }
  status_pending_ = true;
  // Kept for StatusRead, which dates the reading by the request, not by the answer.
  status_sent_ms_ = now_ms;
  // No context object: the request is this recorder's, and its destruction
  // withdraws the completion.
  try {
    status_request_->GetAsync(QxMVCPCompletion(
        nullptr, [this](QObject*, const QxMVCPError& status, const QxMVCPVarList& values) {
          StatusRead(status, values);
        }));
  } catch (const Exception& error) {
    // Not even sent (the network is unusable): offline, for that reason.
    status_pending_ = false;
    Write(Offline(error.HelpContext(), now_ms));
  }
}

void LineRecorder::StatusRead(const QxMVCPError& result, const QxMVCPVarList& values) {
  status_pending_ = false;
  if (disabled_) return;
  if (result.code != 0) {
    Write(Offline(result.code, status_sent_ms_));
    return;
  }
  Reading reading;
  reading.time_ms = status_sent_ms_;
  reading.device.mac = device_.mac;
  reading.online = true;
  FillReading(values, reading);
  Write(reading);
}

void LineRecorder::Write(const Reading& reading) {
  try {
    // Opened at the first write, so a failure to open reaches the handlers below.
    if (!store_) {
      store_ = std::make_unique<HistoryStore>(database_path_, HistoryStore::Access::kWrite);
      store_->SetBusyTimeout(kBusyTimeoutMs);
    }
    store_->Record({reading});
    ++recorded_;
    if (reading.time_ms >= next_prune_ms_) {
      // Moved on before pruning, so a prune that throws is not retried with the next reading.
      next_prune_ms_ = reading.time_ms + 3600000;
      store_->PruneToBound(reading.time_ms, bound_);
    }
  } catch (const HistoryWriteError&) {
    // Another recorder held the file: this reading (or this hour's pruning)
    // is skipped.
  } catch (const HistoryError& error) {
    disabled_ = true;
    store_.reset();
    std::fprintf(stderr, "qbxdiag: line history not recorded: %s\n", error.what());
  }
}
