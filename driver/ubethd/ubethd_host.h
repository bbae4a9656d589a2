// ubethd's NDIS host: the emulated machine of ubeth-harness (NDIS, kernel,
// USB stack, the driver, the modem's USB function) run in real time, with
// a TAP as its bound protocol and another TAP as the modem's Ethernet side.
//
//   pc TAP --read--> packet pool --> MiniportSend ... bulk OUT --> modem TAP
//   pc TAP <--write-- receive indication ... bulk/iso IN <-- modem TAP
//
// The pc TAP's carrier follows the adapter's media indications and its MAC
// is the adapter's current address. The modem's side passes on only what
// the packet filter the driver set lets through, and drops what a full
// modem buffer cannot hold. Everything runs on the loop's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/harness/ubeth_machine.h"
#include "driver/ubethd/line_file.h"
#include "driver/ubethd/tap_device.h"
#include "driver/ubethd/ubethd_options.h"
#include "emu/emu_realtime.h"

class UbethdHost {
 public:
  // line: the modem's line at start (from the line file), or nothing for
  // a line that is up at a fixed rate.
  UbethdHost(const UbethdOptions& options, TapDevice& pc, TapDevice& modem,
             const std::optional<LineState>& line);
  ~UbethdHost();
  UbethdHost(const UbethdHost&) = delete;
  UbethdHost& operator=(const UbethdHost&) = delete;

  EmuRealTimeLoop& Loop() { return *loop_; }
  UbethMachine& Machine() { return *machine_; }

  // Loads the driver, initializes the adapter, sets the TAP's MAC and the
  // packet filter, and starts watching the TAPs. FALSE with *error.
  bool Start(std::string* error);
  // The modem's line changed (the line file): the USB function notifies
  // the driver.
  void LineChanged(const LineState& line);
  // Between two rounds of the loop: what the last round asked for.
  void AfterRound();
  // Halts the adapter and returns the emulator's report (empty when clean).
  std::string Stop();
  // A fault the emulator recorded while running.
  bool Faulted() const { return !machine_->world.Violations().empty(); }

  // The control socket's own commands; the requests go to the harness
  // language. One line.
  std::string StatsLine() const;
  // A power request through the control socket: while suspended, NDIS
  // sends nothing to the miniport, so frames from the pc are dropped.
  void SetLowPower(bool low_power) { low_power_ = low_power; }
  bool Carrier() const { return carrier_; }

 private:
  struct PcPacket;
  static void PcReadable(void* context, std::uint32_t events);
  static void ModemReadable(void* context, std::uint32_t events);
  void SendFromPc();
  void TakeFromModem();
  void ReturnPacket(PNDIS_PACKET packet);
  void IndicateToPc(const UCHAR* frame, UINT length);
  void Status(NDIS_STATUS status);
  void FrameToModem(std::span<const std::uint8_t> frame);

  UbethdOptions options_;
  TapDevice& pc_;
  TapDevice& modem_;
  std::unique_ptr<UbethMachine> machine_;
  std::unique_ptr<EmuRealTimeLoop> loop_;
  std::unique_ptr<PcPacket[]> packets_;
  std::unique_ptr<PcPacket*[]> free_packets_;
  size_t free_count_ = 0;
  bool pc_watched_for_input_ = true;
  bool low_power_ = false;
  bool carrier_ = false;
  bool isochronous_ = false;
  LineState initial_line_;
  bool line_up_ = true;  // the modem's line as last told
  // The first tick brought the link up while the line was down: the modem
  // says so again once the driver listens to it.
  bool retell_line_down_ = false;
  // Counters for the stats line.
  std::uint64_t pc_frames_sent_ = 0;       // handed to MiniportSend
  std::uint64_t pc_frames_dropped_ = 0;    // too short/long, refused, or suspended
  std::uint64_t pc_frames_indicated_ = 0;  // written to the pc TAP
  std::uint64_t modem_frames_out_ = 0;     // bulk OUT to the modem TAP
  std::uint64_t modem_frames_in_ = 0;      // modem TAP to the driver
  std::uint64_t modem_frames_filtered_ = 0;
  std::uint64_t modem_frames_dropped_ = 0;  // the modem's buffer was full
  std::uint8_t frame_buffer_[65536];
};
