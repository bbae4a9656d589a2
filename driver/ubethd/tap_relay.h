// The bare relay: every frame of one TAP written to the other, both ways,
// on the same real-time loop and process structure as the driver's road
// but with nothing in between; the yardstick the throughput benchmarks
// measure ubethd against.
#pragma once

#include <cstdint>

#include "driver/ubethd/tap_device.h"
#include "emu/emu_realtime.h"

class TapRelay {
 public:
  TapRelay(EmuRealTimeLoop& loop, TapDevice& pc, TapDevice& modem);
  bool Start();
  std::uint64_t FramesToModem() const { return to_modem_; }
  std::uint64_t FramesToPc() const { return to_pc_; }

 private:
  static void PcReadable(void* context, std::uint32_t events);
  static void ModemReadable(void* context, std::uint32_t events);
  // Moves what waits on from (a bounded batch, so the other side gets its
  // turn) to to; the frames moved.
  std::uint64_t Pass(TapDevice& from, TapDevice& to);
  bool Gone(TapDevice& tap, std::uint32_t events);

  EmuRealTimeLoop& loop_;
  TapDevice& pc_;
  TapDevice& modem_;
  std::uint64_t to_modem_ = 0;
  std::uint64_t to_pc_ = 0;
  // Large enough for any frame a TAP hands out, jumbo MTUs included.
  std::uint8_t buffer_[65536];
};
