// Linked into every test binary that opens MVCP sockets. The utility
// broadcasts to 255.255.255.255:64512 and the simulated modem listens on that
// port; before main() runs (one thread yet, no socket) the binary moves into
// a network namespace of its own whose only interface is loopback and whose
// default route points at it. Nothing leaves the machine, and binaries that
// ctest runs side by side never hear each other's modems.
//
// Where no new namespace can be made (no privilege), the binary must already
// be inside the private one of scripts/netns-run, or it refuses to run.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const bool g_private_network = [] {
  if (unshare(CLONE_NEWNET) == 0) {
    if (std::system("ip link set lo up && ip route add default dev lo") == 0) return true;
    std::fprintf(stderr, "cannot bring up loopback in a private network namespace\n");
    std::exit(2);
  }
  const char* inside = std::getenv("QBX_NETNS");
  if (inside != nullptr && std::string(inside) == "1") return true;
  std::fprintf(stderr, "this test broadcasts MVCP requests: run it under scripts/netns-run\n");
  std::exit(2);
}();

}  // namespace
