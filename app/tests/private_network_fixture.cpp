// Every app test binary runs in a network namespace of its own whose only
// interface is loopback and whose default route points at it. The utility
// broadcasts to 255.255.255.255:64512 and the simulated modem listens on that
// port; with a namespace per binary, test binaries that ctest runs side by
// side never hear each other's modems, and nothing leaves the machine.
//
// Made before main() runs, while the process has a single thread. Where no
// new namespace can be made (no privilege), the binary must already be in
// the private one of scripts/netns-run, or it refuses to run.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip route add default dev lo") == 0;
}

const bool g_private_network = [] {
  if (EnterPrivateNetwork()) return true;
  const char* inside = std::getenv("QBX_NETNS");
  if (inside != nullptr && std::string(inside) == "1") return true;
  std::fprintf(stderr,
               "this test broadcasts MVCP requests: run it under scripts/netns-run\n");
  std::exit(2);
}();

}  // namespace
