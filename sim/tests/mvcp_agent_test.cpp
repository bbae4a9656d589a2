// The modem's answers, byte for byte, without sockets: requests are built by
// the utility's own codec, answers read back by it.

#include "sim/mvcp_agent.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "platform/messages.h"
#include "sim/sim_modem.h"

namespace qbxsim {
namespace {

using catalogue::ChannelIndex;

constexpr MacAddress kModemMac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x01};
constexpr MacAddress kOtherMac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x02};
const std::string kPassword = "pelto";

// Each test gets its own modem, started at time 0 with factory settings, and time is just the
// number the test passes in. Exchange carries raw datagrams; RoundTrip puts the codec on both
// sides of it. Tests that need malformed bytes or the AnswerOutcome therefore call Exchange
// themselves.
class Agent : public testing::Test {
 protected:
  Agent() : device_(TestSetup(), ModemConfig::Factory(), 0) {}

  static DeviceSetup TestSetup() {
    DeviceSetup setup;
    setup.identity.mac = kModemMac;
    setup.identity.ip = {10, 0, 0, 138};
    setup.identity.netmask = {255, 255, 0, 0};
    setup.timing = LineTiming::ForConnect(1000);
    setup.reboot_ms = 10000;
    return setup;
  }

  // Sends a datagram to the device at `now_ms`: nothing when the header
  // makes the modem ignore it.
  std::optional<std::vector<std::uint8_t>> Exchange(const std::vector<std::uint8_t>& datagram,
                                                    std::uint64_t now_ms = 0,
                                                    AnswerOutcome* outcome = nullptr) {
    // This is the device's password, whatever the request was signed with. RoundTrip's password
    // argument reaches the request's signature alone, which is how a test plays a client with the
    // wrong one.
    const std::optional<ParsedRequest> request = ParseRequest(datagram, kPassword);
    if (!request) return std::nullopt;
    // The device has to catch up with now_ms first, so that a reboot that is due has ended before
    // the request is answered.
    device_.Advance(now_ms);
    EXPECT_FALSE(device_.Silent(now_ms));
    return AnswerRequest(device_, *request, kPassword, now_ms, outcome);
  }

  // Request, answer, and the answer decoded into `list` by the codec;
  // returns the code the utility would report.
  int RoundTrip(std::uint8_t command, QxMVCPVarList& list, std::uint64_t now_ms = 0,
                const std::string& password = kPassword, MacAddress mac = kModemMac) {
    const auto datagram = BuildRequestDatagram(command, sequence_, mac, list, password);
    const auto answer = Exchange(datagram, now_ms);
    EXPECT_TRUE(answer.has_value());
    // gtest's ASSERT macros need a function that returns void. Returning 1 instead makes a caller
    // that expects 0 fail as well.
    if (!answer) return 1;
    const auto header = CheckAnswerHeader(*answer);
    EXPECT_TRUE(header.has_value());
    if (!header) return 1;
    EXPECT_EQ(header->sequence, sequence_);
    EXPECT_EQ(header->mac, kModemMac);
    EXPECT_EQ((*answer)[MVCP_OFF_COMMAND], command);
    // A new number for each request lets the check above catch an answer that does not echo it;
    // after 255 the byte wraps to 0.
    ++sequence_;
    return DecodeAnswer(command, *answer, list);
  }

  SimModem device_;
  std::uint8_t sequence_ = 0;
};

// A request with any command byte, signed the way the utility signs.
std::vector<std::uint8_t> HandBuilt(std::uint8_t command, const std::vector<std::uint8_t>& section,
                                    const std::string& password) {
  // Byte 5 is the sequence number, 0x2A, which the answer must echo. Bytes 6 and 7 are filled in
  // once the size is known, and the digest field stays zero until the hash is done.
  std::vector<std::uint8_t> d = {0x09, 0x2B, 0x13, 0x38, command, 0x2A, 0, 0, 0, 0, 0x10, 0x00};
  d.resize(MVCP_OFF_MAC, 0);
  d.insert(d.end(), kModemMac.begin(), kModemMac.end());
  d.push_back(1);
  d.push_back(0);
  d.insert(d.end(), section.begin(), section.end());
  // The length covers the whole datagram, high byte first: 300 bytes would give 1 and 44. It has
  // to be set before hashing, because the digest covers it too.
  d[6] = static_cast<std::uint8_t>(d.size() >> 8);
  d[7] = static_cast<std::uint8_t>(d.size());
  QCryptographicHash md5(QCryptographicHash::Md5);
  md5.addData(
      QByteArrayView(reinterpret_cast<const char*>(d.data()), static_cast<qsizetype>(d.size())));
  md5.addData(QByteArrayView(password.data(), static_cast<qsizetype>(password.size())));
  const QByteArray digest = md5.result();
  std::copy(digest.begin(), digest.end(), d.begin() + MVCP_OFF_DIGEST);
  return d;
}

