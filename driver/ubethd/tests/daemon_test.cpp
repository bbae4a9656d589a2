// ubethd as a program: the relay and the driver moving frames between two
// TAPs both ways, the carrier, the control socket, stopping, and what it
// refuses. Each test makes its TAPs inside this binary's private network
// (and, for the modem side, a namespace of its own below it).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/ubethd/tests/tap_peer.h"

namespace {

// The machine's own network namespace: PID 1's, or kthreadd's where a
// supervisor hides PID 1's.
std::string MachineNamespacePath() {
  return access("/proc/1/ns/net", R_OK) == 0 ? "/proc/1/ns/net" : "/proc/2/ns/net";
}

// Whether /proc/self/net/dev lists the interface: a look that opens no
// socket, for the child that stands in the machine's namespace.
bool ListedInProc(const std::string& name) {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, name.size() + 1, name + ":") == 0)
      return true;
  }
  return false;
}

constexpr int kStartMs = 5000;
constexpr int kFrameMs = 2000;
const MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const MacAddress kPeerMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

// How a test hands ubethd the modem's TAP.
enum class ModemTapGiven { kByName, kByDescriptor, kInOtherNamespace };

struct RelayCase {
  const char* name;
  ModemTapGiven modem;
};

class UbethdRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(UbethdRelay, MovesFramesBothWaysAndStopsCleanly) {
  const RelayCase& c = GetParam();
  const std::string pc = "ubr-pc";
  const std::string modem = "ubr-modem";
  ChildNamespace other;
  std::string modem_netns;
  std::vector<std::string> arguments = {"--relay", "--pc-tap", pc};
  std::vector<int> inherited;
  int descriptor = -1;
  switch (c.modem) {
    case ModemTapGiven::kByName:
      arguments.insert(arguments.end(), {"--modem-tap", modem});
      break;
    case ModemTapGiven::kByDescriptor:
      descriptor = OpenTapDescriptor(modem);
      ASSERT_GE(descriptor, 0);
      inherited.push_back(descriptor);
      arguments.insert(arguments.end(), {"--modem-tap", std::to_string(descriptor)});
      break;
    case ModemTapGiven::kInOtherNamespace:
      ASSERT_TRUE(other.ok());
      modem_netns = other.Path();
      arguments.insert(arguments.end(), {"--modem-tap", modem, "--modem-netns", modem_netns});
      break;
  }
  UbethdProcess ubethd(arguments, inherited);
  ASSERT_TRUE(ubethd.started());
  if (descriptor >= 0) close(descriptor);  // ubethd holds it now

  ASSERT_TRUE(WaitForInterface(pc, kStartMs)) << ubethd.Stderr();
  ASSERT_TRUE(SetInterfaceUp(pc));
  PacketPort pc_port(pc);
  ASSERT_TRUE(pc_port.ok());
  std::optional<PacketPort> modem_port;
  {
    NamespaceStay stay(modem_netns);
    ASSERT_TRUE(stay.ok());
    ASSERT_TRUE(WaitForInterface(modem, kStartMs)) << ubethd.Stderr();
    // In the pc's namespace there is no modem TAP when it lives elsewhere.
    ASSERT_TRUE(SetInterfaceUp(modem));
    modem_port.emplace(modem);
    ASSERT_TRUE(modem_port->ok());
  }
  if (c.modem == ModemTapGiven::kInOtherNamespace) {
    EXPECT_FALSE(InterfaceExists(modem));
  }

  for (std::uint8_t tag = 0; tag < 3; ++tag) {
    const Frame up = TestFrame(kBroadcast, kPeerMac, tag, 46 + 700 * tag);
    ASSERT_TRUE(pc_port.Send(up));
    EXPECT_EQ(modem_port->Receive(kFrameMs), up) << "pc to modem, frame " << int{tag};
    const Frame down =
        TestFrame(kPeerMac, kBroadcast, static_cast<std::uint8_t>(0x80 + tag), 1500 - 700 * tag);
    ASSERT_TRUE(modem_port->Send(down));
    EXPECT_EQ(pc_port.Receive(kFrameMs), down) << "modem to pc, frame " << int{tag};
  }

  ubethd.Signal(SIGTERM);
  EXPECT_EQ(ubethd.Wait(kStartMs), 0) << ubethd.Stderr();
  // The TAPs it made go with it.
  EXPECT_FALSE(InterfaceExists(pc));
}

