#include "sim/line_model.h"

#include <algorithm>

namespace qbxsim {
namespace {

// splitmix64: a portable stream of numbers from one seed, so a profile is the
// same on every standard library.
class SeedStream {
 public:
  explicit SeedStream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [low, high].
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(Next() % (high - low + 1));
  }

 private:
  std::uint64_t state_;
};

// Counters are 32-bit on the modem and wrap like the hardware's.
std::uint32_t Count(std::uint64_t per_unit, std::uint64_t elapsed, std::uint64_t unit) {
  return static_cast<std::uint32_t>(per_unit * elapsed / unit);
}

}  // namespace

LineProfile LineProfile::FromSeed(std::uint64_t seed) {
  SeedStream s(seed);
  LineProfile p;
  // Most lines train G.DMT; a few fall back to the older modes.
  const std::uint32_t mode_pick = s.Between(0, 9);
  p.line_mode = mode_pick < 7 ? 3 : (mode_pick < 9 ? 1 : 2);
  p.data_path = s.Between(0, 3) == 0 ? 1 : 2;
  const std::uint32_t downstream_max = p.line_mode == 2 ? 1536 : 8128;
  const std::uint32_t upstream_max = p.line_mode == 2 ? 512 : 832;
  p.down_attenuation_db = static_cast<std::uint8_t>(s.Between(12, 55));
  p.up_attenuation_db = static_cast<std::uint8_t>(p.down_attenuation_db / 2 + s.Between(0, 4));
  // Longer lines (more attenuation) train slower, in steps of 32 kbps.
  const std::uint32_t loss = p.down_attenuation_db - 12u;
  p.downstream_kbps =
      std::max<std::uint32_t>(512, (downstream_max - loss * downstream_max / 60) / 32 * 32);
  p.upstream_kbps =
      std::max<std::uint32_t>(128, (upstream_max - loss * upstream_max / 80) / 32 * 32);
  p.down_snr_margin_db = static_cast<std::uint8_t>(s.Between(6, 14));
  p.up_snr_margin_db = static_cast<std::uint8_t>(s.Between(8, 16));
  p.down_output_power_dbm = static_cast<std::uint8_t>(s.Between(17, 20));
  p.up_output_power_dbm = static_cast<std::uint8_t>(s.Between(11, 13));
  p.rx_packets_per_s = s.Between(20, 80);
  p.tx_packets_per_s = s.Between(10, 50);
  p.fec_per_min = s.Between(10, 200);
  p.crc_per_min = s.Between(0, 4);
  p.hec_per_min = s.Between(0, 2);
  return p;
}

LineTiming LineTiming::ForConnect(std::uint32_t connect_ms) {
  LineTiming t;
  t.connect_ms = connect_ms;
  t.idle_ms = connect_ms * 3 / 10;
  t.ppp_phase_ms = connect_ms / 5;
  return t;
}

bool CredentialsAccepted(const ModemConfig& config) {
  return !config.ppp_username.empty() && !config.ppp_password.empty();
}

