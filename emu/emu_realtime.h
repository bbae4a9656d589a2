// Real-time mode of a world, for ubethd: virtual time follows the monotonic
// clock and file descriptors (TAPs, sockets, inotify) are event sources. One
// round brings virtual time up to the clock, running whatever fell due, then
// sleeps in epoll until the next scheduled event is due or a descriptor is
// ready, and calls the ready descriptors' handlers on the machine's own
// thread (the test's thread of a seeded run: PASSIVE_LEVEL, free to send
// packets, issue requests and wait).
//
// Time never runs backwards: a wait inside an event (one CPU) or a thread
// that waits past the clock (several CPUs) may take virtual time ahead of
// the clock for a moment; the loop then sleeps until the clock has caught
// up with the next event. Nothing else of the seeded scheduler changes: the
// seed still picks the order of simultaneous events and, on several CPUs,
// where one CPU overtakes another.
#pragma once

#include <cstdint>

#include "emu/emu_world.h"

class EmuRealTimeLoop {
 public:
  // Called with the epoll event bits (EPOLLIN, EPOLLHUP, ...).
  using FdHandler = void (*)(void* context, std::uint32_t events);

  // Virtual time goes on from the world's Now() at the clock's present
  // reading; the world's hang limit is lifted (a daemon runs for days).
  explicit EmuRealTimeLoop(EmuWorld& world);
  ~EmuRealTimeLoop();
  EmuRealTimeLoop(const EmuRealTimeLoop&) = delete;
  EmuRealTimeLoop& operator=(const EmuRealTimeLoop&) = delete;

  // FALSE when epoll could not be had (errno says why).
  bool ok() const { return epoll_fd_ >= 0; }
  // events: EPOLLIN and/or EPOLLOUT (level-triggered). FALSE when the table
  // is full or epoll refuses the descriptor.
  bool Watch(int fd, std::uint32_t events, FdHandler handler, void* context);
  bool Rewatch(int fd, std::uint32_t events);
  void Unwatch(int fd);

  // The clock's reading as virtual time.
  EmuTime ClockNow() const;
  // Runs every event due by the clock's reading and moves virtual time to it.
  void CatchUp();
  // One round: catch up, sleep until the next event or a ready descriptor
  // (at most max_sleep, -1 for no bound), handle the ready descriptors,
  // catch up again.
  void RunOnce(EmuTime max_sleep = -1);
  // Rounds until Stop().
  void Run();
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }
  // Rounds that slept and descriptors handled, for the idle measurement.
  std::uint64_t Wakeups() const { return wakeups_; }

 private:
  static constexpr int kMaxSources = 16;
  struct Source {
    int fd = -1;
    FdHandler handler = nullptr;
    void* context = nullptr;
  };
  Source* Find(int fd);

  EmuWorld& world_;
  int epoll_fd_ = -1;
  // Clock reading (ns) at which virtual time was base_virtual_.
  std::int64_t base_clock_ns_ = 0;
  EmuTime base_virtual_ = 0;
  Source sources_[kMaxSources];
  bool stopped_ = false;
  std::uint64_t wakeups_ = 0;
};
