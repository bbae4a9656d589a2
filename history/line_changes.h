#pragma once

// What happened on a modem's line between two of its readings: whether the
// line retrained (a resync) and how much each counter counted in between.
//
// The modem counts errors, cells and packets since its last start; a
// retrain or a reboot sets them back to zero. A resync is told from the
// line state ("ADSL Link Status" not "Connected", then "Connected" again)
// and from counters going backwards, and is counted once: on the first
// reading with the line up after the evidence. A counter that went back
// counted what it now shows since it started again, so a delta is never
// negative. The modem offers no uptime figure, so counters stand for it.

#include <array>
#include <cstdint>
#include <optional>

#include "history/reading.h"

// The counters given per interval, in this order.
inline constexpr int kDeltaCount = 11;
struct DeltaField {
  std::uint8_t id;     // the counter's variable id
  const char* column;  // its delta column in CSV (the counter's column + "_delta")
};
const std::array<DeltaField, kDeltaCount>& DeltaFields();
inline constexpr int kDeltaFec = 0;
inline constexpr int kDeltaCrc = 1;
inline constexpr int kDeltaHec = 2;

// Whether the reading has the line up: the modem answered and its ADSL link
// is "Connected".
bool LineUp(const Reading& reading);

struct LineChange {
  bool line_up = false;
  // The line retrained (or the modem restarted) since the last reading with
  // the line up.
  bool resync = false;
  // Counted since the modem's last reading that had the counter; missing for
  // the first one and for offline readings.
  std::array<std::optional<std::int64_t>, kDeltaCount> deltas{};
};

// One modem's readings in time order. Readings of several modems need one
// tracker each.
class LineChangeTracker {
 public:
  LineChange Next(const Reading& reading);

 private:
  std::array<std::optional<std::int64_t>, kDeltaCount> last_counters_{};
  bool seen_up_ = false;
  bool retrain_pending_ = false;
};
