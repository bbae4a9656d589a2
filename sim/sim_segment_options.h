#pragma once
// Settings of a simulated modem segment (one qbxsim process, or one in-process
// SimSegment in a test). Every field has the value qbxsim uses without options.

#include <cstdint>
#include <functional>
#include <string>

#include "mvcp/packet.h"
#include "platform/settings.h"

namespace qbxsim {

struct SimSegmentOptions {
  // What tests of the utility mostly talk to: the line up at once, no log.
  static SimSegmentOptions ConnectedQuiet() {
    SimSegmentOptions options;
    options.connect_ms = 0;
    options.log = false;
    return options;
  }

  // UDP port the modems listen on and answer from; 0 picks a free port
  // (tests that must not meet other tests' traffic; see SimSegment::Port).
  std::uint16_t port = MVCP_PORT;

  // The device password every request's digest is checked against; by
  // default the one the utility uses out of the box.
  std::string password = Settings{}.device_password;

  // QBX-460E modems on the segment, with distinct MAC addresses (1..65535).
  int modems = 1;
  // Devices of another model that answer discovery before the modems do.
  int other_models = 0;
  std::string other_model_name = "QBX-450";

  // The first modem's MAC address; modem i has this address plus i.
  MacAddress first_mac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x01};

  // Seed of the line profiles and of the dropped requests; the same seed
  // gives the same run.
  std::uint64_t seed = 1;

  // Faults.
  double drop = 0.0;                 // chance that a modem never hears a request
  std::uint32_t delay_ms = 0;        // every answer leaves this much later
  bool reply_mac_mismatch = false;   // answers carry another MAC than the modem's
  int status = -1;                   // 0..15: every answer carries this status, nothing is done
  bool truncate = false;             // answers lose the last byte of their last value
  bool refuse_channel_sets = false;  // a set that writes a channel is refused (status 2)

  // Line: Idle, then Connecting, then Connected this long after boot.
  std::uint32_t connect_ms = 5000;
  // Silence after "Action" 1, before the modem is back.
  std::uint32_t reboot_ms = 10000;
  // The ISP account is PPPoA (the authentication test answers "PPPoA" and
  // the ISP test follows the PPP session).
  bool pppoa = false;
  // A host is on the modems' USB port.
  bool usb_attached = false;

  // File that keeps what "Action" 3 stored; empty: memory only.
  std::string state_file;

  // File that tells modem 1's line state, rates and MAC to the rest of the
  // lab (sim/line_file.h); empty: none.
  std::string line_file;

  // A line per request on stderr.
  bool log = true;

  // Milliseconds on a monotonic clock; empty: the process's own. Tests set
  // it to move time by hand.
  std::function<std::uint64_t()> clock_ms;
};

}  // namespace qbxsim
