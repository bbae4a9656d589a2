#pragma once
// The line file: one line of text that tells the other programs of the lab
// (the driver's host, the shaper) what modem 1's ADSL line is doing, so the
// line that MVCP reports, the one the USB function notifies and the rates
// that are enforced are one and the same:
//
//     line=up down_bps=8128000 up_bps=832000 mac=02:51:42:46:00:01
//     line=down down_bps=0 up_bps=0 mac=02:51:42:46:00:01
//
// It is replaced whole (a temporary file, then a rename in the same folder),
// so a reader that watches the folder never sees half a line.

#include <cstdint>
#include <optional>
#include <string>

#include "mvcp/packet.h"

namespace qbxsim {

struct LineFileState {
  bool up = false;
  std::uint64_t down_bps = 0;  // towards the PC
  std::uint64_t up_bps = 0;    // from the PC
  MacAddress mac{};

  bool operator==(const LineFileState&) const = default;
};

// The file's text, newline included.
std::string LineFileText(const LineFileState& state);

// The state a line of the file describes; nothing for anything else.
std::optional<LineFileState> ParseLineFileText(const std::string& text);

// Replaces the file; false with the reason (naming the file) in `error`.
bool WriteLineFile(const std::string& path, const LineFileState& state, std::string* error);

}  // namespace qbxsim
