#pragma once

// The times --since and --until accept:
//   2024-05-01T12:00:00Z, 2024-05-01T14:00:00+02:00  ISO 8601 with a zone
//   2024-05-01T12:00, 2024-05-01 12:00:00            ISO 8601, local time
//   2024-05-01                                       local midnight
//   90s, 15m, 2h, 1.5d, 1w                           that long before now
//   now                                              now
// Anything else raises CommandError (2) naming the option.

#include <cstdint>
#include <limits>
#include <string>

class Arguments;

// Milliseconds since the epoch (UTC). `now_ms` is the present.
std::int64_t ParseHistoryTime(const std::string& text, std::int64_t now_ms,
                              const char* option_name);

// --since and --until of a command (nothing given: all of time). Raises
// CommandError (2) for a bad time or an empty range.
struct TimeRange {
  std::int64_t since_ms = std::numeric_limits<std::int64_t>::min();
  std::int64_t until_ms = std::numeric_limits<std::int64_t>::max();
};
TimeRange ReadTimeRange(const Arguments& args);
