// The client against a raw modem on UDP port 64512 in the private network
// namespace: sending, matching answers, dropping what must be dropped,
// expiry, destruction and the guarantees around completions.
#include <QUdpSocket>

#include <memory>
#include <string>
#include <vector>

#include "mvcp/tests/net_fixture.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

using namespace qbx_net_test;

// Fixture that gives each test its own client driven by a hand-moved clock. Requests go out over
// real sockets and RunUntil waits for their effects, while time-outs come from clock jumps, so a
// test that expects MVCP_ERR_TIMEOUT need not sit out the time-out. A fresh client numbers its
// requests from 0 and has dropped nothing, and several tests compare against exactly those values.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ResetMessageTables();
    client_ = std::make_unique<QxMVCPClient>(nullptr, Options());
  }

  // Goes through Destroy so that a request left unanswered does not hold up the teardown. Tests
  // that have already reset client_ arrive here with a null pointer, and resetting that does
  // nothing.
  void TearDown() override { Destroy(client_); }

  // The handle from AsClock is what ties the client to clock_: a jump made by a test moves the
  // deadlines the client compares against.
  QxMVCPClient::Options Options() const {
    QxMVCPClient::Options options;
    options.clock = clock_.AsClock();
    return options;
  }

  // Destroys a client without sitting out its 6 s wait for records a test
  // left pending: the clock jumps as soon as the wait starts.
  void Destroy(std::unique_ptr<QxMVCPClient>& client) {
    // Copies of a ManualClock share one time, so jumping the copy moves the client's clock as
    // well. The lambda holds its own copy and therefore does not depend on the fixture when it
    // runs.
    ManualClock clock = clock_;
    // Must be queued before reset(), which blocks inside the destructor until the wait is over.
    // The timer fires in the event loop of that wait and puts the clock at least 1000 ms beyond
    // the limit.
    QTimer::singleShot(0, [clock]() mutable { clock.Jump(QxMVCPClient::kDestroyWaitMs + 1000); });
    client.reset();
  }

  // Returns the sequence number given to the request. The time-out counts in units of 10 ms, so
  // the default of 100 means 1000 ms and a later clock_.Jump(1001) is just enough to expire it.
  int SendGet(const QxMVCPVarList& list, QxMVCPCompletion completion,
              const std::string& mac = kModemMacText, int timeout_10ms = 100) {
    return client_->SendRequest(mac, "pelto", list, MVCP_CMD_GET, std::move(completion),
                                timeout_10ms);
  }

  // Lets every request of the client time out, one per tick.
  void ExpireAll() {
    // The jump is far longer than the time-outs used here. One jump makes all the requests
    // overdue, but they end on separate ticks, hence the wait for the count to reach 0. A failed
    // ASSERT leaves only this helper, not the calling test.
    clock_.Jump(100000);
    ASSERT_TRUE(RunUntil([&] { return client_->PendingCount() == 0; }));
  }

  // Declared before client_ so that it is constructed earlier and destroyed later than the client
  // that reads it.
  ManualClock clock_;
  std::unique_ptr<QxMVCPClient> client_;
  QxMVCPVarList counters_{kCounters};
  CompletionLog log_;
};

TEST_F(ClientTest, GetIsBroadcastToTheModemAndItsAnswerDecoded) {
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so the third counter comes
  // out right only if it is decoded as unsigned.
  RawModem modem(AnswerWith(CountersSection(1, 2, 4000000000u)));
  const int sequence = SendGet(counters_, log_.Completion());

  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
  ASSERT_EQ(modem.Seen().size(), 1u);
  const SeenRequest& seen = modem.Seen()[0];
  EXPECT_EQ(seen.Command(), MVCP_CMD_GET);
  EXPECT_EQ(seen.Sequence(), sequence);
  EXPECT_EQ(seen.Mac(), kModemMac);
  // The modem replies to the port a request came from, so requests have to leave from the same
  // socket that listens for the answers.
  EXPECT_EQ(seen.sender_port, client_->LocalPort());
  // A get names its variables without values: three bytes for each, beginning with the ids 13, 14
  // and 15 in list order.
  EXPECT_EQ(seen.Section(), (Bytes{13, 0, 3, 14, 0, 3, 15, 0, 3}));

  const auto& entry = log_.entries[0];
  EXPECT_EQ(entry.result.code, 0);
  EXPECT_EQ(entry.result.message, "(QxMVCP) Ok!");
  EXPECT_EQ(entry.result.command, MVCP_CMD_GET);
  EXPECT_EQ(entry.values.Item(0).value, "1");
  EXPECT_EQ(entry.values.Item(1).value, "2");
  EXPECT_EQ(entry.values.Item(2).value, "4000000000");
  EXPECT_EQ(client_->PendingCount(), 0u);
  // The caller's list is only copied.
  EXPECT_EQ(counters_.Item(0).value, "");
}

