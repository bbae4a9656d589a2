#include "driver/ubethd/ubethd_run.h"

#include <sys/epoll.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "driver/harness/harness_script.h"
#include "driver/ubethd/control_server.h"
#include "driver/ubethd/line_file.h"
#include "driver/ubethd/tap_device.h"
#include "driver/ubethd/tap_relay.h"
#include "driver/ubethd/ubethd_host.h"
#include "emu/emu_realtime.h"
#include "platform/stop_signals.h"

namespace {

constexpr int kLineFileWaitMs = 5000;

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
  if (!loop.ok() || !relay.Start() || !loop.Watch(signals.fd(), EPOLLIN, StopRequested, &loop)) {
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

struct LineContext {
  LineFile* file;
  UbethdHost* host;
};

void LineReadable(void* context, std::uint32_t) {
  auto* line = static_cast<LineContext*>(context);
  if (std::optional<LineState> state = line->file->TakeChange()) {
    std::fprintf(stderr, "ubethd: line %s down_bps=%u up_bps=%u\n", state->up ? "up" : "down",
                 state->down_bps, state->up_bps);
    line->host->LineChanged(*state);
  }
}

// One control connection: the harness's own language on the running
// machine, and stats.
ControlServer::Handler ControlHandler(UbethdHost& host) {
  auto answers = std::make_shared<std::ostringstream>();
  auto script = std::make_shared<HarnessScript>(*answers, std::cerr, host.Machine(),
                                                "one of query, set, ioctl, power, filter, stats");
  return [&host, answers, script](const std::string& line) {
    std::istringstream words(line);
    std::string first, second, extra;
    words >> first >> second >> extra;
    if (first == "stats" && second.empty()) return host.StatsLine();
    answers->str("");
    script->Line(line);
    std::string answer = answers->str();
    // Comments and blank lines get an empty answer, so every line has one.
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (first == "power" && extra.empty() && answer.find(" status=00000000 ") != std::string::npos)
      host.SetLowPower(second == "d3");
    return answer;
  };
}

int RunDriver(const UbethdOptions& options, TapDevice& pc, TapDevice& modem, StopSignals& signals) {
  std::string error;
  LineFile line_file;
  std::optional<LineState> line;
  if (!options.line_file.empty()) {
    if (!line_file.Open(options.line_file, &error)) {
      std::fprintf(stderr, "ubethd: %s\n", error.c_str());
      return 2;
    }
    // qbxsim writes it as it starts; the MAC in it is the one the modem's
    // USB function gives the driver.
    line = line_file.WaitForState(kLineFileWaitMs);
    if (!line) {
      std::fprintf(stderr, "ubethd: no readable line file %s after %d ms\n",
                   options.line_file.c_str(), kLineFileWaitMs);
      return 2;
    }
  }
  UbethdHost host(options, pc, modem, line);
  EmuRealTimeLoop& loop = host.Loop();
  ControlServer control(loop, [&host] { return ControlHandler(host); });
  LineContext line_context{&line_file, &host};
  if (!loop.Watch(signals.fd(), EPOLLIN, StopRequested, &loop) ||
      (line && !loop.Watch(line_file.fd(), EPOLLIN, LineReadable, &line_context))) {
    std::fprintf(stderr, "ubethd: cannot watch the signals or the line file\n");
    return 2;
  }
  bool started = host.Start(&error);
  // The control socket opens once the adapter runs with its MAC and packet
  // filter set: a client that connects finds the TAP as it will stay.
  if (started && !options.control_socket.empty() && !control.Listen(options.control_socket, &error))
    started = false;
  if (!started) std::fprintf(stderr, "ubethd: %s\n", error.c_str());
  if (started) {
    std::fprintf(stderr, "ubethd: ubeth on %s, modem on %s, %d CPU(s), release 0x%04X\n",
                 pc.name().c_str(), modem.name().c_str(), host.Machine().world.CpuCount(),
                 options.release);
    while (!loop.Stopped() && !host.Faulted()) loop.RunOnce();
  }
  // Halt, then the emulator's end-of-run checks: leaks, locks, rules.
  const std::string report = host.Stop();
  if (!report.empty()) {
    std::fprintf(stderr, "ubethd: the emulator found a fault:\n%s", report.c_str());
    return 1;
  }
  if (!started) return 1;
  std::fprintf(stderr, "ubethd: stopped cleanly\n");
  return 0;
}

}  // namespace

int RunUbethd(const UbethdOptions& options) {
  std::string error;
  // A peer that goes away must not end the process through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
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
  if (options.relay) {
    // The relay has no driver to ask and no modem to tell about a line.
    if (!options.control_socket.empty() || !options.line_file.empty())
      std::fprintf(stderr, "ubethd: --relay leaves out --control and --line-file\n");
    return RunRelay(pc, modem, signals);
  }
  return RunDriver(options, pc, modem, signals);
}