TEST_F(Agent, DiscoveryAnswersModuleNameMacIpAndNetmask) {
  QxMVCPVarList list(catalogue::DiscoveryList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_DISCOVER, list, 0, kPassword, MVCP_BROADCAST_MAC), 0);
  // Discovery leaves its values in the response list of item 0, in this order, rather than in
  // items of their own.
  const QxMVCPResponseVarList& members = *list.Item(0).response_list;
  EXPECT_EQ(members.Member(0).value, "QBX-460E");
  EXPECT_EQ(members.Member(1).value, "025142460001");
  EXPECT_EQ(members.Member(2).value, "10.0.0.138");
  EXPECT_EQ(members.Member(3).value, "255.255.0.0");
}

TEST_F(Agent, AnswerIsSignedWithTheDevicePassword) {
  QxMVCPVarList list(catalogue::LightList());
  const auto answer = Exchange(BuildRequestDatagram(MVCP_CMD_GET, 9, kModemMac, list, kPassword));
  ASSERT_TRUE(answer);
  // The digest is taken over an answer whose digest field holds zeros, so the field is cleared in
  // a copy before the hash is repeated.
  std::vector<std::uint8_t> zeroed = *answer;
  std::fill(zeroed.begin() + MVCP_OFF_DIGEST, zeroed.begin() + MVCP_OFF_DIGEST + MVCP_DIGEST_SIZE,
            0);
  QCryptographicHash md5(QCryptographicHash::Md5);
  md5.addData(QByteArrayView(reinterpret_cast<const char*>(zeroed.data()),
                             static_cast<qsizetype>(zeroed.size())));
  md5.addData(QByteArrayView(kPassword.data(), static_cast<qsizetype>(kPassword.size())));
  const QByteArray digest = md5.result();
  const std::vector<std::uint8_t> expected(digest.begin(), digest.end());
  const std::vector<std::uint8_t> carried(answer->begin() + MVCP_OFF_DIGEST,
                                          answer->begin() + MVCP_OFF_DIGEST + MVCP_DIGEST_SIZE);
  EXPECT_EQ(carried, expected);
}

TEST_F(Agent, LightListReadsThroughTheOptionLists) {
  QxMVCPVarList lights(catalogue::LightList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, lights, 0), 0);
  EXPECT_EQ(lights.Item(0).value, "Idle");
  EXPECT_EQ(lights.Item(1).value, "0");
  EXPECT_EQ(lights.Item(3).value, "Connected");  // Ethernet
  EXPECT_EQ(lights.Item(6).value, "Idle");       // USB: no host

  // The line connects at 1000 ms: 500 falls in the connecting stretch and 60000 is well past it.
  // The list is reused, so each decode must overwrite the values of the one before.
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, lights, 500), 0);
  EXPECT_EQ(lights.Item(0).value, "Connecting");

  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, lights, 60000), 0);
  EXPECT_EQ(lights.Item(0).value, "Connected");
  EXPECT_NE(lights.Item(1).value, "0");
  EXPECT_NE(lights.Item(2).value, "0");
}

TEST_F(Agent, EveryCatalogueListCanBeRead) {
  for (const auto& named : catalogue::AllVariableLists()) {
    SCOPED_TRACE(named.name);
    QxMVCPVarList list(named.table);
    if (list.ValueCount() == 0) continue;  // the write-only action list
    // Discovery has its own command and goes to the broadcast address; the other lists are plain
    // gets to this modem. At 60000 ms the line is up, so the figures read are those of a connected
    // line.
    const std::uint8_t command =
        named.table == catalogue::DiscoveryList() ? MVCP_CMD_DISCOVER : MVCP_CMD_GET;
    EXPECT_EQ(RoundTrip(command, list, 60000, kPassword,
                        command == MVCP_CMD_DISCOVER ? MVCP_BROADCAST_MAC : kModemMac),
              0);
  }
  QxMVCPVarList adsl(catalogue::AdslList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, adsl, 60000), 0);
  EXPECT_NE(adsl.Item(0).value, "Link-Down");
  EXPECT_TRUE(adsl.Item(1).value == "Fast" || adsl.Item(1).value == "Interleave")
      << adsl.Item(1).value;
}

