// The simulated modems on a real UDP socket, in-process. Every modem listens
// on a free port of its own, so these tests meet no other test's traffic.
// Runs inside scripts/netns-run (the broadcast test needs its loopback route).

#include "sim/sim_segment.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <set>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "platform/messages.h"
#include "sim/line_file.h"
#include "sim/tests/sim_test_support.h"

namespace qbxsim {
namespace {

using testing_support::Received;
using testing_support::RunUntil;
using testing_support::TestClient;

// Signs every request a test does not give another password. QuietOptions sets no password, so
// this has to be the one a SimSegment expects by default.
const std::string kPassword = "pelto";

// The base every test starts from: port 0 lets the system pick a free port, and connect_ms 0 has
// the line up at the first request. Tests about timing set their own times on top.
SimSegmentOptions QuietOptions() {
  SimSegmentOptions options;
  options.port = 0;
  options.connect_ms = 0;
  options.log = false;
  return options;
}

// One segment and one client socket per test. modem_ is null until Start has run, and Mac,
// Exchange and SendAndSettle all go through it.
class SimSegmentTest : public testing::Test {
 protected:
  // May be called again in the same test: the assignment destroys the segment before it, so the
  // port is a new one and the counters start from zero. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void Start(SimSegmentOptions options) {
    modem_ = std::make_unique<SimSegment>(std::move(options));
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
    ASSERT_NE(modem_->Port(), 0);
  }

  // Takes a device index, which also counts devices of other models. It names the first modem as 0
  // only while other_models is 0; otherwise the index has to come from ModemIndex.
  MacAddress Mac(int device) const { return modem_->Device(device).Identity().mac; }

  // Each call uses up one sequence number, so a test that wants to recognise the answer must read
  // sequence_ before calling this.
  std::vector<std::uint8_t> Request(std::uint8_t command, const QxMVCPVarList& list, MacAddress mac,
                                    const std::string& password = kPassword) {
    return BuildRequestDatagram(command, sequence_++, mac, list, password);
  }

  // One request, its one answer decoded into `list`; the utility's code.
  int Exchange(std::uint8_t command, QxMVCPVarList& list, MacAddress mac,
               const std::string& password = kPassword) {
    // The list serves twice: its values go into the request, and the same list then takes the
    // decoded answer.
    client_.Send(Request(command, list, mac, password), modem_->Port());
    const std::vector<Received> answers = client_.WaitFor(1);
    EXPECT_EQ(answers.size(), 1u);
    // EXPECT does not leave the function, so this return keeps answers[0] from being read when
    // nothing came. The 1 makes a caller that compares with 0 fail as well.
    if (answers.size() != 1) return 1;
    EXPECT_EQ(answers[0].from_port, modem_->Port());
    const auto header = CheckAnswerHeader(answers[0].bytes);
    EXPECT_TRUE(header);
    if (!header) return 1;
    // A broadcast request names no single modem, so there is no address to hold the answer
    // against.
    if (mac != MVCP_BROADCAST_MAC) {
      EXPECT_EQ(header->mac, mac);
    }
    return DecodeAnswer(command, answers[0].bytes, list);
  }

  // Sends and waits until the segment has handled the request; returns the
  // answers that came (none when every device kept silent).
  std::vector<Received> SendAndSettle(const std::vector<std::uint8_t>& datagram) {
    // Read before sending, so that the wait below sees the counter move. It suits only datagrams
    // that are counted as requests: one that is merely ignored leaves the counter alone, and the
    // wait runs into the failsafe.
    const std::uint64_t before = modem_->Stats().requests;
    client_.Send(datagram, modem_->Port());
    EXPECT_TRUE(RunUntil([&] { return modem_->Stats().requests > before; }));
    // The counter may rise before the answer has gone out. One more pass of the event loop lets it
    // leave, so that an empty result means silence and not a drain that came too early.
    QCoreApplication::processEvents();
    return client_.Drain();
  }

