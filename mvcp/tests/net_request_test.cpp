// QxMVCPRequest through the client against a raw modem: synchronous waits
// in the event loop, outcomes and values, discovery results, completions
// that must not reach destroyed owners; and the reference expansion of
// conditions.
#include <QObject>
#include <QTimer>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mvcp/request.h"
#include "mvcp/tests/net_fixture.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

using namespace qbx_net_test;

// Sends real requests over UDP to scripted modems and checks the values, the raised codes and the
// completions. The client of each test runs on a clock moved by hand. A synchronous call blocks in
// the event loop, so whatever must happen during it (a clock jump, a reply, a deletion) is queued
// beforehand with a zero timer that fires inside the wait. CodeOf turns what a call raises into a
// code to compare. The expansion tests send nothing: they fill one list with display texts and
// check the literals ExpandReferences makes of them and the verdicts of Accept.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ResetMessageTables();
    QxMVCPClient::Options options;
    options.clock = clock_.AsClock();
    client_ = std::make_unique<QxMVCPClient>(nullptr, options);
    device_ = QxMVCPDevice{kModemMacText, "pelto"};
  }

  void TearDown() override {
    // Destroying the client can block until kDestroyWaitMs has passed on its clock, so the jump is
    // queued before reset() and fires inside that wait. The copy shares the offset with clock_ and
    // keeps it alive: a timer still pending when the fixture is gone then changes a valid number,
    // which no later test reads.
    ManualClock clock = clock_;
    QTimer::singleShot(0, [clock]() mutable { clock.Jump(QxMVCPClient::kDestroyWaitMs + 1000); });
    client_.reset();
  }

  // Jumps the clock once the wait has begun, so that a synchronous
  // operation without an answer times out.
  void TimeOutWhileWaiting(std::int64_t ms) {
    ManualClock clock = clock_;
    // The zero timer cannot fire before the operation runs the event loop. A jump made right here
    // would move the start of the wait along with its end and bring the time-out no nearer.
    QTimer::singleShot(0, [clock, ms]() mutable { clock.Jump(ms); });
  }

  // Exceptions carry the MVCP code in HelpContext. `message` is written only when something was
  // raised, so a caller's string is otherwise left as it was.
  static int CodeOf(const std::function<void()>& operation, std::string* message = nullptr) {
    try {
      operation();
    } catch (const Exception& error) {
      if (message != nullptr) *message = error.Message();
      return error.HelpContext();
    }
    return 1;  // not an error code: nothing was raised
  }

  ManualClock clock_;
  std::unique_ptr<QxMVCPClient> client_;
  QxMVCPDevice device_;
};

TEST_F(RequestTest, ConstructionCopiesTheDeviceIdentity) {
  QxMVCPDevice::Current() = QxMVCPDevice{"001122334455", "secret"};
  QxMVCPRequest request;
  QxMVCPDevice::Current() = QxMVCPDevice{"FFFFFFFFFFFF", "other"};
  EXPECT_EQ(request.Mac(), "001122334455");
  EXPECT_EQ(request.Password(), "secret");
  // Time-outs count in units of 10 ms: the default 100 is 1000 ms, which a jump of 1001 passes,
  // and the 300 used for discoveries is 3000 ms, passed by 3001.
  EXPECT_EQ(request.Timeout(), 100);
  EXPECT_EQ(request.LastCode(), 0);
  EXPECT_EQ(request.LastMessage(), "(QxMVCP) Ok!");
  EXPECT_EQ(request.Variables().Count(), 0);
  EXPECT_FALSE(request.Waiting());
}

TEST_F(RequestTest, GetFillsTheVariables) {
  RawModem modem(AnswerWith(CountersSection(10, 20, 30)));
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  request.Get();
  EXPECT_EQ(request.Variables().Item(0).value, "10");
  EXPECT_EQ(request.Variables().Item(1).value, "20");
  EXPECT_EQ(request.Variables().Item(2).value, "30");
  EXPECT_EQ(request.LastCode(), 0);
  EXPECT_EQ(request.LastMessage(), "(QxMVCP) Ok!");
  EXPECT_FALSE(request.Waiting());
  ASSERT_EQ(modem.Seen().size(), 1u);
  EXPECT_EQ(modem.Seen()[0].Command(), MVCP_CMD_GET);
}