TEST_F(ClientTest, RequestDatagramCarriesTheDigestOfThePassword) {
  // Without an answer function the modem only records what it sees, so both requests stay pending
  // until ExpireAll ends them.
  RawModem modem;
  client_->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET, log_.Completion(), 100);
  client_->SendRequest(kModemMacText, "other", counters_, MVCP_CMD_GET, log_.Completion(), 100);
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 2; }));

  for (int i = 0; i < 2; ++i) {
    // Rebuilds the whole datagram independently and compares it byte for byte. The loop index
    // serves as the sequence number because these are the first two requests of a fresh client,
    // numbered 0 and 1.
    const std::vector<std::uint8_t> expected =
        BuildRequestDatagram(MVCP_CMD_GET, static_cast<std::uint8_t>(i), kModemMac, counters_,
                             i == 0 ? "pelto" : "other");
    const QByteArray& seen = modem.Seen()[static_cast<std::size_t>(i)].bytes;
    EXPECT_EQ(Bytes(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.indexOf("pelto"), -1) << "the password never goes on the wire";
  }
  // Compares the digest field alone, since the datagrams differ in their sequence numbers anyway
  // and comparing them whole would prove nothing about the password.
  EXPECT_NE(modem.Seen()[0].bytes.mid(MVCP_OFF_DIGEST, MVCP_DIGEST_SIZE),
            modem.Seen()[1].bytes.mid(MVCP_OFF_DIGEST, MVCP_DIGEST_SIZE));
  ExpireAll();
}

// Each case answers the get with datagrams that must all be dropped; the
// request then ends by its time-out, and only that reaches the callback.
struct DroppedCase {
  const char* name;
  // Receives the request because a convincing answer has to echo its sequence number and MAC. Both
  // are known only once the request has been sent.
  std::function<std::vector<QByteArray>(const SeenRequest&)> answers;
};

// Each case returns exactly one datagram, because the test waits for the drop counter to rise by
// one. The lambdas capture by value: they are called after this function has returned and good has
// gone.
std::vector<DroppedCase> DroppedCases() {
  const Bytes good = CountersSection(1, 2, 3);
  return {
      {"another modem's MAC",
       [=](const SeenRequest& r) {
         return std::vector<QByteArray>{Answer(5, r.Sequence(), 0, kOtherMac, good)};
       }},
      {"wrong magic",
       [=](const SeenRequest& r) {
         QByteArray a = Answer(5, r.Sequence(), 0, r.Mac(), good);
         a[3] = 0x39;
         return std::vector<QByteArray>{a};
       }},
      {"length field larger than the datagram",
       [=](const SeenRequest& r) {
         // The last argument of Answer replaces the length field. This case claims one byte too
         // many and the next one byte too few, so together they require the field to match the
         // datagram size exactly.
         return std::vector<QByteArray>{
             Answer(5, r.Sequence(), 0, r.Mac(), good, MVCP_HEADER_SIZE + good.size() + 1)};
       }},
      {"length field smaller than the datagram",
       [=](const SeenRequest& r) {
         return std::vector<QByteArray>{
             Answer(5, r.Sequence(), 0, r.Mac(), good, MVCP_HEADER_SIZE + good.size() - 1)};
       }},
      {"shorter than a header",
       [=](const SeenRequest& r) {
         return std::vector<QByteArray>{
             Answer(5, r.Sequence(), 0, r.Mac(), {}, MVCP_HEADER_SIZE - 1).left(35)};
       }},
      {"a sequence nobody waits for",
       [=](const SeenRequest& r) {
         // The cast keeps the sum within one byte, so it wraps as sequence numbers do: 200 + 100
         // would give 44. With a single request pending, a number 100 further on belongs to
         // nobody.
         return std::vector<QByteArray>{
             Answer(5, static_cast<std::uint8_t>(r.Sequence() + 100), 0, r.Mac(), good)};
       }},
      {"larger than the answer buffer",
       [=](const SeenRequest& r) {
         Bytes padded = good;
         // Adding the header back gives MVCP_RECEIVE_BUFFER_SIZE + 1 bytes in all, the smallest
         // size that no longer fits. AnswerOfExactlyTheBufferSizeIsAccepted covers the size one
         // below it.
         padded.resize(MVCP_RECEIVE_BUFFER_SIZE + 1 - MVCP_HEADER_SIZE, 0);
         return std::vector<QByteArray>{Answer(5, r.Sequence(), 0, r.Mac(), padded)};
       }},
  };
}