  std::unique_ptr<SimSegment> modem_;
  TestClient client_;
  std::uint8_t sequence_ = 0;
};

TEST_F(SimSegmentTest, DiscoveryGetAndSetOverUdp) {
  Start(QuietOptions());
  const int modem = modem_->ModemIndex(0);

  QxMVCPVarList discovery(catalogue::DiscoveryList());
  ASSERT_EQ(Exchange(MVCP_CMD_DISCOVER, discovery, MVCP_BROADCAST_MAC), 0);
  const QxMVCPResponseVarList& found = *discovery.Item(0).response_list;
  EXPECT_EQ(found.Member(0).value, "QBX-460E");
  EXPECT_EQ(found.Member(1).value, modem_->MacText(modem));
  // From here on the address comes from the discovery answer alone, so the gets and sets below
  // also prove that the address found is one the modem listens to.
  const MacAddress mac = MacTextToBytes(found.Member(1).value);

  QxMVCPVarList lights(catalogue::LightList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  EXPECT_EQ(lights.Item(0).value, "Connected");

  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "bob";
  credentials.Item(1).value = "bobs-secret";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, mac), 0);
  EXPECT_EQ(modem_->RunningConfig(modem).ppp_username, "bob");

  // A fresh list, so the values checked below can only have come from the answer.
  QxMVCPVarList read(catalogue::CredentialsList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, read, mac), 0);
  EXPECT_EQ(read.Item(0).value, "bob");
  EXPECT_EQ(read.Item(1).value, "bobs-secret");
}

TEST_F(SimSegmentTest, LimitedBroadcastReachesTheModem) {
  Start(QuietOptions());
  QxMVCPVarList discovery(catalogue::DiscoveryList());
  // Two kinds of broadcast meet here: the IP destination is the limited broadcast address, while
  // the MAC inside the datagram addresses every modem. The other discovery tests send the same MAC
  // to the loopback address.
  client_.Send(Request(MVCP_CMD_DISCOVER, discovery, MVCP_BROADCAST_MAC), modem_->Port(),
               QHostAddress::Broadcast);
  const std::vector<Received> answers = client_.WaitFor(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, answers[0].bytes, discovery), 0);
  EXPECT_EQ(discovery.Item(0).response_list->Member(0).value, "QBX-460E");
}

TEST_F(SimSegmentTest, StatusesOfTheProtocol) {
  Start(QuietOptions());
  const MacAddress mac = Mac(0);
  QxMVCPVarList lights(catalogue::LightList());
  EXPECT_EQ(Exchange(MVCP_CMD_GET, lights, mac, "not-pelto"), MVCP_ERR_PASSWORD);

  // The empty entry ends the descriptor table.
  static const QxMVCPVarDescriptor kUnknown[] = {{250, "Unknown", MVCP_UINT8, readonly}, {}};
  QxMVCPVarList unknown(kUnknown);
  EXPECT_EQ(Exchange(MVCP_CMD_GET, unknown, mac), MVCP_ERR_NOT_DONE);

  // A command the modem does not know: the codec builds none, so patch a
  // get into command 9 and sign it again as the utility would.
  std::vector<std::uint8_t> datagram = Request(MVCP_CMD_GET, lights, mac);
  datagram[MVCP_OFF_COMMAND] = 9;
  // The digest covers the datagram with its digest field set to zero, followed by the password.
  // The old digest therefore has to be cleared before the bytes are copied for hashing.
  std::fill(datagram.begin() + MVCP_OFF_DIGEST,
            datagram.begin() + MVCP_OFF_DIGEST + MVCP_DIGEST_SIZE, 0);
  // The password is appended to a copy, so it enters the hash but never the datagram that is sent.
  std::vector<std::uint8_t> signed_bytes = datagram;
  signed_bytes.insert(signed_bytes.end(), kPassword.begin(), kPassword.end());
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(signed_bytes.data()),
                                              static_cast<qsizetype>(signed_bytes.size())),
                               QCryptographicHash::Md5);
  std::copy(digest.begin(), digest.end(), datagram.begin() + MVCP_OFF_DIGEST);
  // Sent by hand because Exchange would build its own datagram and lose the patched command.
  const std::vector<Received> answers = SendAndSettle(datagram);
  ASSERT_EQ(answers.size(), 1u);
  const auto header = CheckAnswerHeader(answers[0].bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(AnswerStatusCode(header->status), MVCP_ERR_BAD_COMMAND);
}

