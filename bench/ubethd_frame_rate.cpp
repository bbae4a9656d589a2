// The far side of ubethd's two TAPs for bench/ubethd_rate.sh: frames of an
// experimental EtherType sent on one interface through packet sockets, a
// window of them in flight, each counted when it comes out of the other;
// then the other way. Prints frames per second, Mbit/s of frame bytes, and
// the CPU ubethd (its pid given) spent per frame.
//
//   ubethd_frame_rate PC_IF MODEM_IF PC_MAC_HEX12 UBETHD_PID FRAMES BYTES [WINDOW]
//
// WINDOW 1 sends each frame only after the last arrived: seconds/frames is
// then the one-way latency.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned short kEtherType = 0x88B5;
int g_window = 32;  // frames in flight: below every queue on the way

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// utime + stime of a process, in seconds.
double ProcessCpu(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd; utime and stime the 14th and 15th.
  std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
              &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Port(const char* interface) {
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kEtherType);
  address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  if (fd < 0 || address.sll_ifindex == 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot open a packet socket on %s\n", interface);
    std::exit(2);
  }
  return fd;
}

// Sends count frames on from, keeping at most g_window unanswered, and
// counts those that arrive on to; returns the frames that arrived.
long Run(int from, int to, const std::vector<unsigned char>& frame, long count, double* seconds) {
  long sent = 0, arrived = 0;
  std::vector<unsigned char> buffer(2048);
  const double start = Now();
  double last_progress = start;
  while (arrived < count) {
    while (sent < count && sent - arrived < g_window) {
      if (send(from, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) ++sent;
    }
    pollfd ready{to, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) {
      // Lost frames: give the window back after a pause with no progress.
      if (Now() - last_progress > 0.5) {
        if (sent >= count) break;
        arrived = sent;
      }
      continue;
    }
    while (recv(to, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      ++arrived;
      last_progress = Now();
    }
  }
  *seconds = Now() - start;
  return arrived;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: ubethd_frame_rate PC_IF MODEM_IF PC_MAC_HEX12 PID FRAMES BYTES\n");
    return 2;
  }
  const int pc = Port(argv[1]);
  const int modem = Port(argv[2]);
  unsigned char pc_mac[6];
  for (int i = 0; i < 6; ++i) {
    char pair[3] = {argv[3][2 * i], argv[3][2 * i + 1], 0};
    pc_mac[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
  }
  const int pid = std::atoi(argv[4]);
  const long count = std::atol(argv[5]);
  const size_t bytes = static_cast<size_t>(std::atol(argv[6]));
  if (argc == 8) g_window = std::atoi(argv[7]);

  std::vector<unsigned char> up(bytes, 0x5A);
  std::memset(up.data(), 0xFF, 6);
  std::memcpy(up.data() + 6, pc_mac, 6);
  up[12] = kEtherType >> 8;
  up[13] = kEtherType & 0xFF;
  std::vector<unsigned char> down = up;
  std::memcpy(down.data(), pc_mac, 6);
  const unsigned char peer[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
  std::memcpy(down.data() + 6, peer, 6);

  struct Way {
    const char* name;
    int from, to;
    const std::vector<unsigned char>* frame;
  } ways[] = {{"pc_to_modem", pc, modem, &up}, {"modem_to_pc", modem, pc, &down}};
  for (const Way& way : ways) {
    const double cpu_before = ProcessCpu(pid);
    double seconds = 0;
    const long arrived = Run(way.from, way.to, *way.frame, count, &seconds);
    const double cpu = ProcessCpu(pid) - cpu_before;
    std::printf(
        "%s frames=%ld arrived=%ld seconds=%.3f frames_per_s=%.0f mbit_per_s=%.1f "
        "us_per_frame=%.1f cpu_us_per_frame=%.2f\n",
        way.name, count, arrived, seconds, arrived / seconds,
        arrived * static_cast<double>(bytes) * 8 / seconds / 1e6,
        arrived > 0 ? seconds * 1e6 / static_cast<double>(arrived) : 0.0,
        arrived > 0 ? cpu * 1e6 / static_cast<double>(arrived) : 0.0);
  }
  return 0;
}