LineSnapshot LineAt(const LineProfile& profile, const LineTiming& timing, const LineInputs& inputs,
                    std::uint64_t ms_since_boot) {
  static const ModemConfig kFactory = ModemConfig::Factory();
  const ModemConfig& config = inputs.active ? *inputs.active : kFactory;
  LineSnapshot s;

  // The Ethernet port is up from boot: the utility reaches the modem over it.
  s.ethernet_connected = true;
  s.ethernet_rx_packets = Count(3, ms_since_boot, 1000);
  s.ethernet_tx_packets = Count(2, ms_since_boot, 1000);
  s.usb_connected = inputs.usb_attached;

  if (inputs.line_lost || ms_since_boot < timing.idle_ms) {
    s.adsl = AdslState::kIdle;
  } else if (ms_since_boot < timing.connect_ms) {
    s.adsl = AdslState::kConnecting;
  } else {
    s.adsl = AdslState::kConnected;
  }

  int usable_channels = 0;
  for (const AtmChannel& channel : config.channels) {
    if (channel.Usable()) ++usable_channels;
  }

  if (s.adsl != AdslState::kConnected) {
    s.sync_test = 2;
    s.oam_test = 1;
    s.auth_test = inputs.pppoa ? 2 : 1;
    s.isp = IspState::kDisconnect;
    return s;
  }

  const std::uint64_t up_ms = ms_since_boot - timing.connect_ms;
  s.line_mode = profile.line_mode;
  s.data_path = profile.data_path;
  s.upstream_kbps = profile.upstream_kbps;
  s.downstream_kbps = profile.downstream_kbps;
  s.up_attenuation_db = profile.up_attenuation_db;
  s.down_attenuation_db = profile.down_attenuation_db;
  s.up_snr_margin_db = profile.up_snr_margin_db;
  s.down_snr_margin_db = profile.down_snr_margin_db;
  s.up_output_power_dbm = profile.up_output_power_dbm;
  s.down_output_power_dbm = profile.down_output_power_dbm;
  s.adsl_fec = Count(profile.fec_per_min, up_ms, 60000);
  s.adsl_crc = Count(profile.crc_per_min, up_ms, 60000);
  s.adsl_hec = Count(profile.hec_per_min, up_ms, 60000);

  // Line tests: sync needs showtime, the OAM ping needs a channel to ping on,
  // authentication needs both and an account the ISP accepts.
  s.sync_test = 1;
  s.oam_test = usable_channels > 0 ? 0 : 1;
  const bool accepted = CredentialsAccepted(config);
  if (inputs.pppoa) {
    s.auth_test = 2;
    if (usable_channels == 0) {
      s.isp = IspState::kDisconnect;
    } else if (timing.ppp_phase_ms == 0) {
      s.isp = accepted ? IspState::kConnected : IspState::kDisconnect;
    } else {
      const std::uint64_t phase = up_ms / timing.ppp_phase_ms;
      if (accepted) {
        static constexpr IspState kSteps[] = {IspState::kLcp, IspState::kAuthen, IspState::kNcp};
        s.isp = phase < 3 ? kSteps[phase] : IspState::kConnected;
      } else {
        // A refused login drops the session; the modem tries again.
        static constexpr IspState kRetry[] = {IspState::kLcp, IspState::kAuthen,
                                              IspState::kDisconnect};
        s.isp = kRetry[phase % 3];
      }
    }
  } else {
    s.auth_test = (usable_channels > 0 && accepted) ? 0 : 1;
    s.isp = IspState::kDisconnect;
  }

  // Cells and frames flow once at least one channel can carry them. The ADSL
  // frames are the AAL5 frames; each fills some ATM cells, and one OAM cell
  // a second goes each way per channel.
  ModemConfig const* active = &config;
  if (usable_channels > 0) {
    s.adsl_rx_packets = Count(profile.rx_packets_per_s, up_ms, 1000);
    s.adsl_tx_packets = Count(profile.tx_packets_per_s, up_ms, 1000);
    s.aal5_rx_packets = s.adsl_rx_packets;
    s.aal5_tx_packets = s.adsl_tx_packets;
    s.aal5_crc_errors = s.adsl_crc;
    const std::uint32_t oam_cells = Count(static_cast<std::uint64_t>(usable_channels), up_ms, 1000);
    s.atm_rx_cells = s.aal5_rx_packets * 9u + oam_cells;
    s.atm_tx_cells = s.aal5_tx_packets * 5u + oam_cells;
    s.atm_dropped_cells = s.adsl_hec;
    s.ethernet_tx_packets += s.adsl_rx_packets;
    s.ethernet_rx_packets += s.adsl_tx_packets;
    if (s.usb_connected) {
      // A USB host shares the line with the Ethernet side.
      s.usb_rx_packets = s.adsl_tx_packets / 4;
      s.usb_tx_packets = s.adsl_rx_packets / 4;
    }
    // The first usable channel carries what the others leave; the others
    // carry a sixteenth each.
    std::uint32_t rx_left = s.adsl_rx_packets;
    std::uint32_t tx_left = s.adsl_tx_packets;
    int first = -1;
    for (int i = 0; i < kChannelCount; ++i) {
      if (!active->channels[i].Usable()) continue;
      if (first < 0) {
        first = i;
        continue;
      }
      s.channel_rx_packets[i] = s.adsl_rx_packets / 16;
      s.channel_tx_packets[i] = s.adsl_tx_packets / 16;
      rx_left -= s.channel_rx_packets[i];
      tx_left -= s.channel_tx_packets[i];
    }
    s.channel_rx_packets[first] = rx_left;
    s.channel_tx_packets[first] = tx_left;
  }
  return s;
}

}  // namespace qbxsim
