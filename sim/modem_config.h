#pragma once
// The settings a simulated QBX-460E keeps: the PPP credentials and the
// eight-channel ATM table. A modem holds three copies of them (see
// SimModem): the running copy that get and set see, the stored copy that
// "Action" 3 writes and a reboot loads, and the active copy the line uses
// since the last boot.

#include <array>
#include <cstdint>
#include <string>

#include "app/catalogue/catalogue.h"

namespace qbxsim {

// The eight channels of the catalogue's channel list.
using catalogue::kChannelCount;

// Encapsulation codes as they travel in the "Encapsulation" variables.
inline constexpr std::uint8_t kEncapsulationLlc = 1;
inline constexpr std::uint8_t kEncapsulationVcMux = 2;

struct AtmChannel {
  std::uint32_t vpi = 0;
  std::uint32_t vci = 0;
  std::uint8_t encapsulation = kEncapsulationLlc;

  // The modem carries traffic on a channel only when both numbers are set;
  // the utility shows a channel as a table row in the same case.
  bool Configured() const { return vpi != 0 || vci != 0; }
  bool Usable() const { return vci != 0; }
  bool operator==(const AtmChannel&) const = default;
};

struct ModemConfig {
  std::string ppp_username;
  std::string ppp_password;
  std::array<AtmChannel, kChannelCount> channels{};

  bool operator==(const ModemConfig&) const = default;

  // Factory settings: channel 1 on VPI 0, VCI 35 with LLC, no credentials.
  static ModemConfig Factory();
};

// Limits the modem puts on written values; a set outside them is refused.
inline constexpr std::uint32_t kMaxVpi = 255;
inline constexpr std::uint32_t kMaxVci = 65535;
inline constexpr std::size_t kMaxCredentialLength = catalogue::kMaxCredentialLength;

}  // namespace qbxsim