TEST_F(RequestTest, GetThatTimesOutRaisesAndKeepsTheOldValues) {
  RawModem silent;
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  for (int i = 0; i < 3; ++i) request.Variables().Item(i).value = "7";
  TimeOutWhileWaiting(1001);
  std::string message;
  EXPECT_EQ(CodeOf([&] { request.Get(); }, &message), MVCP_ERR_TIMEOUT);
  EXPECT_EQ(message, "(QxMVCP) Timeout!");
  EXPECT_EQ(request.LastCode(), MVCP_ERR_TIMEOUT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request.Variables().Item(i).value, "7");
  EXPECT_FALSE(request.Waiting());
  EXPECT_EQ(silent.Seen().size(), 1u);
}

TEST_F(RequestTest, GetWhoseAnswerFailsAtTheThirdVariableKeepsTheFirstTwo) {
  // The list expects id 15 in third place and gets 16. The answer is decoded straight into the
  // request's variables, one element after the other, so 1 and 2 are already stored when the bad
  // id raises, and nothing rolls them back.
  RawModem modem(
      AnswerWith(Concat({Element(13, U32(1)), Element(14, U32(2)), Element(16, U32(3))})));
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  for (int i = 0; i < 3; ++i) request.Variables().Item(i).value = "old";
  std::string message;
  EXPECT_EQ(CodeOf([&] { request.Get(); }, &message), MVCP_ERR_BAD_VARIABLE_ID);
  EXPECT_EQ(message, "(QxMVCP) Bad variable ID!");
  EXPECT_EQ(request.Variables().Item(0).value, "1");
  EXPECT_EQ(request.Variables().Item(1).value, "2");
  EXPECT_EQ(request.Variables().Item(2).value, "old");
}

const QxMVCPVarDescriptor kCredentials[] = {
    {101, "UserName", MVCP_DISPLAYSTR, readwrite},
    {102, "Password", MVCP_DISPLAYSTR, readwrite},
    {0, nullptr},
};

TEST_F(RequestTest, SetWritesTheValuesAndLeavesThemAsTheyWere) {
  // The modem's answer carries a section that a set must not read.
  RawModem modem(AnswerWith(Concat({Element(101, Bytes{'x'}), Element(102, Bytes{'y'})})));
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCredentials));
  request.Variables().Item(0).value = "alice";
  request.Variables().Item(1).value = "pw";
  request.Set();
  EXPECT_EQ(request.Variables().Item(0).value, "alice");
  EXPECT_EQ(request.Variables().Item(1).value, "pw");
  ASSERT_EQ(modem.Seen().size(), 1u);
  EXPECT_EQ(modem.Seen()[0].Command(), MVCP_CMD_SET);
  // The length of an element counts its own three header bytes: "pw" under id 102 is 66 00 05 70
  // 77, and "alice" under 101 has length 8.
  EXPECT_EQ(modem.Seen()[0].Section(),
            Concat({Element(101, Bytes{'a', 'l', 'i', 'c', 'e'}), Element(102, Bytes{'p', 'w'})}));
}

