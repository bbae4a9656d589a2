// The client and requests against the simulated modem (in process, on port
// 64512 of this binary's private network): discovery across several modems,
// the catalogue's lists read and written, the modem's own refusals, and one
// discovery answered by 255 modems at once.
#include <QTimer>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "mvcp/request.h"
#include "mvcp/tests/net_fixture.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "sim/sim_segment.h"

namespace {

using namespace qbx_net_test;

// Runs requests against modems simulated in the same process and checks both ends: what the caller
// gets and what the simulator stored or counted. A test first calls StartSim, since the modems and
// the MACs it addresses come from the segment, and then sends. Where a time-out is expected, the
// clock is jumped once the answers or the drop have been seen, except in the late-answer test,
// which jumps first on purpose. TearDown destroys the client while the segment still exists; sim_
// goes with the fixture.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ResetMessageTables();
    catalogue::Build();
    QxMVCPClient::Options options;
    options.clock = clock_.AsClock();
    client_ = std::make_unique<QxMVCPClient>(nullptr, options);
  }

  void TearDown() override {
    ManualClock clock = clock_;
    // Queued before reset(), which can block until the client's clock has moved on; the copied
    // clock shares its offset with the client's.
    QTimer::singleShot(0, [clock]() mutable { clock.Jump(QxMVCPClient::kDestroyWaitMs + 1000); });
    client_.reset();
  }

  void StartSim(qbxsim::SimSegmentOptions options) {
    options.log = false;
    options.connect_ms = 0;
    sim_ = std::make_unique<qbxsim::SimSegment>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  // Discovery through a request, ended by a clock jump once `answers` are in.
  void Discover(QxMVCPRequest& request, std::size_t answers) {
    request.Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
    // 300 units of 10 ms are 3000 ms, so the jump of 3001 below ends the discovery.
    request.SetTimeout(300);
    QTimer::singleShot(0, [this, &request, answers] {
      // EXPECT rather than ASSERT: with too few answers the lambda still goes on to the jump, so
      // DiscoverNext returns and the test can report the count.
      EXPECT_TRUE(RunUntil([&] { return request.Results().size() >= answers; }));
      clock_.Jump(3001);
    });
    request.DiscoverNext(true);
  }

  static std::string Member(const QxMVCPVarList& list, int index) {
    return list.Item(0).response_list->Member(index).value;
  }

  ManualClock clock_;
  std::unique_ptr<QxMVCPClient> client_;
  std::unique_ptr<qbxsim::SimSegment> sim_;
};

TEST_F(SimTest, TwoModemsAnswerOneDiscoveryInArrivalOrderThenItTimesOut) {
  qbxsim::SimSegmentOptions options;
  // Devices of other models come first in the segment, so index 0 is the QBX-450 and ModemIndex(0)
  // leads to the first QBX-460E.
  options.other_models = 1;
  options.modems = 1;
  StartSim(options);

  CompletionLog log;
  QxMVCPRequest request(QxMVCPDevice{MVCP_BROADCAST_MAC_TEXT, "pelto"});
  request.Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
  request.SetTimeout(300);
  request.DiscoverAsync(log.Completion());
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 2; }));
  EXPECT_EQ(log.entries[0].result.code, 0);
  EXPECT_EQ(log.entries[1].result.code, 0);
  EXPECT_EQ(Member(log.entries[0].values, 0), "QBX-450");
  EXPECT_EQ(Member(log.entries[0].values, 1), sim_->MacText(0));
  EXPECT_EQ(Member(log.entries[1].values, 0), "QBX-460E");
  EXPECT_EQ(Member(log.entries[1].values, 1), sim_->MacText(sim_->ModemIndex(0)));
  // A discovery stays pending after its answers, because more modems may still follow until the
  // time-out.
  EXPECT_EQ(client_->PendingCount(), 1u);

  clock_.Jump(3001);
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 3; }));
  EXPECT_EQ(log.entries[2].result.code, MVCP_ERR_TIMEOUT);
  EXPECT_EQ(log.entries[2].result.message, "(QxMVCP) Timeout!");
  EXPECT_EQ(log.entries[2].result.command, MVCP_CMD_DISCOVER);
}

