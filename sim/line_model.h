#pragma once
// The ADSL line of one simulated modem, as a pure function of the time since
// its last boot. Nothing here keeps state or reads a clock: the device asks
// for a snapshot at the moment a request arrives, so counters only ever grow
// while the line is up and restart from zero after a reboot.

#include <cstdint>

#include "sim/modem_config.h"

namespace qbxsim {

// Values of "ADSL Link Status".
enum class AdslState : std::uint8_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

// Values of "Testing ISP connectivity": the PPPoA session's phase.
enum class IspState : std::uint8_t {
  kConnected = 1,
  kDisconnect = 2,
  kLcp = 3,
  kAuthen = 4,
  kNcp = 5,
  kDhcp = 6,
};

// The figures a modem trains to; drawn once per modem from the seed so that
// several modems on one segment differ but every run with a seed is the same.
struct LineProfile {
  std::uint8_t line_mode = 3;  // 1 T1.413, 2 G.Lite, 3 G.DMT
  std::uint8_t data_path = 2;  // 1 Fast, 2 Interleave
  std::uint32_t upstream_kbps = 832;
  std::uint32_t downstream_kbps = 8128;
  std::uint8_t up_attenuation_db = 18;
  std::uint8_t down_attenuation_db = 32;
  std::uint8_t up_snr_margin_db = 12;
  std::uint8_t down_snr_margin_db = 9;
  std::uint8_t up_output_power_dbm = 12;
  std::uint8_t down_output_power_dbm = 19;
  // Traffic while the line is up, in packets per second.
  std::uint32_t rx_packets_per_s = 40;
  std::uint32_t tx_packets_per_s = 25;
  // Line errors per minute of connection.
  std::uint32_t fec_per_min = 90;
  std::uint32_t crc_per_min = 2;
  std::uint32_t hec_per_min = 1;

  static LineProfile FromSeed(std::uint64_t seed);
};

struct LineTiming {
  // From boot until training starts (Idle), then until showtime (Connecting).
  std::uint32_t idle_ms = 1500;
  std::uint32_t connect_ms = 5000;
  // Length of each PPP phase (LCP, authentication, NCP) once the line is up.
  std::uint32_t ppp_phase_ms = 1000;

  // A timing where the line is up connect_ms after boot, the earlier phases
  // scaled to it (connect_ms 0: up at once).
  static LineTiming ForConnect(std::uint32_t connect_ms);
};

// What the device knows besides time that the line's behaviour depends on.
struct LineInputs {
  const ModemConfig* active = nullptr;  // settings in force since boot
  bool pppoa = false;                   // the ISP account is PPPoA
  bool usb_attached = false;            // a host is on the USB port
  // The line is lost whatever the time since boot (dropped, or the modem is
  // rebooting); it shows Idle with no rates until this clears.
  bool line_lost = false;
};

struct LineSnapshot {
  AdslState adsl = AdslState::kIdle;
  std::uint8_t line_mode = 0;  // 0 Link-Down while not connected
  std::uint8_t data_path = 0;
  std::uint32_t upstream_kbps = 0;
  std::uint32_t downstream_kbps = 0;
  std::uint8_t up_attenuation_db = 0;
  std::uint8_t down_attenuation_db = 0;
  std::uint8_t up_snr_margin_db = 0;
  std::uint8_t down_snr_margin_db = 0;
  std::uint8_t up_output_power_dbm = 0;
  std::uint8_t down_output_power_dbm = 0;

  std::uint32_t adsl_fec = 0;
  std::uint32_t adsl_crc = 0;
  std::uint32_t adsl_hec = 0;
  std::uint32_t adsl_rx_packets = 0;
  std::uint32_t adsl_tx_packets = 0;
  std::uint32_t atm_rx_cells = 0;
  std::uint32_t atm_tx_cells = 0;
  std::uint32_t atm_dropped_cells = 0;
  std::uint32_t aal5_rx_packets = 0;
  std::uint32_t aal5_tx_packets = 0;
  std::uint32_t aal5_crc_errors = 0;

  bool ethernet_connected = true;
  std::uint32_t ethernet_rx_packets = 0;
  std::uint32_t ethernet_tx_packets = 0;
  bool usb_connected = false;
  std::uint32_t usb_rx_packets = 0;
  std::uint32_t usb_tx_packets = 0;

  std::uint32_t channel_rx_packets[kChannelCount] = {};
  std::uint32_t channel_tx_packets[kChannelCount] = {};

  // Line tests, in the codes of their variables.
  std::uint8_t sync_test = 2;  // 1 OK, 2 Failure
  std::uint8_t oam_test = 1;   // 0 OK, 1 Failure
  std::uint8_t auth_test = 1;  // 0 OK, 1 Failure, 2 PPPoA
  IspState isp = IspState::kDisconnect;
};

LineSnapshot LineAt(const LineProfile& profile, const LineTiming& timing, const LineInputs& inputs,
                    std::uint64_t ms_since_boot);

// The ISP accepts an account when both its user name and password are set.
bool CredentialsAccepted(const ModemConfig& config);

}  // namespace qbxsim