TEST_F(ClientTest, AnswersFailingAnyCheckAreDroppedAndTheGetTimesOut) {
  // All cases run on the same client, so the drop counter carries over from one to the next and is
  // compared with a value read in each round instead of with 1.
  for (const DroppedCase& c : DroppedCases()) {
    SCOPED_TRACE(c.name);
    CompletionLog log;
    RawModem modem(c.answers);
    SendGet(counters_, log.Completion());
    const std::uint64_t dropped = client_->DroppedAnswers();
    ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == dropped + 1; }, kDropWaitMs));
    EXPECT_EQ(log.Count(), 0u);
    // A dropped datagram must leave the request waiting. If it ended the request, one stray packet
    // could cost the caller the real answer.
    EXPECT_EQ(client_->PendingCount(), 1u);

    clock_.Jump(1001);
    ASSERT_TRUE(RunUntil([&] { return log.Count() == 1; }));
    EXPECT_EQ(log.entries[0].result.code, MVCP_ERR_TIMEOUT);
    EXPECT_EQ(log.entries[0].result.message, "(QxMVCP) Timeout!");
    EXPECT_EQ(client_->PendingCount(), 0u);
  }
}

TEST_F(ClientTest, EveryTruncatedAnswerFailsWithoutReadingPastItsEnd) {
  const QByteArray full = Answer(5, 0, 0, kModemMac, CountersSection(1, 2, 3));
  RawModem modem;
  int origin = 0;
  // Runs from an empty datagram up to and including the complete answer. Each round sends one
  // request, so in round size the modem has seen size + 1 of them.
  for (qsizetype size = 0; size <= full.size(); ++size) {
    SCOPED_TRACE(size);
    CompletionLog log;
    client_->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET, log.Completion(), 100,
                         &origin);
    ASSERT_TRUE(
        RunUntil([&] { return modem.Seen().size() == static_cast<std::size_t>(size + 1); }));
    const SeenRequest& seen = modem.Seen().back();
    // The prefix with its length field telling the truth about it.
    QByteArray prefix = full.left(size);
    // The sequence number is patched in because each round's request has a new one, while full was
    // built with 0. Prefixes too short to contain the byte are left as they are.
    if (size > static_cast<qsizetype>(MVCP_OFF_SEQUENCE))
      prefix[MVCP_OFF_SEQUENCE] = char(seen.Sequence());
    if (size > static_cast<qsizetype>(MVCP_OFF_LENGTH + 1)) {
      // The length is written with its high byte first: 300 would become 1 and 44. Without this
      // the prefixes would be dropped for a wrong length and the decoder would never see a cut
      // section.
      prefix[MVCP_OFF_LENGTH] = char(size >> 8);
      prefix[MVCP_OFF_LENGTH + 1] = char(size & 0xFF);
    }
    const std::uint64_t dropped = client_->DroppedAnswers();
    modem.Reply(seen, prefix);
    // Below the header size the datagram is dropped and the request goes on waiting. From the
    // header size on, it counts as the answer and ends the request, with an error if the section
    // is incomplete.
    if (size < static_cast<qsizetype>(MVCP_HEADER_SIZE)) {
      ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == dropped + 1; }, kDropWaitMs));
      EXPECT_EQ(log.Count(), 0u);
      // Removes the request that is still pending without calling its completion, so that no later
      // time-out reports to this round's log after it has gone out of scope.
      client_->Withdraw(&origin);
      continue;
    }
    ASSERT_TRUE(RunUntil([&] { return log.Count() == 1; }));
    if (size == full.size()) {
      EXPECT_EQ(log.entries[0].result.code, 0);
    } else {
      // Which of the two codes comes back depends on where the cut falls within an element, so
      // either is accepted. What matters is that a partial section is never reported as a success.
      EXPECT_TRUE(log.entries[0].result.code == MVCP_ERR_BAD_VARIABLE_ID ||
                  log.entries[0].result.code == MVCP_ERR_BAD_PACKET)
          << log.entries[0].result.code;
    }
  }
}

TEST_F(ClientTest, AnswerFromAnotherPortIsDropped) {
  RawModem modem;
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 1; }));

  QUdpSocket stranger;
  // Port 0 lets the system choose a free port. The datagram sent from it is otherwise a correct
  // answer, so the source port is the only reason left to drop it.
  ASSERT_TRUE(stranger.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const SeenRequest& seen = modem.Seen()[0];
  stranger.writeDatagram(Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)),
                         QHostAddress(QHostAddress::LocalHost), client_->LocalPort());
  ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == 1; }, kDropWaitMs));
  EXPECT_EQ(log_.Count(), 0u);

  // The same datagram from port 64512 is the answer.
  modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)));
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
  EXPECT_EQ(log_.entries[0].result.code, 0);
}

TEST_F(ClientTest, AnswerOfExactlyTheBufferSizeIsAccepted) {
  Bytes padded = CountersSection(7, 8, 9);
  // Elements after the last one expected are not read.
  padded.resize(MVCP_RECEIVE_BUFFER_SIZE - MVCP_HEADER_SIZE, 0xEE);
  RawModem modem(AnswerWith(padded));
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
  EXPECT_EQ(log_.entries[0].result.code, 0);
  EXPECT_EQ(log_.entries[0].values.Item(2).value, "9");
}

