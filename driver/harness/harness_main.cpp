// ubeth-harness: runs the whole driver on the emulated kernel, NDIS and USB
// stack against the simulated modem, driven by a line script on standard
// input (see harness_script.h and README.md).
#include <cstring>
#include <iostream>

#include "driver/harness/harness_script.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    (help ? std::cout : std::cerr)
        << "usage: ubeth-harness < script\n"
           "Commands, one a line ('#' starts a comment):\n"
           "  init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]\n"
           "  send HEX | modem-send HEX | advance MS\n"
           "  query OID BUFLEN | set OID HEX | filter HEX\n"
           "  ioctl ITEM get|set|3 BUFLEN | power d3|d0 | halt\n"
           "Exit code 0 when the script ran, 1 when the emulator reported a fault\n"
           "(its report on stderr).\n";
    return help ? 0 : 2;
  }
  HarnessEndAbortsWithExitCodeOne();
  HarnessScript script(std::cout, std::cerr);
  return script.Run(std::cin);
}
