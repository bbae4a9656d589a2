/*
 * Copies frames between two TAPs from loop callbacks, one per direction. Each callback first
 * checks whether its TAP has gone, then lets Pass move a batch and adds the result to that
 * direction's counter. Both directions share buffer_, which works because a frame is written out
 * before the next is read.
 */
#include "driver/ubethd/tap_relay.h"

#include <sys/epoll.h>

#include <cstdio>

namespace {
// Per callback: with 100 frames waiting, 64 are taken and 36 stay queued in the TAP.
constexpr int kBatchFrames = 64;
}

TapRelay::TapRelay(EmuRealTimeLoop& loop, TapDevice& pc, TapDevice& modem)
    : loop_(loop), pc_(pc), modem_(modem) {}

bool TapRelay::Start() {
  return loop_.Watch(pc_.fd(), EPOLLIN, PcReadable, this) &&
         loop_.Watch(modem_.fd(), EPOLLIN, ModemReadable, this);
}

void TapRelay::PcReadable(void* context, std::uint32_t events) {
  auto* self = static_cast<TapRelay*>(context);
  if (self->Gone(self->pc_, events)) return;
  self->to_modem_ += self->Pass(self->pc_, self->modem_);
}

void TapRelay::ModemReadable(void* context, std::uint32_t events) {
  auto* self = static_cast<TapRelay*>(context);
  if (self->Gone(self->modem_, events)) return;
  self->to_pc_ += self->Pass(self->modem_, self->pc_);
}

bool TapRelay::Gone(TapDevice& tap, std::uint32_t events) {
  if ((events & (EPOLLERR | EPOLLHUP)) == 0) return false;
  // The interface was deleted under us: nothing more will come from it.
  std::fprintf(stderr, "ubethd: TAP %s is gone\n", tap.name().c_str());
  loop_.Unwatch(tap.fd());
  return true;
}

std::uint64_t TapRelay::Pass(TapDevice& from, TapDevice& to) {
  std::uint64_t moved = 0;
  for (int i = 0; i < kBatchFrames; ++i) {
    const ssize_t n = from.Read(buffer_, sizeof buffer_);
    if (n <= 0) break;
    // A frame the other side does not take is dropped and not counted, and the batch goes on.
    if (to.Write(buffer_, static_cast<size_t>(n))) ++moved;
  }
  return moved;
}
