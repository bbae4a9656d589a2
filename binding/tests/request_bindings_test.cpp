// Bindings talking to qbxsim's core in the same process (inside a private
// loopback network of this binary's own): status lines, synchronous and
// asynchronous reads and writes, failures, and destruction while answers
// are outstanding.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "binding/edit_box.h"
#include "binding/qx_mvcp_request2edits.h"
#include "binding/testing/recording_prompts.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/packet.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "platform/program_name.h"
#include "sim/sim_segment.h"

namespace {

// A two-digit 12-hour time, 01 to 12, for use inside the patterns for status lines.
const char kTime[] = "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)";

// Keeps the Qt event loop turning until done holds, because asynchronous answers are handled from
// there. After guard_ms it gives up, so a lost answer fails a test instead of hanging it. The
// condition is asked once more at the end, so one met during the last pass still counts.
bool RunUntil(const std::function<bool()>& done, int guard_ms = 20000) {
  QElapsedTimer guard;
  guard.start();
  while (!done() && guard.elapsed() < guard_ms) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return done();
}

// Records the virtual operations in the order they run; ApplyValues can be
// made to fail like a layout with too few edits.
class RecordingBinding : public QxMVCPRequest2Controls {
 public:
  using QxMVCPRequest2Controls::QxMVCPRequest2Controls;
  void BeforeRefresh(std::uint8_t command) override { Note("BeforeRefresh", command); }
  void BeforeStore() override { calls.push_back("BeforeStore"); }
  // The call is noted before the error is raised, so a failing apply still appears in calls.
  void ApplyValues(std::uint8_t command) override {
    Note("ApplyValues", command);
    if (fail_apply) RaiseMvcpError(MVCP_ERR_BIT_INDEX_RANGE);
  }
  // Only records and leaves the request alone, so values a test writes into the request by hand
  // stay there through Store(true).
  void CollectValues() override { calls.push_back("CollectValues"); }
  void AfterRefresh(std::uint8_t command) override { Note("AfterRefresh", command); }
  void AfterStore() override { calls.push_back("AfterStore"); }

  std::vector<std::string> calls;
  bool fail_apply = false;

 private:
  // The command is a byte; to_string makes digits of it where appending it directly would add a
  // character. MVCP_CMD_GET therefore reads as "ApplyValues(5)" and MVCP_CMD_DISCOVER as
  // "ApplyValues(1)".
  void Note(const char* name, std::uint8_t command) {
    calls.push_back(std::string(name) + "(" + std::to_string(command) + ")");
  }
};

class RequestBindings : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; the lists the tests assign are taken from the
  // catalogue.
  static void SetUpTestSuite() { catalogue::Build(); }

  void SetUp() override {
    owner_ = std::make_unique<QObject>();
    // The owner object deletes the client, so client_ is a plain pointer that is valid until
    // TearDown.
    client_ = new QxMVCPClient(owner_.get());
    options_.connect_ms = 0;
    options_.log = false;
  }

  // Bindings are locals of the test bodies, so they have finished waiting and are gone by now. The
  // client is then deleted before the modem it talks to.
  void TearDown() override {
    owner_.reset();
    modem_.reset();
  }

  // Reads options_ as they are at this moment, so a test that wants two modems or a delay must set
  // them before the call.
  void StartModem() {
    modem_ = std::make_unique<qbxsim::SimSegment>(options_);
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
    // Current() refers to one identity shared by the whole process, and some tests change its
    // address or password. Each test therefore sets it anew, here, through NoModem or directly,
    // before the first request. With several modems this addresses the first.
    QxMVCPDevice::Current() = QxMVCPDevice{modem_->MacText(modem_->ModemIndex(0)), "pelto"};
  }

  // A device identity nobody answers to.
  void NoModem() { QxMVCPDevice::Current() = QxMVCPDevice{"0251424699FF", "pelto"}; }

  qbxsim::SimSegmentOptions options_;
  std::unique_ptr<qbxsim::SimSegment> modem_;
  std::unique_ptr<QObject> owner_;
  QxMVCPClient* client_ = nullptr;
  QWidget form_;
  QStatusBar status_;
  RecordingPrompts prompts_;
};

