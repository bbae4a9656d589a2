// Seeded random walks of one modem through gets, sets, stores, reboots and
// damaged datagrams, checking after every step what must always hold. A
// failure names its seed; rerun with that seed to replay the same walk.

#include <gtest/gtest.h>

#include <random>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "platform/messages.h"
#include "sim/mvcp_agent.h"
#include "sim/sim_modem.h"

namespace qbxsim {
namespace {

// Drives a SimModem and a small model of it side by side. Each Step moves a simulated clock, lets
// the modem catch up and, unless it is silent, picks one operation by chance. The operations build
// request datagrams, pass them through ParseRequest and AnswerRequest and compare the outcome with
// the expected one. expected_stored_, boot_ and last_adsl_rx_ must follow the modem: a set changes
// only the running configuration, a store copies it, and a boot brings the stored one back.
constexpr MacAddress kMac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x01};
const std::string kPassword = "pelto";

class Walk {
 public:
  explicit Walk(std::uint64_t seed)
      : random_(seed), device_(Setup(seed), ModemConfig::Factory(), 0) {}

  // How much of the walk reached the paths worth walking.
  int Boots() const { return device_.BootCount(); }
  int Stores() const { return stores_; }

  void Step() {
    // A step is shorter than the 5000 ms reboot, so the step after a reboot request, at most 3000
    // ms later, still falls in the silence and two boots cannot pass between checks.
    now_ms_ += Uniform(0, 3000);
    device_.Advance(now_ms_);
    if (device_.BootCount() != boot_) {
      // Back from a reboot: the stored configuration is running, the
      // counters start again.
      boot_ = device_.BootCount();
      EXPECT_EQ(device_.Running(), expected_stored_);
      EXPECT_EQ(device_.Active(), expected_stored_);
      // The receive counter starts again with the boot; keeping the old value would make the next
      // smaller reading look like a counter running backwards.
      last_adsl_rx_ = 0;
    }
    if (device_.Silent(now_ms_)) return;  // the modem hears nothing
    switch (Uniform(0, 5)) {
      case 0:
        GetSomeList();
        break;
      case 1:
        SetCredentials();
        break;
      case 2:
        SetChannels();
        break;
      case 3:
        Action(catalogue::kActionStore);
        break;
      case 4:
        // Reboots are kept rare, 1/6 * 1/10 = 1 in 60 of the steps the modem hears, so that sets
        // and stores can build up state between boots.
        if (Uniform(0, 9) == 0) Action(catalogue::kActionReboot);
        break;
      default:
        Damaged();
        break;
    }
    // Runs after every operation, so a set that leaked into the stored configuration without a
    // store fails here at once.
    EXPECT_EQ(device_.Stored(), expected_stored_);
  }

 private:
  // Derives the modem's variant from the seed: seed 4 gives a connect time of 4 % 7 * 1000 = 4000
  // ms and PPPoA, seed 5 gives 5000 ms without it.
  static DeviceSetup Setup(std::uint64_t seed) {
    DeviceSetup setup;
    setup.identity.mac = kMac;
    setup.profile = LineProfile::FromSeed(seed);
    setup.timing = LineTiming::ForConnect(static_cast<std::uint32_t>(seed % 7) * 1000);
    setup.pppoa = seed % 2 == 0;
    setup.reboot_ms = 5000;
    return setup;
  }

  // Both ends are included: Uniform(0, 5) with a draw of 17 gives 17 % 6 = 5. Needs low <= high
  // and a range narrower than all 64-bit values, or the divisor becomes 0.
  std::uint64_t Uniform(std::uint64_t low, std::uint64_t high) {
    return low + random_() % (high - low + 1);
  }

  std::string RandomText(std::size_t max_length) {
    std::string text(Uniform(0, max_length), ' ');
    // Bytes run from 1 to 255, so the text never holds a NUL but does hold control and non-ASCII
    // bytes.
    for (char& c : text) c = static_cast<char>(Uniform(1, 255));
    return text;
  }

  // One exchange through the codec; the code the utility would report.
  int Exchange(std::uint8_t command, QxMVCPVarList& list) {
    // The sequence number is one byte and wraps from 255 to 0 during a long walk. DecodeAnswer
    // writes the answer's values into `list`, which is where GetSomeList reads them.
    const auto datagram = BuildRequestDatagram(command, sequence_++, kMac, list, kPassword);
    const auto request = ParseRequest(datagram, kPassword);
    EXPECT_TRUE(request);
    const auto answer = AnswerRequest(device_, *request, kPassword, now_ms_);
    EXPECT_TRUE(CheckAnswerHeader(answer));
    return DecodeAnswer(command, answer, list);
  }

  void GetSomeList() {
    const auto lists = catalogue::AllVariableLists();
    const auto& named = lists[Uniform(0, lists.size() - 1)];
    QxMVCPVarList list(named.table);
    if (list.ValueCount() == 0) return;
    const std::uint8_t command =
        named.table == catalogue::DiscoveryList() ? MVCP_CMD_DISCOVER : MVCP_CMD_GET;
    EXPECT_EQ(Exchange(command, list), 0) << named.name;
    if (named.table == catalogue::LightList()) {
      const std::uint64_t rx = std::stoull(list.Item(1).value);
      // Equality is allowed, since a step may advance the clock by 0 ms.
      EXPECT_GE(rx, last_adsl_rx_);  // no counter runs backwards within a boot
      last_adsl_rx_ = rx;
    }
  }

