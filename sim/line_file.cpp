/*
 * Turns the modem line's state into one line of text and back, and writes that text to a file.
 * WriteLineFile formats through LineFileText; ParseLineFileText reads the same layout, so the two
 * format strings must change together.
 */
#include "sim/line_file.h"

#include <cinttypes>
#include <cstdio>

#include "platform/small_file.h"

namespace qbxsim {

std::string LineFileText(const LineFileState& state) {
  // The longest text is 90 characters (down, two 20-digit rates), so it fits with its terminator.
  char text[128];
  const MacAddress& m = state.mac;
  std::snprintf(
      text, sizeof text,
      "line=%s down_bps=%" PRIu64 " up_bps=%" PRIu64 " mac=%02x:%02x:%02x:%02x:%02x:%02x\n",
      state.up ? "up" : "down", state.down_bps, state.up_bps, m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

std::optional<LineFileState> ParseLineFileText(const std::string& text) {
  char line[8] = {};
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  unsigned mac[6] = {};
  int used = 0;
  const int fields = std::sscanf(
      text.c_str(),
      "line=%7[a-z] down_bps=%" SCNu64 " up_bps=%" SCNu64 " mac=%2x:%2x:%2x:%2x:%2x:%2x%n", line,
      &down, &up, &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5], &used);
  // The word, two rates and six address bytes make nine; %n is not counted.
  if (fields != 9) return std::nullopt;
  const std::string rest = text.substr(static_cast<std::size_t>(used));
  // Only one newline may follow the address; a second line refuses the whole text.
  if (rest != "\n" && !rest.empty()) return std::nullopt;
  LineFileState state;
  const std::string word = line;
  if (word != "up" && word != "down") return std::nullopt;
  state.up = word == "up";
  state.down_bps = down;
  state.up_bps = up;
  for (int i = 0; i < 6; ++i)
    state.mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mac[i]);
  return state;
}

bool WriteLineFile(const std::string& path, const LineFileState& state, std::string* error) {
  // Readers are other programs of the lab, often under another user.
  SmallFileWrite how;
  how.must_exist = false;
  how.new_file_mode = 0644;
  return WriteSmallFile(path, LineFileText(state), how, error);
}

}  // namespace qbxsim