TEST_F(RequestTest, SetRejectedByTheModemRaisesItsCode) {
  const struct {
    std::uint8_t status;
    int code;
  } cases[] = {{MVCP_STATUS_PASSWORD, MVCP_ERR_PASSWORD},
               {MVCP_STATUS_NOT_DONE, MVCP_ERR_NOT_DONE},
               {9, MVCP_ERR_UNKNOWN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The modem lives for one case. The port is shared and requests are broadcast, so a modem left
    // over from the case before would answer too, with its old status.
    RawModem modem(AnswerWith({}, c.status));
    QxMVCPRequest request(device_);
    request.Variables().Assign(QxMVCPVarList(kCredentials));
    std::string message;
    EXPECT_EQ(CodeOf([&] { request.Set(); }, &message), c.code);
    EXPECT_EQ(message, MvcpMessage(c.code));
    EXPECT_EQ(request.LastCode(), c.code);
  }
}

TEST_F(RequestTest, FailedSendRaisesAtOnceAndReleasesTheWait) {
  struct Case {
    const char* name;
    std::string mac;
    bool with_client;
    int code;
  };
  // "no client" has to stay last: it destroys client_, and a case after it would run without one.
  const Case cases[] = {
      {"bad MAC", "0011", true, MVCP_ERR_BAD_MAC},
      {"no client", kModemMacText, false, MVCP_ERR_SOCKET_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.with_client) client_.reset();
    QxMVCPRequest request(QxMVCPDevice{c.mac, "pelto"});
    request.Variables().Assign(QxMVCPVarList(kCounters));
    const std::function<void()> operations[] = {
        [&] { request.Get(); },
        [&] { request.Set(); },
        [&] { request.DiscoverNext(true); },
        [&] { request.GetAsync(QxMVCPCompletion()); },
        [&] { request.DiscoverAsync(QxMVCPCompletion()); },
    };
    for (const auto& operation : operations) {
      EXPECT_EQ(CodeOf(operation), c.code);
      EXPECT_FALSE(request.Waiting());
      // The lock is free again: another thread can take it.
      bool taken = false;
      // The try has to come from a second thread: a recursive lock that was still held would let
      // its owner in again and hide the leak. join() ends the thread before `taken` is read.
      std::thread([&] {
        taken = request.Lock().try_lock();
        if (taken) request.Lock().unlock();
      }).join();
      EXPECT_TRUE(taken);
    }
  }
}

TEST_F(RequestTest, WaitKeepsTheEventLoopRunning) {
  // The answer is only sent by a timer, which must run inside the wait.
  RawModem modem;
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  int timer_runs_inside = 0;
  // Get blocks below, so this runs inside its wait, and RunUntil then runs a second event loop
  // nested in the first. The reply can only be built once the request was seen, since it must
  // carry that request's sequence number and MAC.
  QTimer::singleShot(0, [&] {
    ++timer_runs_inside;
    ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 1; }));
    const SeenRequest& seen = modem.Seen()[0];
    modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(3, 2, 1)));
  });
  EXPECT_TRUE(request.Waiting() == false);
  request.Get();
  EXPECT_EQ(timer_runs_inside, 1);
  EXPECT_EQ(request.Variables().Item(0).value, "3");
}

QxMVCPVarList DiscoveryList() {
  // Static because the table keeps the address of `responses`, which comes first so that it exists
  // when the table is filled.
  static const QxMVCPResponseVarList responses(kDiscoveryMembers);
  // Id 0 here is a real row. What ends a table is the null name, not the zero id.
  static const QxMVCPVarDescriptor table[] = {
      {0, "Discovery", MVCP_GROUP, readonly, nullptr, &responses}, {0, nullptr}};
  return QxMVCPVarList(table);
}

std::string ModuleName(const QxMVCPRequest& request) {
  return request.Variables().Item(0).response_list->Member(0).value;
}

TEST_F(RequestTest, DiscoverNextWalksTheAnswersInArrivalOrder) {
  const MacAddress second = {0x00, 0x11, 0x22, 0x00, 0x00, 0x02};
  // The middle answer reports a password error and has no section. It must add no result and must
  // not end the discovery, which leaves two results from three datagrams.
  RawModem modems([&](const SeenRequest& r) {
    return std::vector<QByteArray>{
        Answer(1, r.Sequence(), 0, kModemMac, DiscoverySection("QBX-300", kModemMac, 1)),
        Answer(1, r.Sequence(), MVCP_STATUS_PASSWORD, kOtherMac, {}),
        Answer(1, r.Sequence(), 0, second, DiscoverySection("QBX-460E", second, 2))};
  });
  QxMVCPRequest request(QxMVCPDevice{MVCP_BROADCAST_MAC_TEXT, "pelto"});
  EXPECT_FALSE(request.DiscoverNext(false)) << "nothing discovered yet";
  request.Variables().Assign(DiscoveryList());
  request.SetTimeout(300);

  // The discovery lasts its whole time-out; the clock jumps once both
  // answers are in.
  QTimer::singleShot(0, [&] {
    // Results() grows while DiscoverNext is still waiting, so the timer can watch it from inside
    // the wait. Jumping before both answers are in would end the discovery too early.
    ASSERT_TRUE(RunUntil([&] { return request.Results().size() == 2; }));
    clock_.Jump(3001);
  });
  ASSERT_TRUE(request.DiscoverNext(true));
  EXPECT_EQ(ModuleName(request), "QBX-300");
  EXPECT_EQ(request.Results().size(), 2u);
  // A discovery normally ends by its time-out, so the code is recorded in LastCode but not raised,
  // and the call still returns true.
  EXPECT_EQ(request.LastCode(), MVCP_ERR_TIMEOUT) << "the time-out that ended it";
  ASSERT_TRUE(request.DiscoverNext(false));
  EXPECT_EQ(ModuleName(request), "QBX-460E");
  EXPECT_EQ(request.Variables().Item(0).response_list->Member(1).value, "001122000002");
  EXPECT_FALSE(request.DiscoverNext(false));
  EXPECT_FALSE(request.DiscoverNext(false));

  // A new discovery starts from nothing.
  modems.SetScript({});
  TimeOutWhileWaiting(3001);
  EXPECT_FALSE(request.DiscoverNext(true));
  EXPECT_TRUE(request.Results().empty());
}

