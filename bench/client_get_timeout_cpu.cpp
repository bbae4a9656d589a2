// CPU cost of waiting: a synchronous Get that nobody answers waits out its
// one-second time-out inside the event loop. The process's CPU time (user +
// system, getrusage) over that second shows whether the wait blocks or spins.
//
// Usage (inside scripts/netns-run; bench/get_timeout_cpu.sh does it):
//   client_get_timeout_cpu [rounds]
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/private_network_check.h"
#include "bench/process_cpu.h"
#include "mvcp/client.h"
#include "mvcp/request.h"
#include "platform/exception.h"

namespace {

const QxMVCPVarDescriptor kCounters[] = {
    {13, "ADSL Rx Packets", MVCP_UINT32, readonly},
    {14, "ADSL Tx Packets", MVCP_UINT32, readonly},
    {0, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  if (!InsidePrivateNetwork()) return 2;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;

  QCoreApplication app(argc, argv);
  QxMVCPClient client;
  QxMVCPRequest request(QxMVCPDevice{"001122AABBCC", "pelto"});
  request.Variables().Assign(QxMVCPVarList(kCounters));

  double total_cpu = 0;
  double total_wall = 0;
  for (int round = 0; round < rounds; ++round) {
    const double cpu_before = ProcessCpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    int code = 0;
    try {
      request.Get();
    } catch (const Exception& error) {
      code = error.HelpContext();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = ProcessCpuSeconds() - cpu_before;
    total_cpu += cpu;
    total_wall += wall;
    std::printf("round %d: outcome %d, wall %.3f s, cpu %.4f s, %.3f%% of one core\n", round + 1,
                code, wall, cpu, 100.0 * cpu / wall);
  }
  std::printf("total: %d rounds, wall %.3f s, cpu %.4f s, %.3f%% of one core\n", rounds, total_wall,
              total_cpu, 100.0 * total_cpu / total_wall);
  return 0;
}