TEST_F(SimSegmentTest, DatagramsFromTheModemPortAreNeverAnswered) {
  Start(QuietOptions());
  QxMVCPVarList lights(catalogue::LightList());
  const auto request = Request(MVCP_CMD_GET, lights, Mac(0));
  // Another segment's answer looks like a request to this one; answering it
  // could make two simulators talk for ever.
  modem_->HandleDatagram(request, "127.0.0.1", modem_->Port());
  // The segment runs on a port of its own here, so its own port and the standard one are two
  // separate cases, and both must be ignored.
  modem_->HandleDatagram(request, "127.0.0.1", MVCP_PORT);
  EXPECT_EQ(modem_->Stats().ignored, 2u);
  EXPECT_EQ(modem_->Stats().answers, 0u);
  // The same bytes from an ordinary port are answered, which shows that the source port alone
  // decided the two cases before.
  modem_->HandleDatagram(request, "127.0.0.1", 40000);
  EXPECT_EQ(modem_->Stats().answers, 1u);
}

TEST_F(SimSegmentTest, ADatagramLargerThanTheReceiveBufferIsDroppedWhole) {
  // Each datagram claims to be as long as the receive buffer. One that is
  // really a byte longer must not be cut to that length and then pass the
  // length check as a request.
  struct Case {
    std::size_t size;
    bool answered;
  };
  for (const Case& c :
       {Case{MVCP_RECEIVE_BUFFER_SIZE, true}, Case{MVCP_RECEIVE_BUFFER_SIZE + 1, false}}) {
    SCOPED_TRACE(c.size);
    // A new segment for each case, so the counters below start from zero.
    Start(QuietOptions());
    QxMVCPVarList lights(catalogue::LightList());
    std::vector<std::uint8_t> large = Request(MVCP_CMD_GET, lights, Mac(0));
    // Pads the request with zeros to the size under test. The digest still belongs to the short
    // request; that does no harm, as the test counts answers and does not look at their status.
    large.resize(c.size, 0);
    // The length field is written high byte first and claims the buffer size in both cases, so for
    // the longer datagram the claim is one byte short of the truth.
    large[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(MVCP_RECEIVE_BUFFER_SIZE >> 8);
    large[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(MVCP_RECEIVE_BUFFER_SIZE & 0xFF);
    client_.Send(large, modem_->Port());
    // An ordinary request after it: once that is handled, the large one
    // has been read and judged.
    client_.Send(Request(MVCP_CMD_GET, lights, Mac(0)), modem_->Port());
    // Stats().datagrams counts ignored datagrams too, so 2 means that both have been judged,
    // whichever way the large one went.
    ASSERT_TRUE(RunUntil([&] { return modem_->Stats().datagrams == 2u; }));
    // The ordinary request accounts for one request and one answer in either case; the large
    // datagram adds either a second of each or one to ignored.
    EXPECT_EQ(modem_->Stats().requests, c.answered ? 2u : 1u);
    EXPECT_EQ(modem_->Stats().ignored, c.answered ? 0u : 1u);
    EXPECT_EQ(modem_->Stats().answers, c.answered ? 2u : 1u);
  }
}

TEST_F(SimSegmentTest, TwoHundredFiftyFiveModemsAnswerOneDiscovery) {
  SimSegmentOptions options = QuietOptions();
  options.modems = 255;
  Start(options);
  QxMVCPVarList discovery(catalogue::DiscoveryList());
  client_.Send(Request(MVCP_CMD_DISCOVER, discovery, MVCP_BROADCAST_MAC), modem_->Port());
  const std::vector<Received> answers = client_.WaitFor(255);
  ASSERT_EQ(answers.size(), 255u);
  std::set<std::string> macs;
  for (const Received& answer : answers) {
    QxMVCPVarList list(catalogue::DiscoveryList());
    ASSERT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, answer.bytes, list), 0);
    EXPECT_EQ(list.Item(0).response_list->Member(0).value, "QBX-460E");
    macs.insert(list.Item(0).response_list->Member(1).value);
  }
  // The set folds equal addresses together, so 255 entries mean that no two modems share one.
  EXPECT_EQ(macs.size(), 255u);
}

