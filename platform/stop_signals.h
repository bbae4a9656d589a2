// SIGTERM and SIGINT as an event source: blocked for the process and read
// from a signalfd in the real-time loop, so a stop request arrives between
// two rounds, never in the middle of the emulated machine's work.
#pragma once

#include <string>

class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  bool Open(std::string* error);
  int fd() const { return fd_; }
  // Reads what arrived; the signal's number, 0 when none.
  int Take();

 private:
  int fd_ = -1;
};
