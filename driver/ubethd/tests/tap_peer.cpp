/*
 * Gives tests the far side of ubethd: kernel interfaces, raw test frames, a separate network
 * namespace, the child process and its control socket. The interface helpers and the packet socket
 * act in whichever namespace the calling thread is in, so a NamespaceStay must be alive when they
 * are called or constructed for the other side. Waiting functions turn a timeout into a deadline
 * through NowMs() and poll until it passes. Failures are reported through ok(), false, an empty
 * optional or -1, not by exceptions.
 */
#include "driver/ubethd/tests/tap_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Monotonic, so a change to the wall clock can neither shorten nor stretch a deadline built on it.
long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The ioctl goes through a throwaway socket, whose namespace decides which interfaces it can see.
// Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated. The name
// stays in answer, ready for a follow-up request.
bool InterfaceRequest(const std::string& name, unsigned long request, ifreq* answer) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::memset(answer, 0, sizeof *answer);
  std::strncpy(answer->ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ioctl(fd, request, answer) == 0;
  close(fd);
  return ok;
}

}  // namespace

Frame TestFrame(const MacAddress& destination, const MacAddress& source, std::uint8_t tag,
                size_t payload_bytes) {
  Frame frame(destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  // High byte first, as Ethernet carries it: 0x88, then 0xB5.
  frame.push_back(kTestEtherType >> 8);
  frame.push_back(kTestEtherType & 0xFF);
  // The cast wraps at 256: tag 250 with 8 bytes gives 250 to 255, then 0 and 1.
  for (size_t i = 0; i < payload_bytes; ++i) frame.push_back(static_cast<std::uint8_t>(tag + i));
  return frame;
}

// The child reports over the pipe once unshare() is done, so when the constructor returns with
// ok(), Path() already names the new namespace and not the parent's.
ChildNamespace::ChildNamespace() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    const char answer = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    // Held until the test kills it; bounded in case the test dies first.
    alarm(300);
    for (;;) pause();
  }
  // The parent must drop its own write end before reading; otherwise a child that died without
  // answering would leave read() waiting forever instead of seeing end of file.
  close(ready[1]);
  char answer = 'n';
  if (pid_ < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  close(ready[0]);
}

ChildNamespace::~ChildNamespace() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// The way home is opened before the switch, while /proc/thread-self still points at the old
// namespace. With an empty path home_ stays -1 and the destructor does nothing.
NamespaceStay::NamespaceStay(const std::string& path) {
  if (path.empty()) return;
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

NamespaceStay::~NamespaceStay() {
  if (home_ < 0) return;
  // Carrying on in the wrong namespace would make everything the thread does next act on the wrong
  // interfaces, so the process ends here.
  if (setns(home_, CLONE_NEWNET) != 0) std::abort();
  close(home_);
}

bool InterfaceExists(const std::string& name) {
  ifreq answer{};
  return InterfaceRequest(name, SIOCGIFINDEX, &answer);
}

bool WaitForInterface(const std::string& name, int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  while (!InterfaceExists(name)) {
    if (NowMs() > end) return false;
    usleep(5000);
  }
  return true;
}

bool SetInterfaceUp(const std::string& name) {
  ifreq request{};
  // SIOCSIFFLAGS sets the flags as a whole, so the current ones are read first and IFF_UP is added
  // to them.
  if (!InterfaceRequest(name, SIOCGIFFLAGS, &request)) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  request.ifr_flags |= IFF_UP;
  const bool ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  // No IPv6 chatter on the test's interfaces.
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
  return ok;
}

// Nothing means the state could not be read, for instance because the interface is missing; false
// means it was read and LOWER_UP was absent.
std::optional<bool> InterfaceCarrier(const std::string& name) {
  const std::string command = "ip -o link show dev " + name + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!read) return std::nullopt;
  const std::string text(line);
  const size_t open = text.find('<');
  const size_t close = text.find('>');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  // The added commas make each flag match as a whole word, wherever it stands: "UP,LOWER_UP"
  // becomes ",UP,LOWER_UP,", which contains ",LOWER_UP,".
  const std::string flags = "," + text.substr(open + 1, close - open - 1) + ",";
  return flags.find(",LOWER_UP,") != std::string::npos;
}

std::optional<MacAddress> InterfaceMac(const std::string& name) {
  ifreq answer{};
  if (!InterfaceRequest(name, SIOCGIFHWADDR, &answer)) return std::nullopt;
  MacAddress mac;
  std::memcpy(mac.data(), answer.ifr_hwaddr.sa_data, 6);
  return mac;
}