TEST_F(RequestBindings, SynchronousReadAndWriteAgainstTheModem) {
  StartModem();
  QxMVCPRequest2Edits adsl(&form_);
  adsl.mode = QxMVCPRequest2Controls::kSynchronous;
  adsl.Request().Variables().Assign(QxMVCPVarList(catalogue::AdslList()));
  std::vector<std::unique_ptr<QLabel>> fields;
  // One label for each variable of the list, so the loop follows the catalogue if the list grows.
  for (int i = 0; i < adsl.Request().Variables().Count(); ++i) {
    fields.push_back(std::make_unique<QLabel>());
    adsl.BindStaticText(i, 0, fields.back().get());
  }
  adsl.SetStatusOutput(&status_);
  // In synchronous mode the call returns after the answer has been applied and the status shown,
  // so the checks can follow without running the event loop.
  adsl.Refresh(MVCP_CMD_GET);
  EXPECT_TRUE(std::regex_match(
      status_.currentMessage().toStdString(),
      std::regex(std::string("Get:\\(QxMVCP\\) Ok!Request:\\.Receive at ") + kTime + "\\.")))
      << status_.currentMessage().toStdString();
  EXPECT_EQ(fields[0]->text().toStdString(), adsl.Request().Variables().Item(0).value);
  EXPECT_FALSE(fields[0]->text().isEmpty());
  EXPECT_FALSE(fields[2]->text().isEmpty());

  // Credentials out through two edits, then read back.
  QxMVCPRequest2Edits credentials(&form_);
  credentials.mode = QxMVCPRequest2Controls::kSynchronous;
  credentials.Request().Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
  TEdit user(&form_), password(&form_);
  credentials.BindEdits(0, 0, "%s", {&user});
  credentials.BindEdits(1, 0, "%s", {&password});
  credentials.SetStatusOutput(&status_);
  user.SetText("alice@isp");
  password.SetText("s3cret");
  // True makes the binding collect the edits into the request before sending; Store(false) further
  // down skips that step.
  credentials.Store(true);
  EXPECT_TRUE(status_.currentMessage().startsWith("Set:(QxMVCP) Ok!Request:.Receive at "));
  // With both edits emptied, the texts seen after the refresh can only have come back from the
  // modem.
  user.SetText("");
  password.SetText("");
  credentials.Refresh(MVCP_CMD_GET);
  EXPECT_EQ(user.Text(), "alice@isp");
  EXPECT_EQ(password.Text(), "s3cret");
  EXPECT_EQ(credentials.OutstandingCount(), 0);
}

TEST_F(RequestBindings, AsynchronousReadAgainstTheModem) {
  StartModem();
  // The mode is left at its default, which is asynchronous: the refresh returns while its request
  // is still counted as outstanding.
  QxMVCPRequest2Edits atm(&form_);
  atm.Request().Variables().Assign(QxMVCPVarList(catalogue::AtmList()));
  QLabel rx, tx, dropped;
  atm.BindStaticText(0, 0, &rx);
  atm.BindStaticText(1, 0, &tx);
  atm.BindStaticText(2, 0, &dropped);
  QPlainTextEdit memo;
  memo.setPlainText("earlier line");
  atm.SetStatusOutput(&memo);
  atm.Refresh(MVCP_CMD_GET);
  EXPECT_EQ(atm.OutstandingCount(), 1);
  EXPECT_TRUE(rx.text().isEmpty());  // nothing applied before the answer
  ASSERT_TRUE(RunUntil([&atm] { return atm.OutstandingCount() == 0; }));
  EXPECT_FALSE(rx.text().isEmpty());
  const QStringList lines = memo.toPlainText().split('\n');
  // Exactly one line is added, and the text already in the memo is kept.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(std::regex_match(
      lines[1].toStdString(),
      std::regex(std::string("Get:\\(QxMVCP\\) Ok!Request:\\.Receive at ") + kTime + "\\.")));
}

