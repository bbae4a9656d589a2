// ubethd's command line:
//
//   ubethd --pc-tap FD|NAME --modem-tap FD|NAME [--release 0x0014|0x0012]
//          [--cpus N] [--control SOCKET] [--line-file PATH] [--relay]
//          [--pace-bus] [--pc-netns PATH] [--modem-netns PATH] [--seed N]
//
// A TAP given by number is a descriptor the caller opened and passed on; a
// name is opened (or created) here, in the namespace the matching --*-netns
// names, or in ubethd's own.
#pragma once

#include <cstdint>
#include <string>

struct UbethdOptions {
  std::string pc_tap;     // descriptor number or interface name
  std::string modem_tap;  // descriptor number or interface name
  std::string pc_netns;   // namespace file to open the pc TAP in (empty: ours)
  std::string modem_netns;
  std::uint16_t release = 0x0014;  // the modem's bcdDevice: cells or bare frames on bulk IN
  int cpus = 0;                    // 0: QBX_EMU_CPUS, or 2
  std::uint64_t seed = 1;
  std::string control_socket;  // empty: none
  std::string line_file;       // empty: the line is up at a fixed rate
  bool relay = false;          // bare TAP-to-TAP relay, no driver
  bool pace_bus = false;       // bulk transfers take full-speed bus time
  bool help = false;
};

// FALSE with *error saying what is wrong (the caller prints the usage).
bool ParseUbethdOptions(int argc, char** argv, UbethdOptions* options, std::string* error);
extern const char* const kUbethdUsage;