  void SetCredentials() {
    QxMVCPVarList list(catalogue::CredentialsList());
    list.Item(0).value = RandomText(70);
    list.Item(1).value = RandomText(70);
    const ModemConfig before = device_.Running();
    const bool fits = list.Item(0).value.size() <= kMaxCredentialLength &&
                      list.Item(1).value.size() <= kMaxCredentialLength;
    // One value that is too long refuses the whole set, so the other value must not be taken
    // either.
    EXPECT_EQ(Exchange(MVCP_CMD_SET, list), fits ? 0 : MVCP_ERR_NOT_DONE);
    if (fits) {
      EXPECT_EQ(device_.Running().ppp_username, list.Item(0).value);
      EXPECT_EQ(device_.Running().ppp_password, list.Item(1).value);
    } else {
      EXPECT_EQ(device_.Running(), before);
    }
  }

  void SetChannels() {
    QxMVCPVarList list(catalogue::ChannelList());
    ModemConfig expected = device_.Running();
    bool valid = true;
    for (int n = 1; n <= 8; ++n) {
      const std::uint64_t vpi = Uniform(0, 300);
      const std::uint64_t vci = Uniform(0, 70000);
      const std::uint64_t encapsulation = Uniform(0, 3);
      // A single bad field in any of the eight channels spoils the set, and the modem must then
      // keep all its old channels.
      valid =
          valid && vpi <= kMaxVpi && vci <= kMaxVci && (encapsulation == 1 || encapsulation == 2);
      list.Item(catalogue::ChannelIndex(n, 0)).value = std::to_string(vpi);
      list.Item(catalogue::ChannelIndex(n, 1)).value = std::to_string(vci);
      list.Item(catalogue::ChannelIndex(n, 2)).value = std::to_string(encapsulation);
      expected.channels[static_cast<std::size_t>(n - 1)] =
          AtmChannel{static_cast<std::uint32_t>(vpi), static_cast<std::uint32_t>(vci),
                     static_cast<std::uint8_t>(encapsulation)};
    }
    const ModemConfig before = device_.Running();
    EXPECT_EQ(Exchange(MVCP_CMD_SET, list), valid ? 0 : MVCP_ERR_NOT_DONE);
    EXPECT_EQ(device_.Running(), valid ? expected : before);
  }

  void Action(int value) {
    QxMVCPVarList list(catalogue::ActionList());
    list.Item(0).value = std::to_string(value);
    EXPECT_EQ(Exchange(MVCP_CMD_SET, list), 0);
    if (value == catalogue::kActionStore) {
      // Taken from the running configuration after the exchange; sets made later stay out of it
      // until the next store.
      expected_stored_ = device_.Running();
      ++stores_;
    }
    if (value == catalogue::kActionReboot) {
      EXPECT_TRUE(device_.Silent(now_ms_));
    }
  }

  void Damaged() {
    QxMVCPVarList list(catalogue::ChannelList());
    auto datagram = BuildRequestDatagram(MVCP_CMD_GET, sequence_++, kMac, list, kPassword);
    const std::uint64_t flips = Uniform(1, 4);
    for (std::uint64_t i = 0; i < flips; ++i) {
      datagram[Uniform(0, datagram.size() - 1)] ^= static_cast<std::uint8_t>(Uniform(1, 255));
    }
    // Half of the datagrams are also cut, to anything from empty to their full length.
    if (Uniform(0, 1) == 0) datagram.resize(Uniform(0, datagram.size()));
    const ModemConfig before = device_.Running();
    const auto request = ParseRequest(datagram, kPassword);
    // Damage to the framing or to the MAC ends the case here, as there is no answer from this
    // modem to check.
    if (!request) return;
    if (!Addresses(*request, kMac)) return;
    const auto answer = AnswerRequest(device_, *request, kPassword, now_ms_);
    const auto header = CheckAnswerHeader(answer);
    ASSERT_TRUE(header);
    // The answer echoes the sequence number as received, which may itself be damaged, so it is
    // compared with the parsed request and not with sequence_.
    EXPECT_EQ(header->sequence, request->sequence);
    // Every byte is under the digest: damage that keeps the header
    // readable is refused as a password mismatch and changes nothing.
    EXPECT_EQ(header->status, MVCP_STATUS_PASSWORD);
    EXPECT_EQ(device_.Running(), before);
  }

  std::mt19937_64 random_;
  SimModem device_;
  std::uint64_t now_ms_ = 0;
  std::uint8_t sequence_ = 0;
  int boot_ = 1;
  ModemConfig expected_stored_ = ModemConfig::Factory();
  std::uint64_t last_adsl_rx_ = 0;
  int stores_ = 0;
};

TEST(AgentRandomWalk, InvariantsHoldForEverySeed) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "reproduce with seed=" << seed);
    Walk walk(seed);
    // HasFailure covers the whole test, so a failure also stops the walks of later seeds; the
    // first seed reported is the one to replay.
    for (int step = 0; step < 1500 && !HasFailure(); ++step) walk.Step();
    EXPECT_GT(walk.Boots(), 2);
    EXPECT_GT(walk.Stores(), 10);
  }
}

}  // namespace
}  // namespace qbxsim
