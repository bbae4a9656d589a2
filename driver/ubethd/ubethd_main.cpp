// ubethd: ubeth on the emulated machine in real time, its protocol side a
// TAP (see ubethd_options.h and README.md).
#include <cstdio>
#include <string>

#include "driver/ubethd/network_namespace.h"
#include "driver/ubethd/ubethd_options.h"
#include "driver/ubethd/ubethd_run.h"

int main(int argc, char** argv) {
  UbethdOptions options;
  std::string error;
  if (!ParseUbethdOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "ubethd: %s\n%s", error.c_str(), kUbethdUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUbethdUsage, stdout);
    return 0;
  }
  // Before anything is opened: TAPs and sockets belong in the private
  // namespaces, never in the machine's own network.
  std::string why;
  if (InInitialNetworkNamespace(&why)) {
    std::fprintf(stderr,
                 "ubethd: refusing to run in the machine's own network (%s); start it inside a "
                 "private network namespace (scripts/netns-run, scripts/lab)\n",
                 why.c_str());
    return 2;
  }
  return RunUbethd(options);
}