TEST_F(SimSegmentTest, OtherModelsAnswerDiscoveryFirst) {
  SimSegmentOptions options = QuietOptions();
  options.other_models = 2;
  Start(options);
  QxMVCPVarList discovery(catalogue::DiscoveryList());
  client_.Send(Request(MVCP_CMD_DISCOVER, discovery, MVCP_BROADCAST_MAC), modem_->Port());
  // Two devices of another model and the one modem make three answers.
  const std::vector<Received> answers = client_.WaitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  std::vector<std::string> models;
  std::set<std::string> macs;
  for (const Received& answer : answers) {
    QxMVCPVarList list(catalogue::DiscoveryList());
    ASSERT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, answer.bytes, list), 0);
    models.push_back(list.Item(0).response_list->Member(0).value);
    macs.insert(list.Item(0).response_list->Member(1).value);
  }
  // Kept in a vector and not a set because the order of arrival is what is tested: the other
  // models have to come before the modem.
  EXPECT_EQ(models, (std::vector<std::string>{"QBX-450", "QBX-450", "QBX-460E"}));
  EXPECT_EQ(macs.size(), 3u);
}

TEST_F(SimSegmentTest, OnlyTheAddressedModemAnswersAGet) {
  SimSegmentOptions options = QuietOptions();
  options.modems = 3;
  Start(options);
  QxMVCPVarList lights(catalogue::LightList());
  const std::vector<Received> answers = SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(1)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(CheckAnswerHeader(answers[0].bytes)->mac, Mac(1));
  static constexpr MacAddress kNobody = {0x02, 0, 0, 0, 0, 0x77};
  // No device has this address. The request still counts as handled, or SendAndSettle would not
  // return before its failsafe.
  EXPECT_TRUE(SendAndSettle(Request(MVCP_CMD_GET, lights, kNobody)).empty());
}

// A flood of broadcast gets to a segment of 255 modems: answers wait in a
// bounded queue, the oldest broadcast answers give way and are counted, and a
// unicast request sent behind the flood is still answered.
TEST_F(SimSegmentTest, AFloodOfBroadcastsCannotGrowTheAnswerQueueOrStarveAUnicastRequest) {
  SimSegmentOptions options = QuietOptions();
  options.modems = 255;
  Start(options);
  const QxMVCPVarList lights(catalogue::LightList());
  constexpr int kFlood = 100;  // 25,500 answers
  for (int i = 0; i < kFlood; ++i) {
    client_.Send(Request(MVCP_CMD_GET, lights, MVCP_BROADCAST_MAC), modem_->Port());
  }
  // Read before Request moves it on. The flood used numbers 0 to 99, so this is 100.
  const std::uint8_t unicast_sequence = sequence_;
  client_.Send(Request(MVCP_CMD_GET, lights, Mac(0)), modem_->Port());
  bool answered = false;
  EXPECT_TRUE(RunUntil([&] {
    // Draining inside the wait keeps emptying the client's socket while the flood's answers come
    // in.
    for (const Received& answer : client_.Drain()) {
      const auto header = CheckAnswerHeader(answer.bytes);
      // Modem 0 answers the broadcasts as well, so its address alone proves nothing; the sequence
      // number tells the unicast answer from those.
      answered = answered || (header && header->sequence == unicast_sequence &&
                              header->mac == Mac(0) && header->status == MVCP_STATUS_DONE);
    }
    return answered;
  }));
  EXPECT_EQ(modem_->Stats().requests, kFlood + 1u);
  EXPECT_LE(modem_->Stats().most_answers_waiting, SimSegment::kMaxAnswersWaiting);
  // Each of the 25,500 broadcast answers was sent, is still waiting or was dropped. Taking away
  // those sent and the most that can wait leaves the fewest that must have been dropped.
  EXPECT_GE(modem_->Stats().answers_dropped,
            kFlood * 255u - SimSegment::kMaxAnswersWaiting - modem_->Stats().answers);
  EXPECT_EQ(modem_->Stats().unicast_answers_dropped, 0u);
}

