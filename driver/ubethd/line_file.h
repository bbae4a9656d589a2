// The modem's line as qbxsim publishes it: a one-line file replaced
// atomically (a temporary file renamed over it) whenever the line changes,
//
//   line=up down_bps=8128000 up_bps=832000 mac=02:51:42:46:00:01
//
// watched through inotify on its folder, so a change is an event of the
// real-time loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct LineState {
  bool up = false;
  std::uint32_t down_bps = 0;
  std::uint32_t up_bps = 0;
  std::array<std::uint8_t, 6> mac{};
  bool operator==(const LineState&) const = default;
};

// The state a line of the file says, or nothing when it is malformed.
std::optional<LineState> ParseLineState(const std::string& text);

class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  // Starts watching path's folder. FALSE with *error when it cannot.
  bool Open(const std::string& path, std::string* error);
  int fd() const { return inotify_fd_; }
  // Waits up to timeout_ms for a readable, well-formed file.
  std::optional<LineState> WaitForState(int timeout_ms);
  // After the descriptor was readable: drains the notifications and
  // returns the file's state if the file itself changed and reads well.
  std::optional<LineState> TakeChange();
  std::optional<LineState> Read() const;

 private:
  std::string path_;
  std::string name_;  // the file's name within its folder
  int inotify_fd_ = -1;
};
