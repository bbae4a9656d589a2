/*
 * Ties virtual time to the monotonic clock. A pair of readings taken at construction converts
 * clock nanoseconds into virtual ticks; each round runs the events due by then, sleeps in
 * epoll_pwait2 and calls the handlers of ready descriptors. The scheduler's next event bounds the
 * sleep, so timers and descriptors share one thread. Each watched descriptor occupies a slot of
 * sources_, whose address is handed to epoll and comes back with the event.
 */
#include "emu/emu_realtime.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Virtual time counts 100 ns units.
constexpr std::int64_t kNsPerTick = 100;

}  // namespace

EmuRealTimeLoop::EmuRealTimeLoop(EmuWorld& world) : world_(world) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  base_clock_ns_ = MonotonicNs();
  base_virtual_ = world_.Scheduler().Now();
  // The scheduler aborts when waits span more than this limit. No EmuTime difference can exceed
  // the type's maximum, so that check cannot fire here.
  world_.SetTimeLimit(std::numeric_limits<EmuTime>::max());
}

EmuRealTimeLoop::~EmuRealTimeLoop() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

EmuRealTimeLoop::Source* EmuRealTimeLoop::Find(int fd) {
  for (Source& source : sources_)
    if (source.fd == fd) return &source;
  return nullptr;
}

bool EmuRealTimeLoop::Watch(int fd, std::uint32_t events, FdHandler handler, void* context) {
  if (epoll_fd_ < 0 || fd < 0 || Find(fd) != nullptr) return false;
  // A free slot has fd -1, which is why negative descriptors are refused above. Slots are elements
  // of a member array, so the pointer given to epoll stays valid.
  Source* free_source = Find(-1);
  if (free_source == nullptr) return false;
  epoll_event event{};
  event.events = events;
  event.data.ptr = free_source;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  // Filled in only once epoll has accepted the descriptor; a refusal leaves the slot free.
  free_source->fd = fd;
  free_source->handler = handler;
  free_source->context = context;
  return true;
}

bool EmuRealTimeLoop::Rewatch(int fd, std::uint32_t events) {
  Source* source = Find(fd);
  if (source == nullptr) return false;
  epoll_event event{};
  event.events = events;
  event.data.ptr = source;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EmuRealTimeLoop::Unwatch(int fd) {
  Source* source = Find(fd);
  if (source == nullptr) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  *source = Source{};
}

EmuTime EmuRealTimeLoop::ClockNow() const {
  return base_virtual_ + (MonotonicNs() - base_clock_ns_) / kNsPerTick;
}

void EmuRealTimeLoop::CatchUp() {
  EmuScheduler& scheduler = world_.Scheduler();
  const EmuTime clock = ClockNow();
  if (clock > scheduler.Now()) {
    scheduler.AdvanceTo(clock);
  } else {
    // Virtual time ran ahead inside a wait: what is due now still runs.
    scheduler.RunUntilIdle();
  }
}

void EmuRealTimeLoop::RunOnce(EmuTime max_sleep) {
  CatchUp();
  if (stopped_) return;
  EmuScheduler& scheduler = world_.Scheduler();
  EmuTime sleep = max_sleep;
  EmuTime next = 0;
  if (scheduler.NextEventTime(&next)) {
    // Sleep until the clock reaches the event (or virtual time, if that ran
    // ahead of the clock).
    EmuTime until_due = next - ClockNow();
    if (until_due < 0) until_due = 0;
    if (sleep < 0 || until_due < sleep) sleep = until_due;
  }
  timespec timeout{};
  timespec* timeout_pointer = nullptr;
  if (sleep >= 0) {
    // 15,000,000 ticks become 1,500,000,000 ns: tv_sec 1, tv_nsec 500,000,000. A negative sleep
    // skips this and leaves the pointer null, which waits without bound.
    const std::int64_t ns = sleep * kNsPerTick;
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout_pointer = &timeout;
  }
  epoll_event ready[kMaxSources];
  const int count = epoll_pwait2(epoll_fd_, ready, kMaxSources, timeout_pointer, nullptr);
  ++wakeups_;
  if (count <= 0) {
    // A signal only cuts the sleep short. Any other failure stops the loop, because Run would
    // otherwise repeat it without pause.
    if (count < 0 && errno != EINTR) stopped_ = true;
    CatchUp();
    return;
  }
  // What the descriptors bring happens at the clock's present reading.
  CatchUp();
  for (int i = 0; i < count && !stopped_; ++i) {
    auto* source = static_cast<Source*>(ready[i].data.ptr);
    // A handler may have unwatched a descriptor that was ready too.
    if (source->fd < 0 || source->handler == nullptr) continue;
    source->handler(source->context, ready[i].events);
  }
  if (!stopped_) CatchUp();
}

void EmuRealTimeLoop::Run() {
  while (!stopped_) RunOnce();
}
