// SIGTERM and SIGINT as an event source: blocked for the process and read
// from a signalfd, so a stop request arrives where the program's loop looks
// for it (ubethd between two rounds of the emulated machine, the exporter
// between two events), never in the middle of its work. The signal mask
// from before Open is restored on destruction.
#pragma once

#include <signal.h>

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
  bool blocked_ = false;
  sigset_t old_mask_{};
};