TEST_F(Agent, ChannelsStartWithTheFactoryChannelAndSetsReadBack) {
  QxMVCPVarList channels(catalogue::ChannelList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, channels), 0);
  // ChannelIndex takes the channel, counted from 1, and the field: 0 for VPI, 1 for VCI, 2 for
  // encapsulation. Channel 1 starts as 0/35 with LLC, while an unset channel such as 2 reads as
  // 0/0.
  EXPECT_EQ(channels.Item(ChannelIndex(1, 0)).value, "0");
  EXPECT_EQ(channels.Item(ChannelIndex(1, 1)).value, "35");
  EXPECT_EQ(channels.Item(ChannelIndex(1, 2)).value, "LLC");
  EXPECT_EQ(channels.Item(ChannelIndex(2, 0)).value, "0");
  EXPECT_EQ(channels.Item(ChannelIndex(2, 1)).value, "0");

  channels.Item(ChannelIndex(5, 0)).value = "8";
  channels.Item(ChannelIndex(5, 1)).value = "81";
  channels.Item(ChannelIndex(5, 2)).value = "VC Mux";
  ASSERT_EQ(RoundTrip(MVCP_CMD_SET, channels), 0);
  // The list counts channels from 1 and the array from 0, so channel 5 is element 4. The text "VC
  // Mux" has become its numeric code on the way.
  EXPECT_EQ(device_.Running().channels[4], (AtmChannel{8, 81, kEncapsulationVcMux}));

  QxMVCPVarList again(catalogue::ChannelList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, again), 0);
  EXPECT_EQ(again.Item(ChannelIndex(5, 0)).value, "8");
  EXPECT_EQ(again.Item(ChannelIndex(5, 1)).value, "81");
  EXPECT_EQ(again.Item(ChannelIndex(5, 2)).value, "VC Mux");
}

TEST_F(Agent, CredentialsReadBackAsWritten) {
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "alice@isp";
  // The escape ends before the second s, which is no hex digit, so this is the single byte E9. A
  // conversion to UTF-8 on the way would make two bytes of it and fail the comparison below.
  credentials.Item(1).value = "s\xE9same";  // Latin-1
  ASSERT_EQ(RoundTrip(MVCP_CMD_SET, credentials), 0);
  QxMVCPVarList read(catalogue::CredentialsList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, read), 0);
  EXPECT_EQ(read.Item(0).value, "alice@isp");
  EXPECT_EQ(read.Item(1).value, "s\xE9same");
}

TEST_F(Agent, ARefusedSetChangesNothing) {
  const ModemConfig before = device_.Running();
  struct Case {
    const char* what;
    int index;
    const char* value;
  };
  const Case cases[] = {
      {"VPI above 255", ChannelIndex(2, 0), "256"},
      {"VCI above 65535", ChannelIndex(2, 1), "65536"},
      {"encapsulation code 3", ChannelIndex(2, 2), "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QxMVCPVarList channels(catalogue::ChannelList());
    // A set sends the whole list, so the list is filled from the device first and differs from it
    // in the two edits alone.
    ASSERT_EQ(RoundTrip(MVCP_CMD_GET, channels), 0);
    channels.Item(ChannelIndex(1, 1)).value = "99";  // valid, ahead of the bad one
    channels.Item(c.index).value = c.value;
    EXPECT_EQ(RoundTrip(MVCP_CMD_SET, channels), MVCP_ERR_NOT_DONE);
    // Channel 1's VCI must still be 35. A set that wrote values as it went along would have left
    // 99 there before it met the bad one.
    EXPECT_EQ(device_.Running(), before);
  }
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = std::string(kMaxCredentialLength + 1, 'u');
  EXPECT_EQ(RoundTrip(MVCP_CMD_SET, credentials), MVCP_ERR_NOT_DONE);
  EXPECT_EQ(device_.Running(), before);
}

TEST_F(Agent, RefusingChannelSetsLeavesCredentialsAndActionWorking) {
  DeviceSetup setup = TestSetup();
  setup.refuse_channel_sets = true;
  device_ = SimModem(setup, ModemConfig::Factory(), 0);
  const ModemConfig before = device_.Running();
  QxMVCPVarList channels(catalogue::ChannelList());
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, channels), 0);
  channels.Item(ChannelIndex(3, 0)).value = "8";
  channels.Item(ChannelIndex(3, 1)).value = "48";
  EXPECT_EQ(RoundTrip(MVCP_CMD_SET, channels), MVCP_ERR_NOT_DONE);
  EXPECT_EQ(device_.Running(), before);

  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "alice";
  credentials.Item(1).value = "secret";
  EXPECT_EQ(RoundTrip(MVCP_CMD_SET, credentials), 0);
  QxMVCPVarList action(catalogue::ActionList());
  // Action 3 stores the running settings. It works although the channels were refused, and what it
  // stores is the new account with the old channels.
  action.Item(0).value = "3";
  EXPECT_EQ(RoundTrip(MVCP_CMD_SET, action), 0);
  EXPECT_EQ(device_.Stored().ppp_username, "alice");
  EXPECT_EQ(device_.Stored().channels, before.channels);
}