TEST_F(SimSegmentTest, StoredConfigurationSurvivesARestart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  SimSegmentOptions options = QuietOptions();
  options.state_file = dir.filePath("modem-state.json").toStdString();
  options.modems = 2;
  Start(options);
  const MacAddress first = Mac(0);
  const MacAddress second = Mac(1);

  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "carol";
  credentials.Item(1).value = "carols-secret";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, first), 0);
  QxMVCPVarList channels(catalogue::ChannelList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, channels, first), 0);
  // The list numbers channels from 1 and the stored configuration from 0, so channel 2 here is
  // channels[1] below. The three fields are set to 1, 32 and VC Mux, the same values the stored
  // channel is compared with.
  channels.Item(catalogue::ChannelIndex(2, 0)).value = "1";
  channels.Item(catalogue::ChannelIndex(2, 1)).value = "32";
  channels.Item(catalogue::ChannelIndex(2, 2)).value = "VC Mux";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, channels, first), 0);
  QxMVCPVarList action(catalogue::ActionList());
  // Action 3 makes the modem store its running configuration; before that the two sets above
  // changed the running one only.
  action.Item(0).value = "3";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, action, first), 0);
  // The second modem is changed but never told to keep it.
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, second), 0);

  // A copy, because the segment it comes from is destroyed below and the next one is compared with
  // it.
  const ModemConfig kept = modem_->Stored(0);
  EXPECT_EQ(kept.ppp_username, "carol");
  // Qt reports the rights of the current user next to those of the owner, and here they are the
  // same user, so both pairs of flags are expected.
  EXPECT_EQ(kept.channels[1], (AtmChannel{1, 32, kEncapsulationVcMux}));
  // The file holds the PPP password, so only its owner may read it.
  EXPECT_EQ(QFile::permissions(QString::fromStdString(options.state_file)),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser);

  // With the first segment gone, the second has nothing but the state file to take its
  // configuration from.
  modem_.reset();
  Start(options);
  EXPECT_EQ(modem_->Stored(0), kept);
  EXPECT_EQ(modem_->RunningConfig(0), kept);
  // Modem 1 ran with carol's name too but was never stored, so it comes back with the factory
  // settings.
  EXPECT_EQ(modem_->Stored(1), ModemConfig::Factory());
  QxMVCPVarList read(catalogue::CredentialsList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, read, first), 0);
  EXPECT_EQ(read.Item(0).value, "carol");
  QxMVCPVarList read_second(catalogue::CredentialsList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, read_second, second), 0);
  EXPECT_EQ(read_second.Item(0).value, "");
}

TEST_F(SimSegmentTest, PowerCycleInPlaceKeepsTheStoredConfigurationWithoutAFile) {
  Start(QuietOptions());
  const MacAddress mac = Mac(0);
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "frank";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, mac), 0);
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "3";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, action, mac), 0);
  // Changes the running configuration after the store, so the two differ when the power goes and
  // the check below can tell which one came back.
  credentials.Item(0).value = "not-kept";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, mac), 0);

  // The same object is stopped and started, and with no state file the stored configuration can
  // only live in that object.
  modem_->Stop();
  std::string error;
  ASSERT_TRUE(modem_->Start(&error)) << error;
  EXPECT_EQ(modem_->RunningConfig(0).ppp_username, "frank");
  EXPECT_EQ(modem_->Device(0).BootCount(), 1);  // a fresh boot, counters from zero
}