INSTANTIATE_TEST_SUITE_P(TapsGiven, UbethdRelay,
                         ::testing::Values(RelayCase{"ByName", ModemTapGiven::kByName},
                                           RelayCase{"ByDescriptor", ModemTapGiven::kByDescriptor},
                                           RelayCase{"InOtherNamespace",
                                                     ModemTapGiven::kInOtherNamespace}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class UbethdRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Exit code 2 with a message, and the pc TAP it had opened first is gone
// again: nothing is left changed.
TEST_P(UbethdRefuses, BadInput) {
  const RefusedCase& c = GetParam();
  UbethdProcess ubethd(c.arguments);
  ASSERT_TRUE(ubethd.started());
  EXPECT_EQ(ubethd.Wait(kStartMs), 2);
  EXPECT_NE(ubethd.Stderr().find(c.message), std::string::npos) << ubethd.Stderr();
  EXPECT_FALSE(InterfaceExists("ubx-pc"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UbethdRefuses,
    ::testing::Values(
        // An interface that exists and is no TAP cannot be attached to.
        RefusedCase{"ExistingNonTap",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "lo"},
                    "cannot create or attach TAP 'lo'"},
        RefusedCase{"NameTooLong",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "a-name-far-too-long-for-linux"},
                    "neither a descriptor number nor an interface name"},
        RefusedCase{"DescriptorNotOpen",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "987"},
                    "descriptor 987 is not open"},
        RefusedCase{"DescriptorNotTap",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "2"},
                    "descriptor 2 is not an attached TAP"},
        RefusedCase{"NamespaceMissing",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "m", "--modem-netns", "/nonexistent"},
                    "cannot open network namespace /nonexistent"},
        RefusedCase{"MachineNamespace",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "m", "--modem-netns", "/proc/2/ns/net"},
                    "is the machine's initial network namespace"},
        RefusedCase{"NoModemTap", {"--pc-tap", "ubx-pc"}, "--pc-tap and --modem-tap are both"},
        RefusedCase{"BadRelease",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "m", "--release", "0x0013"},
                    "--release takes 0x0014 or 0x0012"},
        RefusedCase{"BadCpus",
                    {"--pc-tap", "ubx-pc", "--modem-tap", "m", "--cpus", "5"},
                    "--cpus takes 1 to 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Started in the machine's own network namespace, ubethd must stop before it
// opens anything. The child moves there only to exec ubethd and to look,
// afterwards, that no interface of the name appeared; it sends nothing.
TEST(UbethdInMachineNamespace, RefusesBeforeOpeningAnything) {
  const std::string name = "ubq" + std::to_string(getpid() % 100000);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    const int machine = open(MachineNamespacePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (machine < 0 || setns(machine, CLONE_NEWNET) != 0) _exit(100);
    const pid_t ubethd = fork();
    if (ubethd == 0) {
      dup2(pipe_fds[1], 2);
      execl(UBETHD_PROGRAM, UBETHD_PROGRAM, "--relay", "--pc-tap", name.c_str(), "--modem-tap",
            (name + "m").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(ubethd, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    // Still in the machine's namespace: neither TAP may exist there.
    if (ListedInProc(name) || ListedInProc(name + "m")) _exit(102);
    _exit(code);
  }
  close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << message;
  EXPECT_NE(message.find("refusing to run in the machine's own network"), std::string::npos)
      << message;
}

}  // namespace

namespace {

// A scratch folder for the control socket and the line file.
class ScratchFolder {
 public:
  ScratchFolder() {
    char path[] = "/tmp/ubethd-test-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct DriverCase {
  const char* name;
  const char* release;
  const char* cpus;
};

// ubethd with the driver between two TAPs it creates, both up, the pc's
// carrier on (the adapter's media connected).
class UbethdDriver : public ::testing::TestWithParam<DriverCase> {
 protected:
  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {
        "--pc-tap",         kPc,      "--modem-tap",   kModem,      "--release",
        GetParam().release, "--cpus", GetParam().cpus, "--control", scratch_.File("control")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ubethd_.emplace(arguments);
    ASSERT_TRUE(ubethd_->started());
    ASSERT_TRUE(WaitForInterface(kPc, kStartMs)) << ubethd_->Stderr();
    ASSERT_TRUE(WaitForInterface(kModem, kStartMs)) << ubethd_->Stderr();
    ASSERT_TRUE(SetInterfaceUp(kPc));
    ASSERT_TRUE(SetInterfaceUp(kModem));
    // The control socket opens once the adapter runs, its carrier still off;
    // the link comes up at the frame layer's first tick, 1.5 s in.
    control_.emplace(scratch_.File("control"), kStartMs);
    ASSERT_TRUE(control_->ok()) << ubethd_->Stderr();
    ASSERT_TRUE(WaitForCarrier(kPc, true, kStartMs)) << ubethd_->Stderr();
    pc_port_.emplace(kPc);
    modem_port_.emplace(kModem);
    ASSERT_TRUE(pc_port_->ok() && modem_port_->ok());
  }
  // The bare-frame release carries a frame as it came off the wire: at
  // least Ethernet's 64 bytes, zero-padded.
  Frame AsDelivered(Frame frame) const {
    if (std::string(GetParam().release) == "0x0012" && frame.size() < 64) frame.resize(64, 0);
    return frame;
  }
  void StopDaemon() {
    ubethd_->Signal(SIGTERM);
    EXPECT_EQ(ubethd_->Wait(10000), 0) << ubethd_->Stderr();
    EXPECT_NE(ubethd_->Stderr().find("stopped cleanly"), std::string::npos) << ubethd_->Stderr();
  }

  const std::string kPc = "ubd-pc";
  const std::string kModem = "ubd-modem";
  ScratchFolder scratch_;
  std::optional<UbethdProcess> ubethd_;
  std::optional<PacketPort> pc_port_;
  std::optional<PacketPort> modem_port_;
  std::optional<ControlClient> control_;
};

TEST_P(UbethdDriver, CarriesFramesBothWaysThroughTheDriver) {
  StartDaemon();
  const std::optional<MacAddress> pc_mac = InterfaceMac(kPc);
  ASSERT_TRUE(pc_mac);
  // The modem's USB function's MAC string, the adapter's current address.
  const MacAddress modem_given = {0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
  EXPECT_EQ(*pc_mac, modem_given);

  const size_t sizes[] = {46, 1000, 1500};
  std::uint8_t tag = 1;
  for (size_t payload : sizes) {
    const Frame up = TestFrame(kBroadcast, *pc_mac, tag++, payload);
    ASSERT_TRUE(pc_port_->Send(up));
    EXPECT_EQ(modem_port_->Receive(kFrameMs), up) << "pc to modem, payload " << payload << "\n"
                                                  << ubethd_->Stderr();
    // A frame to another station is held back by the modem's packet
    // filter (directed, broadcast, all multicast); the one to the pc passes.
    const MacAddress other = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x99};
    ASSERT_TRUE(modem_port_->Send(TestFrame(other, kPeerMac, tag++, payload)));
    const Frame down = TestFrame(*pc_mac, kPeerMac, tag++, payload);
    ASSERT_TRUE(modem_port_->Send(down));
    EXPECT_EQ(pc_port_->Receive(kFrameMs), AsDelivered(down))
        << "modem to pc, payload " << payload << "\n"
        << ubethd_->Stderr();
  }
  const std::optional<std::string> stats = control_->Ask("stats");
  ASSERT_TRUE(stats);
  // The kernel's own multicast frames may have gone through as well; the
  // frames to another station are the only ones held back.
  EXPECT_NE(stats->find(" modem_filtered=3 "), std::string::npos) << *stats;
  EXPECT_NE(stats->find(" carrier=1 "), std::string::npos) << *stats;
  // Stopped in the middle of traffic both ways: Halt with frames in flight
  // still ends clean (nothing leaked, every send completed).
  for (std::uint8_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(pc_port_->Send(TestFrame(kBroadcast, *pc_mac, i, 1400)));
    ASSERT_TRUE(modem_port_->Send(TestFrame(*pc_mac, kPeerMac, i, 1400)));
  }
  StopDaemon();
}

TEST_P(UbethdDriver, ControlSocketAnswersEachLine) {
  StartDaemon();
  ControlClient& control = *control_;
  struct Exchange {
    const char* line;
    const char* answer_starts;
  };
  const Exchange exchanges[] = {
      {"query OID_GEN_MEDIA_CONNECT_STATUS 4",
       "query oid=OID_GEN_MEDIA_CONNECT_STATUS status=00000000 written=4 needed=0 data=00000000"},
      {"query OID_802_3_CURRENT_ADDRESS 6",
       "query oid=OID_802_3_CURRENT_ADDRESS status=00000000 written=6 needed=0 data=02AB34CD56EF"},
      {"filter 0B", "filter value=0000000B status=00000000 read=4 needed=0"},
      {"query OID_GEN_CURRENT_PACKET_FILTER 4",
       "query oid=OID_GEN_CURRENT_PACKET_FILTER status=00000000 written=4 needed=0 data=0B000000"},
      {"query nonsense 4", "error line=5 expected=\"query OID BUFLEN\""},
      {"send 0011", "error line=6 expected=\"one of query, set, ioctl, power, filter, stats\""},
      {"halt", "error line=7 expected=\"one of query, set, ioctl, power, filter, stats\""},
      {"ioctl 4 get 4096", "ioctl item=0x0004 command=2 status=00000000 result=0 length=4"},
      {"stats", "stats pc_sent="},
      {"", ""},
      {"power d3", "power state=d3 status=00000000"},
      {"stats", "stats pc_sent="},
      {"power d0", "power state=d0 status=00000000"},
  };
  for (const Exchange& e : exchanges) {
    const std::optional<std::string> answer = control.Ask(e.line);
    ASSERT_TRUE(answer) << e.line;
    EXPECT_EQ(answer->rfind(e.answer_starts, 0), 0u) << e.line << " -> " << *answer;
  }
  // Still carrying frames after the malformed lines and the power cycle.
  // The isochronous pipe restarted with the resume, and the driver drops
  // what it cannot tell is a whole frame up to the next short packet: a
  // frame that comes just then may go, the next one must not.
  std::optional<Frame> arrived;
  Frame down;
  for (std::uint8_t attempt = 0; attempt < 3 && !arrived; ++attempt) {
    down = TestFrame(kBroadcast, kPeerMac, static_cast<std::uint8_t>(7 + attempt));
    ASSERT_TRUE(modem_port_->Send(down));
    arrived = pc_port_->Receive(kFrameMs / 2);
  }
  EXPECT_EQ(arrived, AsDelivered(down));
  StopDaemon();
}

// The line file says what qbxsim's line does: its MAC becomes the adapter's
// address, and a line that drops takes the adapter's media, and so the
// pc TAP's carrier, down within 2 s and back up when it returns.
TEST_P(UbethdDriver, CarrierFollowsTheLineFile) {
  const std::string line_file = scratch_.File("line");
  ASSERT_TRUE(
      WriteAtomically(line_file, "line=up down_bps=8128000 up_bps=832000 mac=02:51:42:46:00:01\n"));
  StartDaemon({"--line-file", line_file});
  const MacAddress line_mac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x01};
  EXPECT_EQ(InterfaceMac(kPc), line_mac);
  const std::optional<std::string> speed = control_->Ask("query OID_GEN_LINK_SPEED 4");
  ASSERT_TRUE(speed);
  // 832,000 bit/s upstream in units of 100 bit/s: 8320 = 0x2080.
  EXPECT_NE(speed->find("data=80200000"), std::string::npos) << *speed;

  ASSERT_TRUE(WriteAtomically(line_file, "line=down down_bps=0 up_bps=0 mac=02:51:42:46:00:01\n"));
  EXPECT_TRUE(WaitForCarrier(kPc, false, 2000)) << ubethd_->Stderr();
  // The adapter itself says disconnected (NdisMediaStateDisconnected, 1).
  const std::optional<std::string> down = control_->Ask("query OID_GEN_MEDIA_CONNECT_STATUS 4");
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("data=01000000"), std::string::npos) << *down;

  ASSERT_TRUE(
      WriteAtomically(line_file, "line=up down_bps=8128000 up_bps=832000 mac=02:51:42:46:00:01\n"));
  EXPECT_TRUE(WaitForCarrier(kPc, true, 2000)) << ubethd_->Stderr();
  const std::optional<std::string> up = control_->Ask("query OID_GEN_MEDIA_CONNECT_STATUS 4");
  ASSERT_TRUE(up);
  EXPECT_NE(up->find("data=00000000"), std::string::npos) << *up;
  const Frame back = TestFrame(kBroadcast, kPeerMac, 10);
  ASSERT_TRUE(modem_port_->Send(back));
  EXPECT_EQ(pc_port_->Receive(kFrameMs), AsDelivered(back));
  StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Releases, UbethdDriver,
                         ::testing::Values(DriverCase{"CellsOneCpu", "0x0014", "1"},
                                           DriverCase{"CellsTwoCpus", "0x0014", "2"},
                                           DriverCase{"BareFramesTwoCpus", "0x0012", "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