TEST_F(ClientTest, SecondAndLateAnswersAreIgnored) {
  RawModem modem;
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 1; }));
  const SeenRequest seen = modem.Seen()[0];

  modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)));
  modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(4, 5, 6)));
  // The first answer removes the record of the request, so the second finds nobody waiting for its
  // sequence number. It is counted as dropped and leaves the values already delivered alone.
  ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == 1; }, kDropWaitMs));
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_EQ(log_.entries[0].values.Item(0).value, "1");

  // A get that times out, then its answer.
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 2; }));
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 2; }));
  EXPECT_EQ(log_.entries[1].result.code, MVCP_ERR_TIMEOUT);
  const SeenRequest late = modem.Seen()[1];
  modem.Reply(late, Answer(5, late.Sequence(), 0, late.Mac(), CountersSection(1, 2, 3)));
  // The time-out has removed the record just as an answer would, so the late datagram meets the
  // same fate and the caller does not hear of this request twice.
  ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == 2; }, kDropWaitMs));
  EXPECT_EQ(log_.Count(), 2u);
}

TEST_F(ClientTest, AnswerStatusesBecomeTheirCodes) {
  struct Case {
    std::uint8_t status_byte;
    std::uint8_t command;
    int code;
    const char* message;
  };
  // The status is the byte's low half: 0x10 gives 0 and succeeds, while 0x1F gives 15, which has
  // no meaning of its own and becomes MVCP_ERR_UNKNOWN just like 4.
  const Case cases[] = {
      {0x10, MVCP_CMD_GET, 0, "(QxMVCP) Ok!"},  // only the low four bits count
      {0x01, MVCP_CMD_GET, MVCP_ERR_PASSWORD, "(QxMVCP) Password Error!"},
      {0x02, MVCP_CMD_GET, MVCP_ERR_NOT_DONE, "(QxMVCP) Not Done!"},
      {0x03, MVCP_CMD_GET, MVCP_ERR_BAD_COMMAND, "(QxMVCP) Bad command type!"},
      {0x04, MVCP_CMD_GET, MVCP_ERR_UNKNOWN, "(QxMVCP) Unknown error!"},
      {0x1F, MVCP_CMD_GET, MVCP_ERR_UNKNOWN, "(QxMVCP) Unknown error!"},
      {0x01, MVCP_CMD_SET, MVCP_ERR_PASSWORD, "(QxMVCP) Password Error!"},
      // A set's section is not read: garbage after a done status is fine.
      {0x00, MVCP_CMD_SET, 0, "(QxMVCP) Ok!"},
  };
  // The set needs a variable with a value to send, so it gets a list of its own. The row with the
  // null name closes the table.
  const QxMVCPVarDescriptor writable[] = {{101, "UserName", MVCP_DISPLAYSTR, readwrite},
                                          {0, nullptr}};
  QxMVCPVarList credentials(writable);
  credentials.Item(0).value = "alice";

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "status byte " << int(c.status_byte) << " command " << int(c.command));
    CompletionLog log;
    RawModem modem([&](const SeenRequest& r) {
      return std::vector<QByteArray>{
          Answer(r.Command(), r.Sequence(), c.status_byte, r.Mac(),
                 c.command == MVCP_CMD_SET ? Bytes{0xEE, 0xEE} : CountersSection(1, 2, 3))};
    });
    client_->SendRequest(kModemMacText, "pelto",
                         c.command == MVCP_CMD_SET ? credentials : counters_, c.command,
                         log.Completion(), 100);
    ASSERT_TRUE(RunUntil([&] { return log.Count() == 1; }));
    EXPECT_EQ(log.entries[0].result.code, c.code);
    EXPECT_EQ(log.entries[0].result.message, c.message);
    EXPECT_EQ(log.entries[0].result.command, c.command);
  }
}

TEST_F(ClientTest, DecodingErrorKeepsTheValuesDecodedBeforeIt) {
  struct Case {
    const char* name;
    Bytes section;
    int code;
  };
  const Case cases[] = {
      {"wrong id at the third",
       Concat({Element(13, U32(1)), Element(14, U32(2)), Element(99, U32(3))}),
       MVCP_ERR_BAD_VARIABLE_ID},
      {"wrong size at the third",
       Concat({Element(13, U32(1)), Element(14, U32(2)), Element(15, Bytes{0, 0, 3})}),
       MVCP_ERR_BAD_PACKET},
  };
  QxMVCPVarList list(kCounters);
  // Marks the values beforehand so that an untouched value can be told from one that was cleared.
  // The marks survive both rounds because answers are decoded into a copy of the list.
  for (int i = 0; i < list.Count(); ++i) list.Item(i).value = "old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionLog log;
    RawModem modem(AnswerWith(c.section));
    SendGet(list, log.Completion());
    ASSERT_TRUE(RunUntil([&] { return log.Count() == 1; }));
    EXPECT_EQ(log.entries[0].result.code, c.code);
    EXPECT_EQ(log.entries[0].result.message, MvcpMessage(c.code));
    EXPECT_EQ(log.entries[0].values.Item(0).value, "1");
    EXPECT_EQ(log.entries[0].values.Item(1).value, "2");
    EXPECT_EQ(log.entries[0].values.Item(2).value, "old");
  }
}