TEST_F(SimSegmentTest, AMalformedStateFileIsReportedNotLoaded) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("broken.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // This is well-formed JSON, so it is the contents of the channel list that have to be refused,
  // and the error must name the modem they stand under.
  file.write("{\"modems\": {\"025142460001\": {\"channels\": [1, 2]}}}");
  file.close();
  SimSegmentOptions options = QuietOptions();
  options.state_file = path.toStdString();
  // A segment of its own, since the fixture's Start asserts success.
  SimSegment modem(options);
  std::string error;
  EXPECT_FALSE(modem.Start(&error));
  EXPECT_NE(error.find("025142460001"), std::string::npos) << error;
}

// The client must not be told the configuration is kept when the state file
// could not be written: it would be lost at the next restart.
TEST_F(SimSegmentTest, AStoreThatCannotBeWrittenIsAnsweredWithAnErrorAndKeepsNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  SimSegmentOptions options = QuietOptions();
  // The folder does not exist, so every write fails. Starting still works, as a state file that is
  // not there yet is no error.
  options.state_file = dir.filePath("missing-folder/modem-state.json").toStdString();
  Start(options);
  const MacAddress mac = Mac(0);
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "erin";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, mac), 0);
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "3";
  EXPECT_EQ(Exchange(MVCP_CMD_SET, action, mac), MVCP_ERR_NOT_DONE);
  EXPECT_EQ(modem_->Stored(0), ModemConfig::Factory());
  // A failed store leaves the running configuration as it was; only the stored copy stays at the
  // factory settings.
  EXPECT_EQ(modem_->RunningConfig(0).ppp_username, "erin");
}

TEST_F(SimSegmentTest, RebootIsSilentThenBackWithTheStoredConfiguration) {
  std::uint64_t now_ms = 0;
  SimSegmentOptions options = QuietOptions();
  options.connect_ms = 2000;
  options.reboot_ms = 10000;
  // Time stands still unless the test moves now_ms, so the limits below can be checked to the
  // millisecond.
  options.clock_ms = [&now_ms] { return now_ms; };
  Start(options);
  const MacAddress mac = Mac(0);

  now_ms = 60000;
  QxMVCPVarList lights(catalogue::LightList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  ASSERT_EQ(lights.Item(0).value, "Connected");
  ASSERT_NE(lights.Item(1).value, "0");

  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "never-stored";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, credentials, mac), 0);
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "1";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, action, mac), 0);  // answered before it goes quiet

  // The reboot began at 60000 and lasts 10000 ms, so at 69999 the modem must still be silent.
  now_ms += 9999;
  EXPECT_TRUE(SendAndSettle(Request(MVCP_CMD_GET, lights, mac)).empty());
  EXPECT_EQ(modem_->Stats().silent, 1u);

  // At 70000 it answers again, but training takes another 2000 ms, so the line is up only at
  // 72000.
  now_ms += 1;
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  EXPECT_EQ(lights.Item(0).value, "Idle");  // training again
  EXPECT_EQ(lights.Item(1).value, "0");     // counters start over
  QxMVCPVarList read(catalogue::CredentialsList());
  ASSERT_EQ(Exchange(MVCP_CMD_GET, read, mac), 0);
  EXPECT_EQ(read.Item(0).value, "");  // the unstored change is gone
  EXPECT_EQ(modem_->Device(0).BootCount(), 2);

  now_ms += 2000;
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  EXPECT_EQ(lights.Item(0).value, "Connected");
}