TEST_F(RequestTest, AsyncOperationsLeaveTheRequestAlone) {
  RawModem modem([](const SeenRequest& r) {
    return std::vector<QByteArray>{
        r.Command() == MVCP_CMD_GET
            ? Answer(5, r.Sequence(), 0, r.Mac(), CountersSection(4, 5, 6))
            : Answer(1, r.Sequence(), 0, kModemMac, DiscoverySection("QBX-460E", kModemMac, 1))};
  });
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  CompletionLog log;
  const int first = request.GetAsync(log.Completion());
  const int second = request.GetAsync(log.Completion());
  // Both gets are outstanding at once under one request, told apart by a sequence number of one
  // byte that wraps: 255 is followed by 0.
  EXPECT_EQ(second, (first + 1) % 256);
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 2; }));
  EXPECT_EQ(log.entries[0].values.Item(2).value, "6");
  EXPECT_EQ(request.Variables().Item(2).value, "");

  QxMVCPRequest finder(QxMVCPDevice{MVCP_BROADCAST_MAC_TEXT, "pelto"});
  finder.Variables().Assign(DiscoveryList());
  finder.DiscoverAsync(log.Completion());
  // The first answer does not finish a discovery: its completion is called for the answer and
  // again at the time-out, hence a count of 3 now and 4 after the jump.
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 3; }));
  clock_.Jump(1001);
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 4; }));
  EXPECT_EQ(log.entries[2].result.code, 0);
  EXPECT_EQ(log.entries[3].result.code, MVCP_ERR_TIMEOUT);
  EXPECT_EQ(finder.LastCode(), 0);
  EXPECT_TRUE(finder.Results().empty());
  EXPECT_EQ(finder.Variables().Item(0).response_list->Member(0).value, "");
}

// A window that owns its request, as the main window owns its light poll.
class PollingWindow : public QObject {
 public:
  explicit PollingWindow(int* replies) : replies_(replies) {
    request_.Variables().Assign(QxMVCPVarList(kCounters));
  }
  void Poll() { request_.GetAsync(QxMVCPCompletion::Method(this, &PollingWindow::Reply)); }
  void Reply(const QxMVCPError&, const QxMVCPVarList& values) {
    ++*replies_;
    last_ = values.Item(0).value;
  }
  std::string last_;

 private:
  int* replies_;
  // As a member the request is destroyed with the window, before the QObject base, and takes its
  // outstanding get with it.
  QxMVCPRequest request_{QxMVCPDevice{kModemMacText, "pelto"}};
};

TEST_F(RequestTest, OwnerDestroyedWithAGetOutstandingNeverHearsTheAnswer) {
  RawModem modem;
  int replies = 0;
  auto window = std::make_unique<PollingWindow>(&replies);
  window->Poll();
  ASSERT_TRUE(RunUntil([&] { return modem.Seen().size() == 1; }));
  window.reset();
  EXPECT_EQ(client_->PendingCount(), 0u) << "the request withdrew its record";

  const SeenRequest seen = modem.Seen()[0];
  modem.Reply(seen, Answer(5, seen.Sequence(), 0, seen.Mac(), CountersSection(1, 2, 3)));
  // The drop count shows that the answer did reach the client. Without this wait, zero replies
  // could just mean that it had not arrived yet.
  ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == 1; }, kDropWaitMs));
  EXPECT_EQ(replies, 0);

  // The same window kept alive gets its answer.
  window = std::make_unique<PollingWindow>(&replies);
  modem.SetScript(AnswerWith(CountersSection(8, 0, 0)));
  window->Poll();
  ASSERT_TRUE(RunUntil([&] { return replies == 1; }));
  EXPECT_EQ(window->last_, "8");
}

TEST_F(RequestTest, RequestDestroyedInsideItsOwnWaitEndsTheWait) {
  RawModem silent;
  auto* request = new QxMVCPRequest(device_);
  request->Variables().Assign(QxMVCPVarList(kCounters));
  // Deletes the request from inside its own Get, whose frame is still on the stack. The wait ends
  // as a time-out, and the pointer is not used again afterwards.
  QTimer::singleShot(0, [&] { delete request; });
  EXPECT_EQ(CodeOf([&] { request->Get(); }), MVCP_ERR_TIMEOUT);
  EXPECT_EQ(client_->PendingCount(), 0u);
}

