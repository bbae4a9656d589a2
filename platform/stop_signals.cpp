#include "platform/stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

StopSignals::~StopSignals() {
  if (fd_ >= 0) {
    // A request the loop saw but did not read is handled by now: unblocked,
    // it would end the process on its way out.
    while (Take() != 0) {}
    close(fd_);
  }
  if (blocked_) sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool StopSignals::Open(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, &old_mask_) != 0) {
    *error = std::string("cannot block SIGTERM and SIGINT: ") + std::strerror(errno);
    return false;
  }
  blocked_ = true;
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("cannot open a signalfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int StopSignals::Take() {
  signalfd_siginfo info{};
  if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}