// Builds a list of one group item whose members describe a single modem's answer. Both tables are
// static because the row stores a pointer to responses, which has to stay valid after the function
// returns. The first row has id 0 too, so an id of 0 alone does not end a table.
QxMVCPVarList DiscoveryList() {
  static const QxMVCPResponseVarList responses(kDiscoveryMembers);
  static const QxMVCPVarDescriptor table[] = {
      {0, "Discovery", MVCP_GROUP, readonly, nullptr, &responses}, {0, nullptr}};
  return QxMVCPVarList(table);
}

TEST_F(ClientTest, DiscoveryReportsEveryAnswerInArrivalOrderThenItsTimeOut) {
  const MacAddress second = {0x00, 0x11, 0x22, 0x00, 0x00, 0x02};
  // One request draws three answers carrying the same sequence number and different MACs. A get
  // would drop those from a foreign MAC, but a discovery is addressed to the broadcast MAC and
  // takes them all.
  RawModem modems([&](const SeenRequest& r) {
    return std::vector<QByteArray>{
        Answer(1, r.Sequence(), 0, kModemMac, DiscoverySection("QBX-460E", kModemMac, 1)),
        // A modem that rejects the password does not end the discovery.
        Answer(1, r.Sequence(), 1, kOtherMac, {}),
        Answer(1, r.Sequence(), 0, second, DiscoverySection("QBX-300", second, 2))};
  });
  const QxMVCPVarList list = DiscoveryList();
  client_->SendRequest(MVCP_BROADCAST_MAC_TEXT, "pelto", list, MVCP_CMD_DISCOVER, log_.Completion(),
                       300);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 3; }));
  EXPECT_EQ(modems.Seen()[0].Mac(), MVCP_BROADCAST_MAC);
  EXPECT_TRUE(modems.Seen()[0].Section().empty());
  EXPECT_EQ(client_->PendingCount(), 1u) << "a discovery stays until its time-out";

  // Reads one member of the group in the given log entry, using the member order of
  // kDiscoveryMembers.
  const auto member = [&](std::size_t entry, int index) {
    return log_.entries[entry].values.Item(0).response_list->Member(index).value;
  };
  EXPECT_EQ(log_.entries[0].result.code, 0);
  // Checked after all three answers have arrived: the first entry still holds its own modem's
  // data, so each answer has to be decoded into separate members and not into a shared list.
  EXPECT_EQ(member(0, 0), "QBX-460E");
  EXPECT_EQ(member(0, 1), kModemMacText);
  EXPECT_EQ(member(0, 2), "10.0.0.1");
  EXPECT_EQ(log_.entries[1].result.code, MVCP_ERR_PASSWORD);
  EXPECT_EQ(log_.entries[2].result.code, 0);
  EXPECT_EQ(member(2, 0), "QBX-300");
  EXPECT_EQ(member(2, 1), "001122000002");
  EXPECT_EQ(member(2, 3), "255.255.255.0");

  clock_.Jump(3001);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 4; }));
  // The time-out is the normal end of a discovery. It is how the caller learns that no more modems
  // will be reported.
  EXPECT_EQ(log_.entries[3].result.code, MVCP_ERR_TIMEOUT);
  EXPECT_EQ(log_.entries[3].result.command, MVCP_CMD_DISCOVER);
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(ClientTest, SequenceWrapsFrom255To0) {
  RawModem modem(AnswerWith(CountersSection(1, 2, 3)));
  // 258 rounds use the numbers 0 to 255 and then 0 and 1 again. Each request is answered before
  // the next is sent, so a number is no longer in use when it comes round.
  for (int i = 0; i < 258; ++i) {
    ASSERT_EQ(client_->NextSequence(), i % 256);
    const int sequence = SendGet(counters_, log_.Completion());
    ASSERT_EQ(sequence, i % 256);
    ASSERT_TRUE(RunUntil([&] { return log_.Count() == static_cast<std::size_t>(i + 1); }));
    ASSERT_EQ(modem.Seen().back().Sequence(), i % 256);
    ASSERT_EQ(log_.entries.back().result.code, 0);
  }
}