TEST_F(RequestTest, ClientDestroyedDuringAWaitEndsItWith1009) {
  RawModem silent;
  QxMVCPRequest request(device_);
  request.Variables().Assign(QxMVCPVarList(kCounters));
  request.Variables().Item(0).value = "kept";
  // The client goes away inside the wait; its own 6 s wait is cut short by
  // the clock.
  QTimer::singleShot(0, [this] {
    ManualClock clock = clock_;
    // The same order as in TearDown: reset() blocks in this callback, itself inside the wait of
    // Get, so the jump that releases it has to be queued first.
    QTimer::singleShot(0, [clock]() mutable { clock.Jump(QxMVCPClient::kDestroyWaitMs + 1000); });
    client_.reset();
  });
  std::string message;
  EXPECT_EQ(CodeOf([&] { request.Get(); }, &message), MVCP_ERR_SOCKET_IO);
  EXPECT_EQ(message, "(QxMVCP) Socket read/write error!");
  EXPECT_FALSE(request.Waiting());
  EXPECT_EQ(request.Variables().Item(0).value, "kept");
}

// ExpandReferences over one list holding every kind of value.
const QxOptionRow kLinkRows[] = {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group stores the address of the members and the table that of the group, so they are
    // static and built in this order. The values are set anew for each test.
    static const QxMVCPMemberDescriptor members[] = {{1, "Module Name", MVCP_DISPLAYSTR},
                                                     {2, "Mac Address", MVCP_MACADDRESS},
                                                     {3, "Rate", MVCP_UINT32},
                                                     {4, "Link", MVCP_UINT8, &links_},
                                                     {0, nullptr}};
    static const QxMVCPResponseVarList group(members);
    static const QxMVCPVarDescriptor table[] = {
        {0, "Discovery", MVCP_GROUP, readonly, nullptr, &group},  // 0
        {1, "Count", MVCP_UINT32, readonly},                      // 1
        {2, "Flag", MVCP_BOOL8, readonly},                        // 2
        {3, "Flag16", MVCP_BOOL16, readonly},                     // 3
        {4, "Flag32", MVCP_BOOL32, readonly},                     // 4
        {5, "Uptime", MVCP_TIMETICKS, readonly},                  // 5
        {6, "Clock", MVCP_DATETIME, readonly},                    // 6
        {7, "Offset", MVCP_INT8, readonly},                       // 7
        {8, "Ratio", MVCP_DOUBLE, readonly},                      // 8
        {9, "Address", MVCP_IPADDRESS, readonly},                 // 9
        {10, "Status", MVCP_UINT8, readonly, &links_},            // 10
        {11, "Bits", MVCP_OCTETSTR, readonly},                    // 11
        {12, "Name", MVCP_DISPLAYSTR, readonly},                  // 12
        {0, nullptr}};
    QxMVCPVarList& list = request_.Variables();
    list.Assign(QxMVCPVarList(table));
    list.Item(0).response_list->Member(0).value = "abc";
    list.Item(0).response_list->Member(1).value = "001122AABBCC";
    list.Item(0).response_list->Member(2).value = "8000";
    list.Item(0).response_list->Member(3).value = "Connecting";
    list.Item(1).value = "7";
    list.Item(2).value = "true";
    list.Item(3).value = "false";
    list.Item(4).value = "TRUE";
    // Time ticks are hundredths of a second: one day is 8640000, and 1.50 s adds 150, giving the
    // 8640150 expected of $5.
    list.Item(5).value = "1 day 0:00:01.50";
    // Becomes a day number counted from 1899-12-30: 46372 for the date and 0.75 for 18 of 24
    // hours.
    list.Item(6).value = "2026/12/16 06:00:00 pm";
    list.Item(7).value = "-3";
    list.Item(8).value = "1.5";
    list.Item(9).value = "10.0.0.1";
    list.Item(10).value = "Connected";
    list.Item(11).value = "00FF";
    list.Item(12).value = "$1";
  }

  // Static because the static tables in SetUp keep its address; an ordinary member would be gone
  // after the first test while the tables lived on.
  static inline const QxOptionList links_{kLinkRows, QX_OPTION_INTEGER, false};
  QxMVCPRequest request_{QxMVCPDevice{kModemMacText, "pelto"}};
};

