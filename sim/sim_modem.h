#pragma once
// One simulated modem: its identity on the segment, its settings and its
// line. It answers in value texts (the text forms of the MVCP codec, before
// any option list); turning them into elements is the agent's job.
//
// Settings live in three copies. `running` is what get reads and set writes.
// "Action" 3 copies it into `stored`, the configuration the modem keeps
// across reboots. A reboot ("Action" 1) makes the modem silent for a while,
// then loads `stored` into both `running` and `active`; `active` is what the
// line works with, so new credentials or channels take effect only after a
// reboot, as on the real modem.
//
// Time is passed in by the caller (milliseconds on a monotonic clock); the
// device never reads a clock itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/catalogue/catalogue.h"
#include "mvcp/packet.h"
#include "sim/line_model.h"
#include "sim/modem_config.h"

namespace qbxsim {

struct DeviceIdentity {
  std::string model = catalogue::kModelName;
  MacAddress mac{};
  std::array<std::uint8_t, 4> ip{192, 168, 1, 1};
  std::array<std::uint8_t, 4> netmask{255, 255, 255, 0};
};

struct DeviceSetup {
  DeviceIdentity identity;
  LineProfile profile;
  LineTiming timing;
  bool pppoa = false;
  bool usb_attached = false;
  // Fault: every value for an ATM channel is refused, so a set that writes
  // the channel table fails whole (the credentials still take).
  bool refuse_channel_sets = false;
  std::uint32_t reboot_ms = 10000;
  std::string driver_version = "3.09.05";
  std::string runtime_version = "1.0.7 (2003/07/02)";
};

class SimModem {
 public:
  // What a write did beyond changing a running value.
  enum class Effect { kNone, kStored, kRebooting };

  // Boots at `now_ms` with `stored` as its kept configuration.
  SimModem(DeviceSetup setup, ModemConfig stored, std::uint64_t now_ms);

  const DeviceIdentity& Identity() const { return setup_.identity; }

  // Finishes a reboot whose silence has passed; call before handling a
  // request that arrives at `now_ms`.
  void Advance(std::uint64_t now_ms);
  // True while rebooting: the modem hears nothing.
  bool Silent(std::uint64_t now_ms) const;

  // Value text of a readable variable, or nothing for an id the modem
  // cannot read (unknown, write-only, or the group id 0).
  std::optional<std::string> Read(std::uint8_t id, std::uint64_t now_ms) const;

  // Whether the modem takes this value for a writable variable; a set is
  // checked whole before anything of it is applied.
  bool Accepts(std::uint8_t id, const std::string& value_text) const;
  // Applies a value that Accepts took.
  Effect Write(std::uint8_t id, const std::string& value_text, std::uint64_t now_ms);

  // Takes back what "Action" 3 kept when it could not be written down:
  // the modem then answers that it did not store.
  void RevertStored(ModemConfig previous) { stored_ = std::move(previous); }

  const ModemConfig& Running() const { return running_; }
  const ModemConfig& Stored() const { return stored_; }
  const ModemConfig& Active() const { return active_; }
  // Loses the line from `now_ms` for `duration_ms` (a line fault outside
  // the modem: the modem itself keeps answering). It is back, trained, when
  // the time is up; a reboot in between ends the drop and trains as usual.
  void DropLine(std::uint64_t now_ms, std::uint64_t duration_ms);

  // Boots so far, the first one included.
  int BootCount() const { return boot_count_; }
  LineSnapshot Line(std::uint64_t now_ms) const;

 private:
  void Boot(std::uint64_t at_ms);

  DeviceSetup setup_;
  ModemConfig running_;
  ModemConfig stored_;
  ModemConfig active_;
  std::uint64_t boot_ms_ = 0;
  std::optional<std::uint64_t> reboot_done_ms_;  // set while rebooting
  std::optional<std::uint64_t> drop_done_ms_;    // set from a line drop on
  int boot_count_ = 0;
};

// Decimal text to a number; nothing for anything but plain digits.
std::optional<std::uint64_t> ParseDecimal(const std::string& text);

}  // namespace qbxsim
