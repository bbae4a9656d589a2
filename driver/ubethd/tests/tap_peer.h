// The far ends of ubethd's TAPs as a test sees them: the interfaces in the
// kernel, raw frames in and out through packet sockets, a namespace of its
// own for the modem side, and ubethd itself as a child process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Frame = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;

// An experimental EtherType, so the test's frames are told apart from what
// the kernel sends on its own (IPv6 router solicitations and the like).
constexpr std::uint16_t kTestEtherType = 0x88B5;

// A frame of the test's EtherType: destination, source, then payload_bytes
// bytes counting up from tag.
Frame TestFrame(const MacAddress& destination, const MacAddress& source, std::uint8_t tag,
                size_t payload_bytes = 46);

// A network namespace of its own, held by a sleeping child; Path() names it
// for ubethd's --*-netns and Visit() enters it for a while.
class ChildNamespace {
 public:
  ChildNamespace();
  ~ChildNamespace();
  bool ok() const { return pid_ > 0; }
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

 private:
  pid_t pid_ = -1;
};

// Runs the calling thread in the namespace at path until destroyed (empty:
// stays where it is).
class NamespaceStay {
 public:
  explicit NamespaceStay(const std::string& path);
  ~NamespaceStay();
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = true;
};

// Interface helpers in the caller's namespace.
bool InterfaceExists(const std::string& name);
bool WaitForInterface(const std::string& name, int timeout_ms);
bool SetInterfaceUp(const std::string& name);
// The carrier as the kernel has it now (LOWER_UP, through `ip link`):
// IFF_RUNNING follows it only when the kernel's link watch gets round to
// it, up to a second later.
std::optional<bool> InterfaceCarrier(const std::string& name);
std::optional<MacAddress> InterfaceMac(const std::string& name);
bool WaitForCarrier(const std::string& name, bool carrier, int timeout_ms);
// A persistent TAP made here (so ubethd attaches to it) or an open one
// handed over as a descriptor.
bool MakePersistentTap(const std::string& name);
bool DeleteTap(const std::string& name);
int OpenTapDescriptor(const std::string& name);

// A packet socket on one interface for frames of kTestEtherType.
class PacketPort {
 public:
  explicit PacketPort(const std::string& interface);
  ~PacketPort();
  bool ok() const { return fd_ >= 0; }
  bool Send(const Frame& frame);
  // The next frame of the test's EtherType that arrives within timeout_ms.
  std::optional<Frame> Receive(int timeout_ms);

 private:
  int fd_ = -1;
  int index_ = 0;
};

// ubethd as a child process with its stderr in a file.
class UbethdProcess {
 public:
  explicit UbethdProcess(const std::vector<std::string>& arguments,
                         const std::vector<int>& inherited = {});
  ~UbethdProcess();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // Exit code, or -1 when it was killed by a signal or did not end within
  // timeout_ms (it is then killed).
  int Wait(int timeout_ms);
  bool Running();
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  bool reaped_ = false;
  int status_ = 0;
};

// A client of ubethd's control socket.
class ControlClient {
 public:
  // Connects, retrying until timeout_ms (ubethd may still be starting).
  ControlClient(const std::string& path, int timeout_ms);
  ~ControlClient();
  bool ok() const { return fd_ >= 0; }
  // Sends one line and returns the answer line (without its newline), or
  // nothing when none came within timeout_ms.
  std::optional<std::string> Ask(const std::string& line, int timeout_ms = 5000);

 private:
  int fd_ = -1;
  std::string input_;
};

// Writes a file the way qbxsim does: a temporary file renamed over it.
bool WriteAtomically(const std::string& path, const std::string& text);