TEST_F(ClientTest, RequestsExpiringTogetherExpireOnSuccessiveTicksInListOrder) {
  std::vector<int> order;
  std::vector<std::uint64_t> ticks;
  for (int i = 0; i < 3; ++i) {
    // Later requests get shorter time-outs, so deadline order differs from
    // list order.
    client_->SendRequest(
        kModemMacText, "pelto", counters_, MVCP_CMD_GET,
        QxMVCPCompletion(nullptr,
                         [&, i](QObject*, const QxMVCPError& result, const QxMVCPVarList&) {
                           EXPECT_EQ(result.code, MVCP_ERR_TIMEOUT);
                           order.push_back(i);
                           // Recorded inside the completion, where the counter still shows the
                           // tick that expired this request.
                           ticks.push_back(client_->ExpiryTicks());
                         }),
        100 - i);
  }
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ticks[1], ticks[0] + 1);
  EXPECT_EQ(ticks[2], ticks[1] + 1);
}

TEST_F(ClientTest, NothingExpiresBeforeItsDeadline) {
  SendGet(counters_, log_.Completion(), kModemMacText, 100);
  const std::uint64_t start = client_->ExpiryTicks();
  // Ticks come from a running timer but deadlines are measured on the manual clock. Three ticks
  // pass here with the clock standing still, so the request is examined and must be left alone.
  ASSERT_TRUE(RunUntil([&] { return client_->ExpiryTicks() >= start + 3; }));
  EXPECT_EQ(log_.Count(), 0u);
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
}

// The expiry tick runs while something is pending and only then: an idle
// client must not wake the process fifty times a second.
TEST_F(ClientTest, TheExpiryTickRunsOnlyWhileSomethingIsPending) {
  EXPECT_FALSE(client_->ExpiryTimerRunning());
  {
    // Lives only in this block, so that the second request below finds no modem and has to end by
    // its time-out.
    RawModem modem(AnswerWith(CountersSection(1, 2, 3)));
    SendGet(counters_, log_.Completion());
    EXPECT_TRUE(client_->ExpiryTimerRunning());
    ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
  }
  // Waited for, not asserted at once, because the timer need not have stopped by the time the
  // completion is called.
  ASSERT_TRUE(RunUntil([&] { return !client_->ExpiryTimerRunning(); }));

  // Started again by the next request, whose time-out still comes.
  SendGet(counters_, log_.Completion(), kModemMacText, 100);
  EXPECT_TRUE(client_->ExpiryTimerRunning());
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 2; }));
  EXPECT_EQ(log_.entries[1].result.code, MVCP_ERR_TIMEOUT);
  ASSERT_TRUE(RunUntil([&] { return !client_->ExpiryTimerRunning(); }));
}

TEST_F(ClientTest, RefusedSendsRaiseAndRegisterNothing) {
  struct Case {
    const char* name;
    std::string mac;
    std::uint8_t command;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"MAC of four bytes", "00112233", MVCP_CMD_GET, MVCP_ERR_BAD_MAC,
       "(QxMVCP) Bad MAC address!"},
      {"MAC of seven bytes", "00112233445566", MVCP_CMD_GET, MVCP_ERR_BAD_MAC,
       "(QxMVCP) Bad MAC address!"},
      {"empty MAC", "", MVCP_CMD_GET, MVCP_ERR_BAD_MAC, "(QxMVCP) Bad MAC address!"},
      {"unknown command", kModemMacText, 7, MVCP_ERR_BAD_COMMAND, "(QxMVCP) Bad command type!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client_->SendRequest(c.mac, "pelto", counters_, c.command, log_.Completion(), 100);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
      EXPECT_EQ(error.HelpContext(), c.code);
      EXPECT_EQ(error.Message(), c.message);
    }
    EXPECT_EQ(client_->PendingCount(), 0u);
    // Still 0 after each refusal: the arguments are checked before a sequence number is used up or
    // a record is made.
    EXPECT_EQ(client_->NextSequence(), 0);
  }
}

TEST_F(ClientTest, WithoutNetworkTheClientStartsAndEverySendFails) {
  QxMVCPClient::Options options = Options();
  options.network_available = false;
  auto offline = std::make_unique<QxMVCPClient>(nullptr, options);
  EXPECT_FALSE(offline->HasSocket());
  // The newest client becomes the instance although the fixture's client_ still exists. Destroying
  // it below leaves the instance null and does not bring the earlier client back.
  EXPECT_EQ(QxMVCPClient::Instance(), offline.get());
  try {
    offline->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET, log_.Completion(), 100);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.HelpContext(), MVCP_ERR_SOCKET_IO);
    EXPECT_EQ(error.Message(), "(QxMVCP) Socket read/write error!");
  }
  EXPECT_EQ(offline->PendingCount(), 0u);
  EXPECT_EQ(offline->NextSequence(), 0);
  Destroy(offline);
  EXPECT_EQ(QxMVCPClient::Instance(), nullptr);
}

