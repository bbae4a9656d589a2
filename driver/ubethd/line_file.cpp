/*
 * Turns a one-line status file into a LineState and notices when it changes. Open sets an inotify
 * watch on the file's folder, which survives a rename over the file where a watch on the file
 * itself would stay with the old inode. WaitForState polls for a first good reading at startup,
 * and TakeChange serves later events. Both get their state through Read, which hands the first
 * line to the strict parser, so a missing or malformed file yields nothing.
 */
#include "driver/ubethd/line_file.h"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool ParseBps(const std::string& text, std::uint32_t* value) {
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // The end check refuses trailing text such as "832000x"; the largest rate accepted is
  // 4294967295.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Six pairs and five colons make 17 characters. Pair i starts at 3 * i with its colon just before:
// for i = 2 the digits are at 6 and 7, the colon at 5.
bool ParseMac(const std::string& text, std::array<std::uint8_t, 6>* mac) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[3 * i - 1] != ':') return false;
    const std::string pair = text.substr(3 * i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    (*mac)[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  return true;
}

// The monotonic clock keeps a deadline right when the wall clock is set.
long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// Keys may come in any order, and a repeated key takes its last value. One unknown key or bad
// value refuses the whole line, and all four keys are required, even the rates of a line that is
// down.
std::optional<LineState> ParseLineState(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  LineState state;
  bool line = false, down = false, up = false, mac = false;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    if (key == "line" && (value == "up" || value == "down")) {
      state.up = value == "up";
      line = true;
    } else if (key == "down_bps" && ParseBps(value, &state.down_bps)) {
      down = true;
    } else if (key == "up_bps" && ParseBps(value, &state.up_bps)) {
      up = true;
    } else if (key == "mac" && ParseMac(value, &state.mac)) {
      mac = true;
    } else {
      return std::nullopt;
    }
  }
  if (!line || !down || !up || !mac) return std::nullopt;
  return state;
}

LineFile::~LineFile() {
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

bool LineFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  const size_t slash = path.rfind('/');
  // The folder keeps its slash, so "/line" gives "/" and not an empty name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty()) {
    *error = "--line-file " + path + " names a folder";
    return false;
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    *error = std::string("cannot start inotify: ") + std::strerror(errno);
    return false;
  }
  // A rename over the file (how it is written) and a plain rewrite both count.
  if (inotify_add_watch(inotify_fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) <
      0) {
    *error = "cannot watch the folder of " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<LineState> LineFile::Read() const {
  std::ifstream in(path_);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return ParseLineState(line);
}

std::optional<LineState> LineFile::WaitForState(int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    if (std::optional<LineState> state = Read()) return state;
    const long long left = end - NowMs();
    if (left <= 0) return std::nullopt;
    pollfd ready{inotify_fd_, POLLIN, 0};
    // Waits are at most 100 ms, so the file is tried again even without an event: a quiet 250 ms
    // timeout waits about 100, 100 and 50. A timeout of 0 still reads the file once.
    poll(&ready, 1, static_cast<int>(left < 100 ? left : 100));
    // Called to drain the events, or the next poll would return at once; its result can be dropped
    // because the loop reads the file again.
    TakeChange();
  }
}

std::optional<LineState> LineFile::TakeChange() {
  alignas(inotify_event) char buffer[4096];
  bool ours = false;
  for (;;) {
    const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // The kernel pads the name with zeros and counts them in len, so the name is compared as a C
      // string while the offset advances by the full len.
      if (event->len > 0 && name_ == event->name) ours = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Events for other files in the folder end here. Several changes to ours lead to a single read,
  // which gives the newest content.
  if (!ours) return std::nullopt;
  return Read();
}