TEST_F(SimTest, FoundModemIsReadAndWrittenByItsMac) {
  qbxsim::SimSegmentOptions options;
  options.other_models = 1;
  options.modems = 2;
  StartSim(options);

  QxMVCPRequest finder(QxMVCPDevice{MVCP_BROADCAST_MAC_TEXT, "pelto"});
  // One modem of another model plus two QBX-460E make three answers.
  Discover(finder, 3);
  ASSERT_EQ(finder.Results().size(), 3u);
  // The second QBX-460E: only it may answer requests to its MAC.
  const std::string mac = Member(finder.Results()[2], 1);
  ASSERT_EQ(mac, sim_->MacText(sim_->ModemIndex(1)));

  QxMVCPRequest credentials(QxMVCPDevice{mac, "pelto"});
  credentials.Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
  credentials.Variables().Item(0).value = "alice";
  credentials.Variables().Item(1).value = "s3cret";
  credentials.Set();
  // Read from the simulator itself, so the set is not judged by its answer alone. The check of the
  // other modem matters because requests are broadcast and both can receive them.
  EXPECT_EQ(sim_->RunningConfig(sim_->ModemIndex(1)).ppp_username, "alice");
  EXPECT_NE(sim_->RunningConfig(sim_->ModemIndex(0)).ppp_username, "alice");

  // Emptied so that the "alice" checked below must have come from the modem.
  credentials.Variables().Item(0).value = "";
  credentials.Get();
  EXPECT_EQ(credentials.Variables().Item(0).value, "alice");

  QxMVCPRequest lights(QxMVCPDevice{mac, "pelto"});
  lights.Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  lights.Get();
  // Link states arrive as the option lists' display texts.
  const std::set<std::string> states = {"Idle", "Connecting", "Connected"};
  EXPECT_TRUE(states.count(lights.Variables().Item(0).value)) << lights.Variables().Item(0).value;
  EXPECT_TRUE(states.count(lights.Variables().Item(3).value)) << lights.Variables().Item(3).value;
}

TEST_F(SimTest, ModemRefusalsAndFaultsReachTheCaller) {
  struct Case {
    const char* name;
    // Applied to fresh options in each case, so one fault does not carry over to the next.
    std::function<void(qbxsim::SimSegmentOptions&)> fault;
    std::string password;
    int code;
  };
  const Case cases[] = {
      {"wrong device password", [](auto&) {}, "wrong", MVCP_ERR_PASSWORD},
      {"answer from another MAC", [](auto& o) { o.reply_mac_mismatch = true; }, "pelto",
       MVCP_ERR_TIMEOUT},
      {"modem that is not done", [](auto& o) { o.status = MVCP_STATUS_NOT_DONE; }, "pelto",
       MVCP_ERR_NOT_DONE},
      {"answer cut short", [](auto& o) { o.truncate = true; }, "pelto", MVCP_ERR_BAD_PACKET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbxsim::SimSegmentOptions options;
    c.fault(options);
    StartSim(options);
    QxMVCPRequest request(QxMVCPDevice{sim_->MacText(0), c.password});
    request.Variables().Assign(QxMVCPVarList(catalogue::LightList()));
    for (int i = 0; i < request.Variables().Count(); ++i)
      request.Variables().Item(i).value = "before";
    // Only the answer with a foreign MAC is dropped by the client; in the other cases the answer
    // itself ends the get. The jump waits for the drop, so the time-out cannot hide an answer that
    // was wrongly accepted.
    if (c.code == MVCP_ERR_TIMEOUT) {
      QTimer::singleShot(0, [this] {
        ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() > 0; }, kDropWaitMs));
        clock_.Jump(1001);
      });
    }
    try {
      request.Get();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
      EXPECT_EQ(error.HelpContext(), c.code);
      EXPECT_EQ(error.Message(), MvcpMessage(c.code));
    }
    // A refusal or a time-out leaves the list untouched. A truncated answer fails midway through
    // decoding, when the first value is already stored.
    if (c.code != MVCP_ERR_BAD_PACKET) {
      EXPECT_EQ(request.Variables().Item(0).value, "before");
    } else {
      EXPECT_NE(request.Variables().Item(0).value, "before") << "decoded before the cut";
    }
    // Removes this segment before the next case starts its own on the same port.
    sim_.reset();
  }
}