TEST_F(Agent, StatusesForPasswordUnknownIdsAndCommands) {
  QxMVCPVarList lights(catalogue::LightList());
  EXPECT_EQ(RoundTrip(MVCP_CMD_GET, lights, 0, "wrong"), MVCP_ERR_PASSWORD);
  // An empty password counts as a wrong one, not as a request to skip the check.
  EXPECT_EQ(RoundTrip(MVCP_CMD_GET, lights, 0, ""), MVCP_ERR_PASSWORD);
  QxMVCPVarList discovery(catalogue::DiscoveryList());
  EXPECT_EQ(RoundTrip(MVCP_CMD_DISCOVER, discovery, 0, "wrong", MVCP_BROADCAST_MAC),
            MVCP_ERR_PASSWORD);

  struct Case {
    const char* what;
    std::uint8_t command;
    std::vector<std::uint8_t> section;
    std::uint8_t status;
  };
  // An element is an id byte, a two-byte length that includes these three bytes, and the value:
  // {13, 0, 7, 0, 0, 0, 1} is id 13 with the value 1 in four bytes. So {17, 0, 9} promises six
  // value bytes that do not follow, and {17, 0, 1} is shorter than its own head. The known id
  // ahead of an unknown one shows that a get is refused as a whole, not answered in part.
  const Case cases[] = {
      {"get of an unknown id", MVCP_CMD_GET, {200, 0, 3}, MVCP_STATUS_NOT_DONE},
      {"get of a known then an unknown id",
       MVCP_CMD_GET,
       {17, 0, 3, 6, 0, 3},
       MVCP_STATUS_NOT_DONE},
      {"get of the write-only Action", MVCP_CMD_GET, {5, 0, 3}, MVCP_STATUS_NOT_DONE},
      {"set of an unknown id", MVCP_CMD_SET, {200, 0, 4, 1}, MVCP_STATUS_NOT_DONE},
      {"set of a read-only counter", MVCP_CMD_SET, {13, 0, 7, 0, 0, 0, 1}, MVCP_STATUS_NOT_DONE},
      {"set of a uint8 with two bytes", MVCP_CMD_SET, {5, 0, 5, 0, 3}, MVCP_STATUS_NOT_DONE},
      {"set of an Action value the modem has no use for",
       MVCP_CMD_SET,
       {5, 0, 4, 2},
       MVCP_STATUS_NOT_DONE},
      {"element running past the end", MVCP_CMD_GET, {17, 0, 9}, MVCP_STATUS_NOT_DONE},
      {"element shorter than its head", MVCP_CMD_GET, {17, 0, 1}, MVCP_STATUS_NOT_DONE},
      {"command 7", 7, {}, MVCP_STATUS_BAD_COMMAND},
      {"command 0", 0, {17, 0, 3}, MVCP_STATUS_BAD_COMMAND},
      {"command 2", 2, {}, MVCP_STATUS_BAD_COMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerOutcome outcome;
    const auto answer = Exchange(HandBuilt(c.command, c.section, kPassword), 0, &outcome);
    ASSERT_TRUE(answer);
    EXPECT_EQ(outcome.status, c.status);
    const auto header = CheckAnswerHeader(*answer);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->status, c.status);
    EXPECT_EQ(header->sequence, 0x2A);
    EXPECT_EQ(answer->size(), MVCP_HEADER_SIZE);  // a status carries no section
  }
  // The refused sets in the table must not have left a trace.
  EXPECT_EQ(device_.Running(), ModemConfig::Factory());
}

