/*
 * Prints elapsed times to stderr when switched on, using a steady clock that changes of the system
 * time do not disturb.
 */
#include "app/startup_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point& ProcessStart() {
  static Clock::time_point start = Clock::now();
  return start;
}

bool Enabled() {
  // The variable is read once, at the first trace; later changes have no effect, and values other
  // than "1" leave tracing off.
  static const bool enabled = [] {
    const char* value = std::getenv("QBX_LOG_STARTUP");
    return value != nullptr && std::string(value) == "1";
  }();
  return enabled;
}

}  // namespace

void MarkProcessStart() {
  ProcessStart() = Clock::now();
}

void TraceStartup(const char* milestone) {
  if (!Enabled()) return;
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - ProcessStart()).count();
  std::fprintf(stderr, "qbxdiag: startup: %s at %.1f ms\n", milestone, ms);
  std::fflush(stderr);
}
