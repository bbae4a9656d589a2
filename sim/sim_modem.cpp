/*
 * Answers reads and writes of numbered variables for one modem whose clock is the now_ms passed to
 * each call. Nothing runs in the background: a write may record a future time, and later calls
 * compare now_ms with it. The caller therefore runs Advance first, then checks Silent, and only
 * then reads or writes. Accepts checks a value and Write applies it without checking again, so the
 * two must cover the same ids. Line figures are worked out afresh from the active configuration
 * and the time since boot.
 */
#include "sim/sim_modem.h"

#include <utility>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "mvcp/value_text.h"

namespace qbxsim {

using namespace catalogue;

// The limit of 19 characters rules out overflow: nineteen nines is still below 2^64, while twenty
// digits might not fit. Leading zeros pass and count towards the limit, so "0035" gives 35.
std::optional<std::uint64_t> ParseDecimal(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

SimModem::SimModem(DeviceSetup setup, ModemConfig stored, std::uint64_t now_ms)
    : setup_(std::move(setup)), stored_(std::move(stored)) {
  Boot(now_ms);
}

// Running values that were never stored are lost here. Clearing the reboot time makes Advance boot
// once per reboot.
void SimModem::Boot(std::uint64_t at_ms) {
  running_ = stored_;
  active_ = stored_;
  boot_ms_ = at_ms;
  reboot_done_ms_.reset();
  drop_done_ms_.reset();
  ++boot_count_;
}

void SimModem::Advance(std::uint64_t now_ms) {
  // Boots at the moment the silence ended, not at now_ms, so a late call does not delay the line.
  // With a reboot due at 15000 and a call at 18000, the line is already 3000 ms into its start.
  if (reboot_done_ms_ && now_ms >= *reboot_done_ms_) Boot(*reboot_done_ms_);
}

bool SimModem::Silent(std::uint64_t now_ms) const {
  // Turns false once the time is up even if Advance has not run; until it does, the old settings
  // are still in place.
  return reboot_done_ms_.has_value() && now_ms < *reboot_done_ms_;
}

void SimModem::DropLine(std::uint64_t now_ms, std::uint64_t duration_ms) {
  // A second drop replaces the first and may shorten it: 5000 ms from 1000 ends at 6000, but a
  // further 1000 ms from 2000 ends it at 3000.
  drop_done_ms_ = now_ms + duration_ms;
}

LineSnapshot SimModem::Line(std::uint64_t now_ms) const {
  const bool dropped = drop_done_ms_.has_value() && now_ms < *drop_done_ms_;
  const LineInputs inputs{&active_, setup_.pppoa, setup_.usb_attached, dropped || Silent(now_ms)};
  // The subtraction is unsigned, so a time before the boot counts as 0 instead of wrapping to a
  // huge value.
  const std::uint64_t since_boot = now_ms > boot_ms_ ? now_ms - boot_ms_ : 0;
  return LineAt(setup_.profile, setup_.timing, inputs, since_boot);
}

std::optional<std::string> SimModem::Read(std::uint8_t id, std::uint64_t now_ms) const {
  const auto number = [](std::uint64_t v) { return std::optional<std::string>(std::to_string(v)); };

  // Channel ids form one continuous run, a block per channel: the quotient picks the channel and
  // the remainder the variable within it.
  if (id >= kIdFirstChannel && id <= kIdLastChannel) {
    const int index = id - kIdFirstChannel;
    const int channel = index / kVariablesPerChannel;
    const AtmChannel& settings = running_.channels[static_cast<std::size_t>(channel)];
    switch (index % kVariablesPerChannel) {
      case kChannelVpi:
        return number(settings.vpi);
      case kChannelVci:
        return number(settings.vci);
      case kChannelEncapsulation:
        return number(settings.encapsulation);
      case kChannelRxPackets:
        // Counters come from the line, which works with the active configuration, whereas the
        // settings above are the running ones and may differ until a reboot.
        return number(Line(now_ms).channel_rx_packets[channel]);
      default:
        return number(Line(now_ms).channel_tx_packets[channel]);
    }
  }

  switch (id) {
    case kIdModuleName:
      return setup_.identity.model;
    case kIdMacAddress:
      return MacBytesToText(setup_.identity.mac);
    case kIdIpAddress:
      return IpAddressToText(setup_.identity.ip);
    case kIdNetmask:
      return IpAddressToText(setup_.identity.netmask);
    case kIdAdslDriverVersion:
      return setup_.driver_version;
    case kIdRuntimeSoftwareVersion:
      return setup_.runtime_version;
    case kIdUserName:
      return running_.ppp_username;
    case kIdPassword:
      return running_.ppp_password;
    default:
      break;
  }

  // Computed once, after the ids that need no line, so that all cases below share one snapshot.
  const LineSnapshot line = Line(now_ms);
  switch (id) {
    case kIdAdslLinkStatus:
      return number(static_cast<std::uint8_t>(line.adsl));
    case kIdAdslRxPackets:
      return number(line.adsl_rx_packets);
    case kIdAdslTxPackets:
      return number(line.adsl_tx_packets);
    case kIdEthernetLinkStatus:
      return number(line.ethernet_connected ? 1 : 2);
    case kIdEthernetRxPackets:
      return number(line.ethernet_rx_packets);
    case kIdEthernetTxPackets:
      return number(line.ethernet_tx_packets);
    case kIdUsbLinkStatus:
      return number(line.usb_connected ? 1 : 2);
    case kIdUsbRxPackets:
      return number(line.usb_rx_packets);
    case kIdUsbTxPackets:
      return number(line.usb_tx_packets);
    case kIdDriverMode:
      return number(line.line_mode);
    case kIdDataPath:
      return number(line.data_path);
    case kIdUpstream:
      return number(line.upstream_kbps);
    case kIdDownstream:
      return number(line.downstream_kbps);
    case kIdUpLineAttenuation:
      return number(line.up_attenuation_db);
    case kIdDownLineAttenuation:
      return number(line.down_attenuation_db);
    case kIdUpSnrMargin:
      return number(line.up_snr_margin_db);
    case kIdDownSnrMargin:
      return number(line.down_snr_margin_db);
    case kIdUpOutputPower:
      return number(line.up_output_power_dbm);
    case kIdDownOutputPower:
      return number(line.down_output_power_dbm);
    case kIdAdslFec:
      return number(line.adsl_fec);
    case kIdAdslCrc:
      return number(line.adsl_crc);
    case kIdAdslHec:
      return number(line.adsl_hec);
    case kIdAtmRxCells:
      return number(line.atm_rx_cells);
    case kIdAtmTxCells:
      return number(line.atm_tx_cells);
    case kIdAtmDroppedCells:
      return number(line.atm_dropped_cells);
    case kIdAal5RxPackets:
      return number(line.aal5_rx_packets);
    case kIdAal5TxPackets:
      return number(line.aal5_tx_packets);
    case kIdAal5CrcErrors:
      return number(line.aal5_crc_errors);
    case kIdSyncTest:
      return number(line.sync_test);
    case kIdOamTest:
      return number(line.oam_test);
    case kIdAuthTest:
      return number(line.auth_test);
    case kIdIspTest:
      return number(static_cast<std::uint8_t>(line.isp));
    default:
      return std::nullopt;
  }
}

bool SimModem::Accepts(std::uint8_t id, const std::string& value_text) const {
  // Credentials are free text, so they are tested for length before the number check; an empty one
  // is accepted.
  if (id == kIdUserName || id == kIdPassword) return value_text.size() <= kMaxCredentialLength;
  const std::optional<std::uint64_t> value = ParseDecimal(value_text);
  if (!value) return false;
  if (id == kIdAction) return *value == kActionReboot || *value == kActionStore;
  // Keeps the subtraction below within the channel table, an assumption Write also relies on.
  if (id < kIdFirstChannel || id > kIdLastChannel) return false;
  if (setup_.refuse_channel_sets) return false;
  switch ((id - kIdFirstChannel) % kVariablesPerChannel) {
    case kChannelVpi:
      return *value <= kMaxVpi;
    case kChannelVci:
      return *value <= kMaxVci;
    case kChannelEncapsulation:
      return *value == kEncapsulationLlc || *value == kEncapsulationVcMux;
    default:
      return false;  // the packet counters are read-only
  }
}

SimModem::Effect SimModem::Write(std::uint8_t id, const std::string& value_text,
                                 std::uint64_t now_ms) {
  if (id == kIdUserName) {
    running_.ppp_username = value_text;
    return Effect::kNone;
  }
  if (id == kIdPassword) {
    running_.ppp_password = value_text;
    return Effect::kNone;
  }
  // The fallback to 0 is not an error path: text that is no number must already have been refused
  // by Accepts.
  const std::uint64_t value = ParseDecimal(value_text).value_or(0);
  if (id == kIdAction) {
    if (value == kActionStore) {
      // The active copy stays as it is, so storing alone does not change the line.
      stored_ = running_;
      return Effect::kStored;
    }
    // Only the end of the silence is set here; the settings stay until Advance boots. Any action
    // value other than store ends up here.
    reboot_done_ms_ = now_ms + setup_.reboot_ms;
    return Effect::kRebooting;
  }
  const int index = id - kIdFirstChannel;
  AtmChannel& channel = running_.channels[static_cast<std::size_t>(index / kVariablesPerChannel)];
  switch (index % kVariablesPerChannel) {
    case kChannelVpi:
      channel.vpi = static_cast<std::uint32_t>(value);
      break;
    case kChannelVci:
      channel.vci = static_cast<std::uint32_t>(value);
      break;
    // Accepts refuses the counters, which leaves encapsulation as the one remaining case.
    default:
      channel.encapsulation = static_cast<std::uint8_t>(value);
      break;
  }
  return Effect::kNone;
}

}  // namespace qbxsim