TEST_F(ClientTest, SocketThatCannotBindRaises1008) {
  QUdpSocket holder;
  ASSERT_TRUE(
      holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0, QAbstractSocket::DontShareAddress));
  QxMVCPClient::Options options = Options();
  options.local_port = holder.localPort();
  QxMVCPClient* before = QxMVCPClient::Instance();
  try {
    QxMVCPClient failed(nullptr, options);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.HelpContext(), MVCP_ERR_SOCKET_NOT_READY);
    EXPECT_EQ(error.Message(), "(QxMVCP) Socket not ready!Please check if the network is ready.");
  }
  // A constructor that throws must leave the registered instance as it was. Otherwise Instance()
  // would return an object that never came into being.
  EXPECT_EQ(QxMVCPClient::Instance(), before);
}

TEST_F(ClientTest, DestinationCanBeAUnicastAddress) {
  EXPECT_EQ(client_->Destination(), QHostAddress(QHostAddress::Broadcast));
  // Only unicast to 127.0.0.2 reaches this modem, never the broadcast.
  RawModem unicast_only(AnswerWith(CountersSection(5, 6, 7)), QHostAddress("127.0.0.2"));
  RawModem everywhere;
  SendGet(counters_, log_.Completion());
  // Waits until the broadcast has demonstrably arrived somewhere. Only then does the empty list of
  // unicast_only show that the broadcast passed it by.
  ASSERT_TRUE(RunUntil([&] { return everywhere.Seen().size() == 1; }));
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 1; }));
  EXPECT_EQ(log_.entries[0].result.code, MVCP_ERR_TIMEOUT);
  EXPECT_TRUE(unicast_only.Seen().empty());

  client_->SetDestination(QHostAddress("127.0.0.2"));
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return log_.Count() == 2; }));
  EXPECT_EQ(log_.entries[1].result.code, 0);
  EXPECT_EQ(log_.entries[1].values.Item(2).value, "7");
  EXPECT_EQ(unicast_only.Seen().size(), 1u);

  // An address that is not IPv4 cannot be reached; no address at all is
  // the broadcast again.
  client_->SetDestination(QHostAddress("::1"));
  try {
    SendGet(counters_, log_.Completion());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.HelpContext(), MVCP_ERR_SOCKET_IO);
  }
  EXPECT_EQ(client_->PendingCount(), 0u);
  client_->SetDestination(QHostAddress());
  EXPECT_EQ(client_->Destination(), QHostAddress(QHostAddress::Broadcast));
  SendGet(counters_, log_.Completion());
  ASSERT_TRUE(RunUntil([&] { return everywhere.Seen().size() == 2; }));
}

// Receiver for completions bound to a method. It counts its calls in an integer owned by the test,
// which can still be read after the object has been destroyed.
class Owner : public QObject {
 public:
  explicit Owner(int* calls) : calls_(calls) {}
  void Reply(const QxMVCPError&, const QxMVCPVarList& values) {
    ++*calls_;
    last_value_ = values.Item(0).value;
  }
  std::string last_value_;

 private:
  int* calls_;
};

TEST_F(ClientTest, CompletionReachesALiveOwnerAndNeverADestroyedOne) {
  RawModem modem;
  int calls = 0;
  auto live = std::make_unique<Owner>(&calls);
  auto doomed = std::make_unique<Owner>(&calls);
  SendGet(counters_, QxMVCPCompletion::Method(live.get(), &Owner::Reply));
  SendGet(counters_, QxMVCPCompletion::Method(doomed.get(), &Owner::Reply));
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 2; }));

  // Destroyed while its request is still pending. The answer must still end that request, so the
  // pending count reaches 0, but only the call to the live owner is made.
  doomed.reset();
  for (const SeenRequest& seen : modem.Seen())
    modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(42, 0, 0)));
  ASSERT_TRUE(RunUntil([&] { return client_->PendingCount() == 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(live->last_value_, "42");
}

TEST_F(ClientTest, WithdrawDropsOnlyTheOriginsRecords) {
  RawModem modem;
  // Only the addresses of these variables matter: they mark which sender a request belongs to.
  int mine = 0, theirs = 0;
  client_->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET, log_.Completion(), 100,
                       &mine);
  client_->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET, log_.Completion(), 100,
                       &theirs);
  client_->Withdraw(&mine);
  EXPECT_EQ(client_->PendingCount(), 1u);
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 2; }));
  for (const SeenRequest& seen : modem.Seen())
    modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)));
  // Both requests had already left, so the modem answers both. The answer to the withdrawn one no
  // longer finds a record and is counted as dropped.
  ASSERT_TRUE(
      RunUntil([&] { return log_.Count() == 1 && client_->DroppedAnswers() == 1; }, kDropWaitMs));
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(ClientTest, CompletionMayWaitForAnotherAnswerInsideItself) {
  RawModem modem(AnswerWith(CountersSection(1, 2, 3)));
  CompletionLog inner;
  bool inner_done_inside = false;
  SendGet(counters_,
          QxMVCPCompletion(nullptr, [&](QObject*, const QxMVCPError&, const QxMVCPVarList&) {
            SendGet(counters_, inner.Completion());
            // Runs the event loop again while the client is still inside the outer completion, so
            // the client must be able to read and deliver answers while one of its own calls is in
            // progress. The limit of 5000 makes a failure end the wait instead of hanging it.
            inner_done_inside = RunUntil([&] { return inner.Count() == 1; }, 5000);
          }));
  ASSERT_TRUE(RunUntil([&] { return inner.Count() == 1; }));
  EXPECT_TRUE(inner_done_inside);
  EXPECT_EQ(inner.entries[0].result.code, 0);
}