// A set is answered only by the modem it addressed, like a get: an answer
// with the right sequence number but another modem's MAC is dropped and the
// set ends by its time-out, for the credentials and for "Action" alike.
TEST_F(SimTest, ASetAnsweredFromAnotherMacIsDroppedAndTimesOut) {
  qbxsim::SimSegmentOptions options;
  options.reply_mac_mismatch = true;
  StartSim(options);
  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "mallory";
  credentials.Item(1).value = "not-mine";
  QxMVCPVarList action(catalogue::ActionList());
  action.Item(0).value = "3";
  for (const QxMVCPVarList* list : {&credentials, &action}) {
    SCOPED_TRACE(list->Item(0).name);
    QxMVCPRequest request(QxMVCPDevice{sim_->MacText(0), "pelto"});
    request.Variables().Assign(*list);
    // The client and its drop counter serve both lists, so each round compares with the count it
    // started from.
    const std::uint64_t dropped = client_->DroppedAnswers();
    QTimer::singleShot(0, [this, dropped] {
      ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() > dropped; }, kDropWaitMs));
      clock_.Jump(1001);
    });
    try {
      request.Set();
      ADD_FAILURE() << "the set was taken as answered";
    } catch (const Exception& error) {
      EXPECT_EQ(error.HelpContext(), MVCP_ERR_TIMEOUT);
    }
    EXPECT_EQ(client_->DroppedAnswers(), dropped + 1);
  }
}

TEST_F(SimTest, LateAnswerOfASlowModemIsIgnored) {
  qbxsim::SimSegmentOptions options;
  options.delay_ms = 50;
  StartSim(options);
  QxMVCPRequest request(QxMVCPDevice{sim_->MacText(0), "pelto"});
  request.Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  CompletionLog log;
  request.GetAsync(log.Completion());
  clock_.Jump(1001);  // the time-out passes before the modem answers
  ASSERT_TRUE(RunUntil([&] { return log.Count() == 1; }));
  EXPECT_EQ(log.entries[0].result.code, MVCP_ERR_TIMEOUT);
  // The get has already ended, so the answer sent after 50 ms finds no request waiting for it. The
  // two checks below show that the completion was not called again and that the modem did answer.
  ASSERT_TRUE(RunUntil([&] { return client_->DroppedAnswers() == 1; }, kDropWaitMs));
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_EQ(sim_->Stats().answers, 1u);
}

TEST_F(SimTest, AllAnswersOf255ModemsAreCollectedInArrivalOrder) {
  qbxsim::SimSegmentOptions options;
  options.modems = 255;
  StartSim(options);

  QxMVCPRequest finder(QxMVCPDevice{MVCP_BROADCAST_MAC_TEXT, "pelto"});
  Discover(finder, 255);
  ASSERT_EQ(finder.Results().size(), 255u);
  EXPECT_EQ(sim_->Stats().answers, 255u);
  // Sent, kept and dropped are compared: 255 answers left the segment, 255 became results and none
  // was refused on the way.
  EXPECT_EQ(client_->DroppedAnswers(), 0u);
  // The segment sends its answers in device order.
  std::set<std::string> distinct;
  for (int i = 0; i < 255; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Member(finder.Results()[static_cast<std::size_t>(i)], 1),
              sim_->MacText(sim_->ModemIndex(i)));
    EXPECT_EQ(Member(finder.Results()[static_cast<std::size_t>(i)], 0), "QBX-460E");
    distinct.insert(Member(finder.Results()[static_cast<std::size_t>(i)], 1));
  }
  // Backs up the loop above: if MacText gave two modems the same text, the comparisons there could
  // still hold.
  EXPECT_EQ(distinct.size(), 255u);
}

}  // namespace