TEST_F(RequestBindings, OperationsRunInSlotOrderAndDiscoveryAppliesEachAnswer) {
  // Must be set before the modems start. Two modems are what makes the discoveries below apply two
  // answers.
  options_.modems = 2;
  StartModem();
  RecordingBinding binding(&form_);
  binding.mode = QxMVCPRequest2Controls::kSynchronous;
  binding.Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  binding.Refresh(MVCP_CMD_GET);
  EXPECT_EQ(binding.calls,
            (std::vector<std::string>{"BeforeRefresh(5)", "ApplyValues(5)", "AfterRefresh(5)"}));

  QxMVCPDevice::Current().mac = "FFFFFFFFFFFF";  // every modem answers
  RecordingBinding discovery(&form_);
  discovery.mode = QxMVCPRequest2Controls::kSynchronous;
  discovery.Request().Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
  discovery.Request().SetTimeout(30);
  discovery.SetStatusOutput(&status_);
  discovery.Refresh(MVCP_CMD_DISCOVER);
  // One BeforeRefresh and one AfterRefresh enclose the whole discovery, with one ApplyValues
  // between them for each modem that answered.
  EXPECT_EQ(discovery.calls, (std::vector<std::string>{"BeforeRefresh(1)", "ApplyValues(1)",
                                                       "ApplyValues(1)", "AfterRefresh(1)"}));
  EXPECT_TRUE(status_.currentMessage().startsWith("Discover:(QxMVCP) Ok!Request:"));

  // The asynchronous discovery: each answer, then the end, then the line.
  discovery.calls.clear();
  // The same binding runs again in the other mode. The calls and the status line are emptied
  // first, since the earlier run left the very same contents and would satisfy the checks by
  // itself.
  discovery.mode = QxMVCPRequest2Controls::kAsynchronous;
  status_.clearMessage();
  discovery.Refresh(MVCP_CMD_DISCOVER);
  ASSERT_TRUE(RunUntil([&discovery] { return discovery.OutstandingCount() == 0; }));
  EXPECT_EQ(discovery.calls, (std::vector<std::string>{"BeforeRefresh(1)", "ApplyValues(1)",
                                                       "ApplyValues(1)", "AfterRefresh(1)"}));
  EXPECT_TRUE(status_.currentMessage().startsWith("Discover:(QxMVCP) Ok!Request:"));
}

TEST_F(RequestBindings, SynchronousTimeOutRaisesAndShowsNothing) {
  NoModem();
  RecordingBinding binding(&form_);
  binding.mode = QxMVCPRequest2Controls::kSynchronous;
  binding.Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  binding.Request().SetTimeout(10);
  binding.SetStatusOutput(&status_);
  // A marker text: a synchronous failure goes to the caller as an exception, and the status line
  // must still show this afterwards.
  status_.showMessage("before");
  // Written out instead of using EXPECT_THROW because both the code and the message are checked;
  // the ADD_FAILURE catches a refresh that returns normally.
  try {
    binding.Refresh(MVCP_CMD_GET);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.HelpContext(), -1014);
    EXPECT_EQ(e.Message(), "(QxMVCP) Timeout!");
  }
  EXPECT_EQ(binding.calls, std::vector<std::string>{"BeforeRefresh(5)"});
  EXPECT_EQ(status_.currentMessage(), "before");
}

TEST_F(RequestBindings, AsynchronousFailureGoesToTheStatusOrToABox) {
  NoModem();
  // Both passes share the recorded boxes and the status bar of the fixture, so these are emptied
  // at the start of each.
  for (bool with_output : {true, false}) {
    SCOPED_TRACE(with_output ? "status output" : "no output");
    prompts_.boxes.clear();
    status_.clearMessage();
    RecordingBinding binding(&form_);
    binding.Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
    binding.Request().SetTimeout(10);
    if (with_output) binding.SetStatusOutput(&status_);
    // Does not raise, unlike the synchronous case: the time-out comes up later, inside the event
    // loop, and has to be reported from there.
    binding.Refresh(MVCP_CMD_GET);
    ASSERT_TRUE(RunUntil([&binding] { return binding.OutstandingCount() == 0; }));
    EXPECT_EQ(binding.calls, std::vector<std::string>{"BeforeRefresh(5)"});
    if (with_output) {
      EXPECT_TRUE(prompts_.boxes.empty());
      EXPECT_TRUE(status_.currentMessage().startsWith("Get:(QxMVCP) Timeout!Request:.Receive at "));
    } else {
      ASSERT_EQ(prompts_.boxes.size(), 1u);
      // The box holds the bare error message, without the command prefix and time of a status
      // line. It belongs to the widget the binding was constructed with.
      EXPECT_EQ(prompts_.boxes[0].text, "(QxMVCP) Timeout!");
      EXPECT_EQ(prompts_.boxes[0].caption, ProgramName());
      EXPECT_EQ(prompts_.boxes[0].owner, &form_);
      EXPECT_EQ(prompts_.boxes[0].buttons, MessageButtons::kOk);
    }
  }
}

TEST_F(RequestBindings, AnAnswerThatCannotBeAppliedIsReportedNotThrown) {
  StartModem();
  RecordingBinding binding(&form_);
  // The error is raised while the answer is handled in the event loop, where the code that called
  // Refresh can no longer catch it. The binding must turn it into a status line, and the request
  // must still stop counting as outstanding, or the wait below would run out.
  binding.fail_apply = true;
  binding.Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  binding.SetStatusOutput(&status_);
  binding.Refresh(MVCP_CMD_GET);
  ASSERT_TRUE(RunUntil([&binding] { return binding.OutstandingCount() == 0; }));
  EXPECT_TRUE(status_.currentMessage().startsWith(
      "Get:(QxMVCP) Out of range about the bit index of the MVCP variable's (partial) data "
      "related to a edit!Request:"));
}