TEST_F(Agent, DatagramsThatAreNotRequestsAreIgnored) {
  QxMVCPVarList lights(catalogue::LightList());
  const auto good = BuildRequestDatagram(MVCP_CMD_GET, 1, kModemMac, lights, kPassword);
  ASSERT_TRUE(ParseRequest(good, kPassword));
  // Each shorter prefix is tried, from no bytes at all to one byte missing. Together with the
  // extra byte further down this shows that the size received must be exactly the right one.
  for (std::size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> prefix(good.begin(),
                                           good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(ParseRequest(prefix, kPassword));
  }
  auto bad_magic = good;
  bad_magic[2] ^= 1;
  EXPECT_FALSE(ParseRequest(bad_magic, kPassword));
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ParseRequest(longer, kPassword));
}

TEST_F(Agent, OnlyTheAddressedModemOrABroadcastIsMeant) {
  QxMVCPVarList lights(catalogue::LightList());
  // Parsing does not judge the address: the request for the other modem parses too, and Addresses
  // decides afterwards whether it is meant.
  const auto mine =
      ParseRequest(BuildRequestDatagram(MVCP_CMD_GET, 1, kModemMac, lights, kPassword), kPassword);
  const auto other =
      ParseRequest(BuildRequestDatagram(MVCP_CMD_GET, 1, kOtherMac, lights, kPassword), kPassword);
  const auto all = ParseRequest(
      BuildRequestDatagram(MVCP_CMD_GET, 1, MVCP_BROADCAST_MAC, lights, kPassword), kPassword);
  ASSERT_TRUE(mine && other && all);
  EXPECT_TRUE(Addresses(*mine, kModemMac));
  EXPECT_FALSE(Addresses(*other, kModemMac));
  EXPECT_TRUE(Addresses(*all, kModemMac));
}

// The device keeps three sets of settings: Running takes an accepted set at once, Stored takes a
// copy of Running on Action 3, and Active holds what came into force at boot. The test follows one
// account through all three.
TEST_F(Agent, StoreKeepsTheRunningSettingsAndRebootBringsThemBack) {
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "kept";
  credentials.Item(1).value = "kept-password";
  ASSERT_EQ(RoundTrip(MVCP_CMD_SET, credentials, 100), 0);
  EXPECT_EQ(device_.Stored(), ModemConfig::Factory());  // not kept yet

  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "3";
  AnswerOutcome outcome;
  ASSERT_TRUE(
      Exchange(BuildRequestDatagram(MVCP_CMD_SET, 2, kModemMac, action, kPassword), 200, &outcome));
  EXPECT_TRUE(outcome.stored);
  EXPECT_EQ(device_.Stored().ppp_username, "kept");
  // Stored settings take effect at the next boot only.
  EXPECT_EQ(device_.Active().ppp_username, "");

  // A change after the store, then a reboot: the change is lost.
  credentials.Item(0).value = "not kept";
  ASSERT_EQ(RoundTrip(MVCP_CMD_SET, credentials, 300), 0);
  action.Item(0).value = "1";
  ASSERT_TRUE(Exchange(BuildRequestDatagram(MVCP_CMD_SET, 3, kModemMac, action, kPassword), 60000,
                       &outcome));
  EXPECT_TRUE(outcome.rebooting);
  EXPECT_TRUE(device_.Silent(60000));
  // The reboot starts at 60000 and lasts reboot_ms, 10000, so 69999 is the last silent
  // millisecond. The boot count still says 1, because the new boot comes at the end of the
  // silence.
  EXPECT_TRUE(device_.Silent(60000 + 9999));
  EXPECT_EQ(device_.BootCount(), 1);

  device_.Advance(70000);
  EXPECT_FALSE(device_.Silent(70000));
  EXPECT_EQ(device_.BootCount(), 2);
  EXPECT_EQ(device_.Running().ppp_username, "kept");
  EXPECT_EQ(device_.Active().ppp_username, "kept");

  // Counters start again from zero and the line trains again.
  QxMVCPVarList lights(catalogue::LightList());
  // Line time counts from the boot. 70000 ms after the first boot the line would be connected; 0
  // ms after the second it is idle.
  ASSERT_EQ(RoundTrip(MVCP_CMD_GET, lights, 70000), 0);
  EXPECT_EQ(lights.Item(0).value, "Idle");
  EXPECT_EQ(lights.Item(1).value, "0");
}

}  // namespace
}  // namespace qbxsim