// The line file as the lab reads it, against what MVCP says at the same time.
TEST_F(SimSegmentTest, LineFileFollowsTrainingDropsAndReboots) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("line").toStdString();
  std::uint64_t now_ms = 0;
  SimSegmentOptions options = QuietOptions();
  options.modems = 2;
  options.other_models = 1;  // modem 1 is not device 0
  options.connect_ms = 2000;
  options.reboot_ms = 3000;
  options.line_file = path;
  options.clock_ms = [&now_ms] { return now_ms; };
  Start(options);
  const MacAddress mac = Mac(modem_->ModemIndex(0));
  ASSERT_EQ(MacBytesToText(mac), "025142460001");

  const auto file = [&] {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  };
  // The file follows the clock on a tick of the event loop, so this waits for the state instead of
  // reading once. The state it returns is the last one read, or an empty one if the file never
  // parsed.
  const auto file_says = [&](bool up) {
    std::optional<LineFileState> state;
    const bool seen = RunUntil([&] {
      state = ParseLineFileText(file());
      return state && state->up == up;
    });
    EXPECT_TRUE(seen) << "line file: " << file();
    return state.value_or(LineFileState{});
  };
  QxMVCPVarList adsl(catalogue::AdslList());
  QxMVCPVarList lights(catalogue::LightList());

  LineFileState state = file_says(false);  // written by Start, before any tick
  EXPECT_EQ(state, (LineFileState{false, 0, 0, mac}));

  now_ms = 2000;
  state = file_says(true);
  ASSERT_EQ(Exchange(MVCP_CMD_GET, adsl, mac), 0);
  // The file gives bits per second and MVCP thousands of them, so 8000000 in the file would read
  // 8000 here.
  EXPECT_EQ(std::to_string(state.down_bps / 1000), adsl.Item(3).value);  // Downstream
  EXPECT_EQ(std::to_string(state.up_bps / 1000), adsl.Item(2).value);    // Upstream
  EXPECT_GT(state.up_bps, 0u);
  EXPECT_EQ(state.mac, mac);

  // A drop shows at once, without waiting for a tick; the modem still answers.
  now_ms = 5000;
  // The drop runs from 5000 to 6500.
  modem_->DropLine(modem_->ModemIndex(0), 1500);
  EXPECT_EQ(ParseLineFileText(file()), (LineFileState{false, 0, 0, mac}));
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  EXPECT_EQ(lights.Item(0).value, "Idle");
  ASSERT_EQ(Exchange(MVCP_CMD_GET, adsl, mac), 0);
  EXPECT_EQ(adsl.Item(3).value, "0");
  now_ms = 6499;
  // Lets pending ticks run, so that a line brought back too early would show in the file.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_FALSE(ParseLineFileText(file())->up);
  now_ms = 6500;
  // After a drop the line returns at once at 6500, without the 2000 ms of training that follow a
  // boot.
  EXPECT_EQ(file_says(true), state);  // back at the same rates
  ASSERT_EQ(Exchange(MVCP_CMD_GET, lights, mac), 0);
  EXPECT_EQ(lights.Item(0).value, "Connected");

  // A reboot: down while silent and while training, then up again.
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "1";
  ASSERT_EQ(Exchange(MVCP_CMD_SET, action, mac), 0);
  file_says(false);
  // Rebooted at 6500, silent until 9500 and training until 11500; this is 11499, the last
  // millisecond with the line down.
  now_ms = 6500 + 3000 + 1999;
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_FALSE(ParseLineFileText(file())->up);
  now_ms += 1;
  EXPECT_EQ(file_says(true), state);

  // A drop that a reboot cuts short trains like any boot.
  modem_->DropLine(modem_->ModemIndex(0), 60000);
  ASSERT_EQ(Exchange(MVCP_CMD_SET, action, mac), 0);
  now_ms += 3000 + 2000;
  EXPECT_EQ(file_says(true), state);
}