TEST_F(ClientTest, CompletionMayWaitForAnAnswerThatArrivedTogetherWithItsOwn) {
  // Both answers are in the socket before the client looks, so one read
  // brings them both; the second must still reach a wait inside the first's
  // completion, though the socket has nothing more to signal.
  RawModem modem;
  CompletionLog second;
  bool second_done_inside = false;
  SendGet(counters_,
          QxMVCPCompletion(nullptr, [&](QObject*, const QxMVCPError&, const QxMVCPVarList&) {
            second_done_inside = RunUntil([&] { return second.Count() == 1; }, 5000);
          }));
  // Sent before the loop runs, so that both requests are waiting when the modem's two replies go
  // out back to back.
  SendGet(counters_, second.Completion());
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 2; }));
  for (const SeenRequest& seen : modem.Seen())
    modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)));
  ASSERT_TRUE(RunUntil([&] { return second.Count() == 1; }));
  EXPECT_TRUE(second_done_inside);
  EXPECT_EQ(second.entries[0].result.code, 0);
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(ClientTest, TimeOutCompletionMayWaitForAnotherTimeOutInsideItself) {
  CompletionLog inner;
  bool inner_done_inside = false;
  SendGet(counters_,
          QxMVCPCompletion(nullptr, [&](QObject*, const QxMVCPError&, const QxMVCPVarList&) {
            inner_done_inside = RunUntil([&] { return inner.Count() == 1; }, 5000);
          }));
  SendGet(counters_, inner.Completion());
  // Makes both requests overdue at once. They expire on separate ticks, so the second can only end
  // if ticks continue while the first completion is still waiting.
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return inner.Count() == 1; }));
  EXPECT_TRUE(inner_done_inside);
  EXPECT_EQ(inner.entries[0].result.code, MVCP_ERR_TIMEOUT);
}

TEST_F(ClientTest, DestructionDeliversAnswersStillArriving) {
  RawModem modem;
  int refused_code = 0;
  // A plain pointer is needed because unique_ptr::reset() clears client_ before it runs the
  // destructor, so the completion could not reach the client through client_.
  QxMVCPClient* client = client_.get();
  SendGet(counters_, QxMVCPCompletion(nullptr, [&](QObject*, const QxMVCPError& result,
                                                   const QxMVCPVarList& values) {
            log_.entries.push_back({result, values, 0});
            // Nothing new starts while the client goes away: it could never
            // time out.
            try {
              client->SendRequest(kModemMacText, "pelto", counters_, MVCP_CMD_GET,
                                  log_.Completion(), 100);
            } catch (const Exception& error) {
              refused_code = error.HelpContext();
            }
          }));
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 1; }));
  const SeenRequest seen = modem.Seen()[0];
  // Answered only once the destructor is waiting.
  QTimer::singleShot(0, [&] {
    modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(9, 9, 9)));
  });
  client_.reset();
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_EQ(log_.entries[0].result.code, 0);
  EXPECT_EQ(log_.entries[0].values.Item(0).value, "9");
  EXPECT_EQ(refused_code, MVCP_ERR_SOCKET_IO);
}

TEST_F(ClientTest, DestructionGivesUpAfterSixSecondsWithoutCallingTheRest) {
  const QxMVCPVarList list = DiscoveryList();
  client_->SendRequest(MVCP_BROADCAST_MAC_TEXT, "pelto", list, MVCP_CMD_DISCOVER, log_.Completion(),
                       300);
  // The clock runs on inside the destructor's wait: first short of the
  // limit (still waiting, time-outs stopped), then past it.
  ManualClock clock = clock_;
  bool still_waiting_before_the_limit = false;
  QxMVCPClient* client = client_.get();
  QTimer::singleShot(0, [&, clock]() mutable {
    // 5000 ms is past the discovery's time-out of 3000 ms but short of the 6000 ms limit. The
    // further 1500 ms make 6500 and end the wait.
    clock.Jump(5000);
    // A second timer, so that the destructor's loop gets a turn at 5000 ms before the pending
    // count is read.
    QTimer::singleShot(0, [&, clock]() mutable {
      still_waiting_before_the_limit = client->PendingCount() == 1;
      clock.Jump(1500);
    });
  });
  client_.reset();
  EXPECT_TRUE(still_waiting_before_the_limit);
  EXPECT_EQ(log_.Count(), 0u) << "time-outs do not fire while the client is destroyed";
}

}  // namespace
