#include "app/line_recorder.h"

#include <charconv>
#include <cstdio>

#include "history/history_error.h"
#include "history/history_store.h"
#include "history/offline_reason.h"
#include "history/reading.h"
#include "mvcp/client.h"
#include "mvcp/var_list.h"
#include "values/qx_option_list.h"

LineRecorder::LineRecorder(std::string database_path, std::string mac)
    : database_path_(std::move(database_path)), mac_(std::move(mac)) {}

LineRecorder::~LineRecorder() = default;

void LineRecorder::LightsPolled(const QxMVCPError& result, const QxMVCPVarList& values,
                                std::int64_t now_ms) {
  if (disabled_ || (last_ms_ != 0 && now_ms - last_ms_ < kIntervalMs)) return;
  last_ms_ = now_ms;
  Reading reading;
  reading.time_ms = now_ms;
  reading.device.mac = mac_;
  reading.online = result.code == 0;
  if (reading.online) {
    for (int i = 0; i < values.Count(); ++i) {
      const QxMVCPVariable& variable = values.Item(i);
      const int field = StatusFieldIndex(variable.id);
      if (field < 0) continue;
      const std::string text = variable.option_list != nullptr
                                   ? variable.option_list->TextToValue(variable.value)
                                   : variable.value;
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
        reading.fields[field] = number;
      }
    }
  } else {
    reading.error = OfflineReason(result.code);
  }
  try {
    if (!store_) {
      store_ = std::make_unique<HistoryStore>(database_path_, HistoryStore::Access::kWrite);
      store_->SetBusyTimeout(kBusyTimeoutMs);
    }
    store_->Record({reading});
    ++recorded_;
  } catch (const HistoryWriteError&) {
    // Another recorder held the file: this minute's reading is skipped.
  } catch (const HistoryError& error) {
    disabled_ = true;
    store_.reset();
    std::fprintf(stderr, "qbxdiag: line history not recorded: %s\n", error.what());
  }
}