TEST_F(SimSegmentTest, ALineFileThatCannotBeWrittenStopsTheStart) {
  SimSegmentOptions options = QuietOptions();
  options.line_file = "/nonexistent-folder/line";
  // A separate segment, because the fixture's Start would fail the test on the error expected
  // here.
  SimSegment segment(options);
  std::string error;
  EXPECT_FALSE(segment.Start(&error));
  EXPECT_NE(error.find("/nonexistent-folder/line"), std::string::npos) << error;
  EXPECT_FALSE(segment.Running());
}

TEST_F(SimSegmentTest, AnswerFaults) {
  QxMVCPVarList lights(catalogue::LightList());
  {
    SimSegmentOptions options = QuietOptions();
    options.drop = 1.0;
    Start(options);
    // The request is handled and counted even though its answer is dropped, which is what lets
    // SendAndSettle return.
    EXPECT_TRUE(SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(0))).empty());
    EXPECT_EQ(modem_->Stats().dropped, 1u);
  }
  {
    SimSegmentOptions options = QuietOptions();
    options.status = 7;
    Start(options);
    QxMVCPVarList credentials(catalogue::CredentialsList());
    credentials.Item(0).value = "x";
    const std::vector<Received> answers = SendAndSettle(Request(MVCP_CMD_SET, credentials, Mac(0)));
    ASSERT_EQ(answers.size(), 1u);
    // The forced status 7 reaches the client as the unknown error.
    EXPECT_EQ(DecodeAnswer(MVCP_CMD_SET, answers[0].bytes, credentials), MVCP_ERR_UNKNOWN);
    EXPECT_EQ(modem_->RunningConfig(0).ppp_username, "");  // nothing was done
  }
  {
    SimSegmentOptions options = QuietOptions();
    options.reply_mac_mismatch = true;
    Start(options);
    const std::vector<Received> answers = SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(0)));
    ASSERT_EQ(answers.size(), 1u);
    const auto header = CheckAnswerHeader(answers[0].bytes);
    ASSERT_TRUE(header);
    EXPECT_NE(header->mac, Mac(0));
  }
  {
    SimSegmentOptions options = QuietOptions();
    options.truncate = true;
    Start(options);
    const std::vector<Received> answers = SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(0)));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(CheckAnswerHeader(answers[0].bytes));  // the header still holds
    // The header passes its check, so the failure comes from decoding the shortened body.
    EXPECT_LT(DecodeAnswer(MVCP_CMD_GET, answers[0].bytes, lights), 0);
  }
}

TEST_F(SimSegmentTest, DelayedAnswersLeaveAfterTheRequestWasHandled) {
  SimSegmentOptions options = QuietOptions();
  options.delay_ms = 1500;
  Start(options);
  QxMVCPVarList lights(catalogue::LightList());
  // Handled at once, but nothing on the wire yet.
  EXPECT_TRUE(SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(0))).empty());
  const std::vector<Received> answers = client_.WaitFor(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, answers[0].bytes, lights), 0);
}

TEST_F(SimSegmentTest, DroppedRequestsFollowTheSeed) {
  QxMVCPVarList lights(catalogue::LightList());
  // Starts a new segment for each run, so the draws begin again from the seed. The sequence
  // numbers run on between runs, so equal patterns also show that they play no part.
  const auto pattern = [&](std::uint64_t seed) {
    SimSegmentOptions options = QuietOptions();
    options.drop = 0.5;
    options.seed = seed;
    Start(options);
    std::string answered;
    for (int i = 0; i < 40; ++i) {
      // Each request is settled before the next is sent, so every mark belongs to its own request.
      answered += SendAndSettle(Request(MVCP_CMD_GET, lights, Mac(0))).empty() ? '.' : 'A';
    }
    return answered;
  };
  const std::string first = pattern(42);
  EXPECT_EQ(pattern(42), first);
  // Both marks must occur, or two runs that answered everything or nothing would also count as
  // equal.
  EXPECT_NE(first.find('A'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_NE(pattern(43), first);
}

}  // namespace
}  // namespace qbxsim
