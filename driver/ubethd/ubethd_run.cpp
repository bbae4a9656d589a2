#include "driver/ubethd/ubethd_run.h"

#include <sys/epoll.h>

#include <cstdio>
#include <string>

#include "driver/ubethd/stop_signals.h"
#include "driver/ubethd/tap_device.h"
#include "driver/ubethd/tap_relay.h"
#include "emu/emu_realtime.h"

namespace {

void StopRequested(void* context, std::uint32_t) {
  auto* loop = static_cast<EmuRealTimeLoop*>(context);
  loop->Stop();
}

int RunRelay(TapDevice& pc, TapDevice& modem, StopSignals& signals) {
  // The relay has no driver, but it runs on the same loop as the driver, so
  // that the two differ by the driver alone.
  EmuWorld world(1, EmuFaultOptions::None(), 1);
  EmuRealTimeLoop loop(world);
  TapRelay relay(loop, pc, modem);
  if (!loop.ok() || !relay.Start() ||
      !loop.Watch(signals.fd(), EPOLLIN, StopRequested, &loop)) {
    std::fprintf(stderr, "ubethd: cannot watch the TAPs\n");
    return 2;
  }
  std::fprintf(stderr, "ubethd: relaying %s <-> %s\n", pc.name().c_str(), modem.name().c_str());
  loop.Run();
  std::fprintf(stderr, "ubethd: relay stopped (%llu frames to %s, %llu to %s)\n",
               static_cast<unsigned long long>(relay.FramesToModem()), modem.name().c_str(),
               static_cast<unsigned long long>(relay.FramesToPc()), pc.name().c_str());
  return 0;
}

}  // namespace

int RunUbethd(const UbethdOptions& options) {
  std::string error;
  StopSignals signals;
  if (!signals.Open(&error)) {
    std::fprintf(stderr, "ubethd: %s\n", error.c_str());
    return 2;
  }
  TapDevice pc;
  TapDevice modem;
  if (!pc.Open(options.pc_tap, options.pc_netns, &error) ||
      !modem.Open(options.modem_tap, options.modem_netns, &error)) {
    std::fprintf(stderr, "ubethd: %s\n", error.c_str());
    return 2;
  }
  if (options.relay) return RunRelay(pc, modem, signals);
  std::fprintf(stderr, "ubethd: the driver mode is not built yet; use --relay\n");
  return 2;
}