bool WaitForCarrier(const std::string& name, bool carrier, int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    const std::optional<bool> now = InterfaceCarrier(name);
    // An unreadable state matches neither value, so waiting for carrier off on a missing interface
    // runs into the timeout.
    if (now && *now == carrier) return true;
    if (NowMs() > end) return false;
    usleep(10000);
  }
}

// TUNSETIFF attaches to an existing TAP of this name or creates one. IFF_NO_PI leaves out the
// packet information header, so reads and writes carry bare Ethernet frames. The caller owns the
// descriptor.
int OpenTapDescriptor(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool MakePersistentTap(const std::string& name) {
  const int fd = OpenTapDescriptor(name);
  if (fd < 0) return false;
  // Without the persist flag the interface would vanish at the close() below.
  const bool ok = ioctl(fd, TUNSETPERSIST, 1) == 0;
  close(fd);
  return ok;
}

// Clearing the persist flag lets the interface go when its last descriptor closes, here the one
// just opened.
bool DeleteTap(const std::string& name) {
  const int fd = OpenTapDescriptor(name);
  if (fd < 0) return false;
  const bool ok = ioctl(fd, TUNSETPERSIST, 0) == 0;
  close(fd);
  return ok;
}

PacketPort::PacketPort(const std::string& interface) {
  ifreq answer{};
  if (!InterfaceRequest(interface, SIOCGIFINDEX, &answer)) return;
  index_ = answer.ifr_ifindex;
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType));
  if (fd_ < 0) return;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kTestEtherType);
  address.sll_ifindex = index_;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

PacketPort::~PacketPort() {
  if (fd_ >= 0) close(fd_);
}

// The frame must hold at least the six destination bytes, which are copied into the address.
// SOCK_RAW sends the Ethernet header as the caller built it.
bool PacketPort::Send(const Frame& frame) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = index_;
  address.sll_halen = 6;
  std::memcpy(address.sll_addr, frame.data(), 6);
  return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(frame.size());
}

std::optional<Frame> PacketPort::Receive(int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    // Recomputed on each pass, so interrupted polls and skipped frames use up the same timeout
    // instead of restarting it.
    const long long left = end - NowMs();
    if (left < 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    Frame frame(65536);
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd_, frame.data(), frame.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    // Only what arrived from the wire (ubethd), not our own sends.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    frame.resize(static_cast<size_t>(n));
    return frame;
  }
}

// started() only tells that fork() worked; a failed execv() shows up later as exit code 127 from
// Wait().
UbethdProcess::UbethdProcess(const std::vector<std::string>& arguments,
                             const std::vector<int>& inherited) {
  char path[] = "/tmp/ubethd-stderr-XXXXXX";
  const int err = mkstemp(path);
  if (err < 0) return;
  stderr_path_ = path;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err, 2);
    for (int fd : inherited) {
      // Cleared in the child only: descriptor flags belong to each process's own table, so the
      // test's copies keep their close-on-exec setting.
      const int flags = fcntl(fd, F_GETFD);
      fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    std::vector<char*> argv;
    std::string program = UBETHD_PROGRAM;
    argv.push_back(program.data());
    // execv() wants writable char pointers, so the words are copied, and the copies must outlive
    // the call.
    std::vector<std::string> copies = arguments;
    for (std::string& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(err);
}

UbethdProcess::~UbethdProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

void UbethdProcess::Signal(int signal_number) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
}

// Reaps the child if it has ended and keeps its status for Wait(). A pid can be collected only
// once and may then be reused, hence reaped_ guards later kill() and waitpid() calls.
bool UbethdProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

int UbethdProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const long long end = NowMs() + timeout_ms;
  while (Running()) {
    if (NowMs() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string UbethdProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ControlClient::ControlClient(const std::string& path, int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (;;) {
    // Each attempt starts with a fresh socket, and at least one is made even with a timeout of 0.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (NowMs() > end) return;
    usleep(10000);
  }
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> ControlClient::Ask(const std::string& line, int timeout_ms) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would by default end the test.
  if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    const size_t newline = input_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = input_.substr(0, newline);
      // Bytes after the newline stay for the next call: "ok\nst" returns "ok" and keeps "st".
      // Answers are matched to questions by order alone.
      input_.erase(0, newline + 1);
      return answer;
    }
    const long long left = end - NowMs();
    if (left < 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    input_.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename. The temporary file
    // sits beside the target, so a reader opening path finds either the old file or the new one.
    std::ofstream out(temporary);
    out << text;
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}