TEST_F(ExpandTest, ReferencesBecomeLiterals) {
  struct Case {
    const char* text;
    bool quote;
    const char* expected;  // null: raises `code`
    int code = 0;
  };
  // `quote` says whether text may be inserted: with it $0.0 gives "abc" in quotes, without it a
  // text value raises a syntax error. Numbers go in bare either way. A reference is the marker,
  // digits, and optionally a dot and more digits. Missing digits count as 0, so $.0 means $0.0,
  // and in $1x the x ends the number and stays in the text.
  const Case cases[] = {
      {"$1>5", false, "7>5"},
      {"$0.0", true, "\"abc\""},
      {"$0.0", false, nullptr, MVCP_ERR_BAD_EXPRESSION_SYNTAX},
      {"$0.2=8000", false, "8000=8000"},
      {"$0.3", false, "1"},  // member through its option list
      {"$0.1", true, "\"001122AABBCC\""},
      {"$2|$3|$4", false, "1|0|0"},  // only the exact text "true" is true
      {"$5", false, "8640150"},
      {"$6", false, "46372.75"},
      {"$7<$8", false, "-3<1.5"},
      {"$9", true, "\"10.0.0.1\""},
      {"$9", false, nullptr, MVCP_ERR_BAD_EXPRESSION_SYNTAX},
      {"$10=2", false, "2=2"},  // display text back to the value text
      {"$11", true, "\"00FF\""},
      {"$12", true, "\"$1\""},                                // inserted text is not scanned again
      {"$", false, nullptr, MVCP_ERR_BAD_EXPRESSION_SYNTAX},  // no digits: variable 0, a group
      {"$.0", true, "\"abc\""},
      {"$1.", false, nullptr, MVCP_ERR_BAD_RESPONSE_INDEX},  // member 0 of a plain variable
      {"$13", false, nullptr, MVCP_ERR_BAD_RESPONSE_INDEX},
      {"$0.4", true, nullptr, MVCP_ERR_BAD_RESPONSE_INDEX},
      {"$1.0", false, nullptr, MVCP_ERR_BAD_RESPONSE_INDEX},
      {"$99999999999999999999", false, nullptr, MVCP_ERR_BAD_RESPONSE_INDEX},
      {"no references", false, "no references"},
      {"", false, ""},
      {"($1>5)&$0.0=\"abc\"", true, "(7>5)&\"abc\"=\"abc\""},
      {"$1x", false, "7x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << (c.quote ? " quoted" : ""));
    if (c.expected != nullptr) {
      EXPECT_EQ(request_.ExpandReferences(c.text, c.quote, "$"), c.expected);
    } else {
      try {
        request_.ExpandReferences(c.text, c.quote, "$");
        ADD_FAILURE() << "no exception";
      } catch (const Exception& error) {
        EXPECT_EQ(error.HelpContext(), c.code);
        EXPECT_EQ(error.Message(), MvcpMessage(c.code));
      }
    }
  }
}

class CountingRequest : public QxMVCPRequest {
 public:
  using QxMVCPRequest::QxMVCPRequest;
  // Accept reaches this override through the virtual call, so the count shows whether a condition
  // was expanded at all.
  std::string ExpandReferences(const std::string& text, bool quote,
                               const std::string& marker) override {
    ++expansions;
    return QxMVCPRequest::ExpandReferences(text, quote, marker);
  }
  int expansions = 0;
};

TEST_F(ExpandTest, AcceptEvaluatesTheExpandedCondition) {
  CountingRequest request(QxMVCPDevice{kModemMacText, "pelto"});
  request.Variables().Assign(request_.Variables());
  EXPECT_TRUE(request.Accept(""));
  EXPECT_EQ(request.expansions, 0) << "an empty condition is not evaluated";

  EXPECT_TRUE(request.Accept("$1>5"));
  EXPECT_FALSE(request.Accept("$1>8"));
  // Becomes "abc"="abc"&2=2. Accept must ask for quoting, since an unquoted $0.0 would raise.
  EXPECT_TRUE(request.Accept("$0.0=\"abc\"&$10=2"));
  // $2 is true and becomes 1; !1=1 is false whether the ! applies to the 1 or to the comparison.
  EXPECT_FALSE(request.Accept("!$2=1"));
  EXPECT_EQ(request.expansions, 4);
  try {
    // Expands to a bare 7, which is no condition. The expansion succeeds and the evaluation
    // raises, with -1 rather than an MVCP code.
    request.Accept("$1");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.HelpContext(), -1);
  }
}

}  // namespace