TEST_F(RequestBindings, AFailedStartCountsNothingOutstanding) {
  QxMVCPDevice::Current() = QxMVCPDevice{"12", "pelto"};  // not six bytes
  RecordingBinding binding(&form_);
  binding.Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  // An address of one byte keeps the request from starting at all. That is raised to the caller
  // even in asynchronous mode, as no answer or time-out will follow to report it.
  EXPECT_THROW(binding.Refresh(MVCP_CMD_GET), Exception);
  EXPECT_THROW(binding.Store(false), Exception);
  EXPECT_EQ(binding.OutstandingCount(), 0);
  // So its destruction does not wait for anything.
}

TEST_F(RequestBindings, AsynchronousStoreReportsItsOutcome) {
  StartModem();
  RecordingBinding binding(&form_);
  binding.Request().Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
  // Written straight into the request, as this binding has no edits to collect from.
  binding.Request().Variables().Item(0).value = "bob";
  binding.Request().Variables().Item(1).value = "pw";
  binding.SetStatusOutput(&status_);
  binding.Store(true);
  EXPECT_EQ(binding.OutstandingCount(), 1);
  ASSERT_TRUE(RunUntil([&binding] { return binding.OutstandingCount() == 0; }));
  EXPECT_EQ(binding.calls,
            (std::vector<std::string>{"BeforeStore", "CollectValues", "AfterStore"}));
  EXPECT_TRUE(status_.currentMessage().startsWith("Set:(QxMVCP) Ok!Request:.Receive at "));
  EXPECT_EQ(binding.Request().Variables().Item(0).value, "bob");  // a set leaves the values

  // A refused set: no AfterStore, the error on the status line.
  QxMVCPDevice::Current().password = "wrong";
  RecordingBinding refused(&form_);
  refused.Request().Variables().Assign(QxMVCPVarList(catalogue::CredentialsList()));
  refused.SetStatusOutput(&status_);
  refused.Store(false);
  ASSERT_TRUE(RunUntil([&refused] { return refused.OutstandingCount() == 0; }));
  // Without collecting, BeforeStore is the one operation that ran; a refusal leaves out
  // AfterStore.
  EXPECT_EQ(refused.calls, std::vector<std::string>{"BeforeStore"});
  EXPECT_TRUE(status_.currentMessage().startsWith("Set:(QxMVCP) Password Error!Request:"));
}

TEST_F(RequestBindings, DestructionReturnsOnceTheOutstandingAnswerHasCome) {
  // The delay keeps the request outstanding when the binding is destroyed. The lower bound of 250
  // ms leaves some slack below it, and the upper bound of 4000 ms stays clear of the six seconds
  // after which the destructor gives up.
  options_.delay_ms = 300;
  StartModem();
  auto binding = std::make_unique<RecordingBinding>(&form_);
  binding->Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  binding->SetStatusOutput(&status_);
  binding->Refresh(MVCP_CMD_GET);
  binding->calls.clear();
  QElapsedTimer clock;
  clock.start();
  // The wait takes place inside the destructor. The recorded calls vanish with the binding, so the
  // checks afterwards look at the client and the status bar, which belong to the fixture.
  binding.reset();
  const qint64 took_ms = clock.elapsed();
  EXPECT_GE(took_ms, 250);   // it did wait for the delayed answer
  EXPECT_LT(took_ms, 4000);  // and not for the full 6 s
  EXPECT_EQ(client_->PendingCount(), 0u);
  EXPECT_TRUE(status_.currentMessage().isEmpty());  // nothing applied or shown meanwhile
}

TEST_F(RequestBindings, DestructionGivesUpAfterSixSecondsAndNothingArrivesLater) {
  NoModem();
  auto binding = std::make_unique<RecordingBinding>(&form_);
  binding->Request().Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  // The time-out has to be longer than the destructor is willing to wait; otherwise the request
  // would end by itself and the giving up would not be tested.
  binding->Request().SetTimeout(100000);  // the answer never comes
  binding->Refresh(MVCP_CMD_GET);
  ASSERT_EQ(client_->PendingCount(), 1u);
  QElapsedTimer clock;
  clock.start();
  binding.reset();
  const qint64 took_ms = clock.elapsed();
  // Slightly under six seconds to allow for timer rounding, with a wide upper bound for a slow
  // machine.
  EXPECT_GE(took_ms, 5900);
  EXPECT_LT(took_ms, 12000);
  EXPECT_EQ(client_->PendingCount(), 0u);  // withdrawn with the request
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the fixture holds widgets and the asynchronous tests need its event loop.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
