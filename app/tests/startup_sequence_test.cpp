/*
 * Runs the whole start-up against a simulated modem and checks what it leaves behind: the outcome,
 * the modem's settings, the registry file and the messages. Each test writes the registry key,
 * usually starts a modem, and calls Run, which blocks until the sequence ends. Prompt and main
 * window are real widgets, so the user's part is queued on zero timers and carried out by the
 * event loops inside that call. Registry file, settings and modem outlive a run, so a second Run
 * acts like the program's next start.
 */
#include "app/startup_sequence.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/clickable_label.h"
#include "app/diagnostic_dlg.h"
#include "app/main_form.h"
#include "app/ppppwd_dlg.h"
#include "app/startup_ui.h"
#include "binding/edit_box.h"
#include "mvcp/device.h"
#include "platform/messages.h"
#include "platform/registry_store.h"
#include "platform/settings.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace {

// The real prompt and main window, with messages recorded instead of shown
// in boxes that would wait for a click.
class RecordingUi : public WidgetStartupUi {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { errors.push_back(text); }

  // The timer is queued before the base class opens the prompt, because that call returns only
  // once the prompt is gone. An action that left the prompt open would keep Run from returning.
  std::optional<PppCredentials> AskCredentials(const Settings& settings) override {
    ++prompts;
    QTimer::singleShot(0, [this] {
      auto* dialog = dynamic_cast<TDLG_PPPPWD*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr) << "the prompt is not the modal window";
      prompt_action(*dialog);
    });
    return WidgetStartupUi::AskCredentials(settings);
  }

  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int prompts = 0;
  int main_windows = 0;
  // What the user does with the prompt; closing it by default.
  std::function<void(TDLG_PPPPWD&)> prompt_action = [](TDLG_PPPPWD& d) { d.close(); };
  // What the user does with the main window; closing it by default.
  std::function<void(TFM_Main&)> main_window_action = [](TFM_Main& w) { w.close(); };

 protected:
  // The zero timer puts the action off until this call has returned and events are handled again.
  // With the window as its context, the action is dropped if the window is destroyed first.
  void MainWindowCreated(TFM_Main& window) override {
    ++main_windows;
    QTimer::singleShot(0, &window, [this, &window] { main_window_action(window); });
  }
};

// Counts the windows that appear on the screen.
class ShownWindows : public QObject {
 public:
  // A filter on the application object sees events before their receivers do, so windows the test
  // has no pointer to are counted as well.
  ShownWindows() { QApplication::instance()->installEventFilter(this); }
  ~ShownWindows() override { QApplication::instance()->removeEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object->isWidgetType() &&
        static_cast<QWidget*>(object)->isWindow()) {
      ++count;
    }
    return false;
  }
};

void ClickOkWith(TDLG_PPPPWD& dialog, const char* user, const char* password) {
  dialog.ED_Username->setText(QString::fromLatin1(user));
  dialog.ED_Password->setText(QString::fromLatin1(password));
  QTest::mouseClick(dialog.BT_Ok, Qt::LeftButton);
}

class StartupSequenceTest : public ::testing::Test {
 protected:
  // The application object comes first and serves the whole suite, as widgets need it and Qt
  // allows only one at a time.
  static void SetUpTestSuite() {
    testing_support::TestApplication<QApplication>();
    catalogue::Build();
  }

  // Message tables belong to the process, not to the fixture, so they are reset before and after
  // each test; otherwise a text read from one test's mvcp.err could show up in the next.
  void SetUp() override {
    ResetMessageTables();
    options_.connect_ms = 0;
    options_.log = false;
    registry_path_ = QDir(dir_.path()).filePath("qbx-460e.reg").toStdString();
  }

  void TearDown() override { ResetMessageTables(); }

  void StartModem() {
    modem_ = std::make_unique<qbxsim::SimSegment>(options_);
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
  }

  // The key as an installer leaves it; nullptr: no key at all.
  void MakeKey(const char* text) {
    if (text == nullptr) {
      QFile::remove(QString::fromStdString(registry_path_));
      return;
    }
    QFile file(QString::fromStdString(registry_path_));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  QByteArray KeyText() const {
    QFile file(QString::fromStdString(registry_path_));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no key>");
  }

  // Opens a store of its own on the file, so the answer is what has been written there at this
  // moment, even while a run is still going on.
  std::optional<std::int32_t> PppPasswordChanged() const {
    return RegistryStore(registry_path_).ReadInt32(kRegPppPasswordChanged);
  }

  // `discovery_10ms`: how long the discovery listens. The modem on the
  // loopback answers within milliseconds, and every run waits out the whole
  // discovery (the client keeps it until its time-out), so most runs listen
  // half a second instead of start-up's 3 s.
  StartupOutcome Run(std::vector<std::string> args, int discovery_10ms = kShortDiscovery10ms) {
    // A fresh store and sequence for each call, as a new process would have; settings_, ui_ and
    // the modem carry over.
    RegistryStore registry(registry_path_);
    // The program's folder, then the installed data folder.
    StartupSequence sequence(std::move(args), {dir_.path().toStdString(), DataDir().toStdString()},
                             registry, settings_, ui_);
    sequence.SetDiscoveryTimeout10ms(discovery_10ms);
    return sequence.Run();
  }

  static constexpr int kShortDiscovery10ms = 50;

  // Index of the first modem among all simulated devices; it is not 0 when other models come
  // before it.
  int Modem() const { return modem_->ModemIndex(0); }

  QString DataDir() const { return QDir(dir_.path()).filePath("share"); }

  // mvcp.err in `folder` with the "Not Done" entry (the 13th line) reworded.
  static void WriteNotDoneText(const QString& folder, const char* text) {
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath("mvcp.err"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int entry = 0; entry < kMvcpTableSize; ++entry) {
      file.write(entry == 12 ? (std::string(text) + "\n").c_str()
                             : (MessageText(MessageTable::kMvcp, entry) + "\n").c_str());
    }
  }

  QTemporaryDir dir_;
  std::string registry_path_;
  Settings settings_;
  qbxsim::SimSegmentOptions options_;
  std::unique_ptr<qbxsim::SimSegment> modem_;
  RecordingUi ui_;
};

TEST_F(StartupSequenceTest, OtherModelsArePassedOverAndTheFirstModemIsTaken) {
  options_.other_models = 2;
  options_.modems = 2;
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000001\n");
  const StartupOutcome outcome = Run({});
  EXPECT_EQ(outcome.device_mac, modem_->MacText(modem_->ModemIndex(0)));
  // Device 0 is one of the other models here, so this fails if start-up takes whatever device
  // comes first.
  EXPECT_NE(outcome.device_mac, modem_->MacText(0));
  EXPECT_EQ(QxMVCPDevice::Current().mac, outcome.device_mac);
  EXPECT_EQ(QxMVCPDevice::Current().password, "pelto");
  EXPECT_EQ(outcome.error_code, 0);
  EXPECT_FALSE(outcome.prompted);
  EXPECT_EQ(ui_.main_windows, 1);
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(StartupSequenceTest, WhenThePromptAppears) {
  struct Case {
    const char* name;
    const char* key;  // nullptr: no key
    bool prompt;
    int brand_no;
  };
  // In these cases the prompt needs a value of 0 or -1 and a brand other than 1. A missing value
  // asks nothing, and dword:ffffffff is read as the signed number -1. Brand 1 stays silent even at
  // 0, while brand 2 at -1 asks.
  const Case cases[] = {
      {"no key", nullptr, false, 0},
      {"PPPPWDChanged absent", "\"BrandNo\"=dword:00000000\n", false, 0},
      {"PPPPWDChanged 0", "\"PPPPWDChanged\"=dword:00000000\n", true, 0},
      {"PPPPWDChanged -1", "\"PPPPWDChanged\"=dword:ffffffff\n", true, 0},
      {"PPPPWDChanged 1", "\"PPPPWDChanged\"=dword:00000001\n", false, 0},
      {"BrandNo 1", "\"BrandNo\"=dword:00000001\n\"PPPPWDChanged\"=dword:00000000\n", false, 1},
      {"BrandNo 2", "\"BrandNo\"=dword:00000002\n\"PPPPWDChanged\"=dword:ffffffff\n", true, 2},
  };
  StartModem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeKey(c.key);
    const QByteArray key_before = KeyText();
    ui_.prompts = 0;
    ui_.main_windows = 0;
    const StartupOutcome outcome = Run({});
    EXPECT_EQ(outcome.prompted, c.prompt);
    EXPECT_EQ(ui_.prompts, c.prompt ? 1 : 0);
    EXPECT_EQ(outcome.brand_no, c.brand_no);
    EXPECT_EQ(CurrentBrandNo(), c.brand_no);
    // The prompt was closed without OK: nothing is written anywhere, and the
    // main window opens all the same.
    EXPECT_FALSE(outcome.credentials_sent);
    EXPECT_EQ(KeyText(), key_before);
    EXPECT_EQ(modem_->RunningConfig(Modem()), qbxsim::ModemConfig::Factory());
    EXPECT_EQ(ui_.main_windows, 1);
    EXPECT_TRUE(ui_.errors.empty());
  }
}

TEST_F(StartupSequenceTest, PromptAcceptedSendsStoresAndRecords) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:ffffffff\n");
  ui_.prompt_action = [](TDLG_PPPPWD& d) { ClickOkWith(d, "bob@isp", "pw1"); };
  const StartupOutcome outcome = Run({});
  EXPECT_TRUE(outcome.prompted);
  EXPECT_TRUE(outcome.credentials_sent);
  // Stored is what the modem has saved; RunningConfig already changes when the credentials arrive.
  // OK must lead to both steps.
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "bob@isp");
  EXPECT_EQ(modem_->Stored(Modem()).ppp_password, "pw1");
  EXPECT_EQ(PppPasswordChanged(), kCredentialsStored);
  EXPECT_EQ(ui_.main_windows, 1);

  // Asked once: the next start goes straight to the main window.
  ui_.prompts = 0;
  // Works on the registry file the first run wrote; the value recorded there is what holds the
  // prompt back, for prompt_action would still click OK.
  Run({});
  EXPECT_EQ(ui_.prompts, 0);
}

TEST_F(StartupSequenceTest, PromptPreFilledFromTheSettings) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  settings_.example_user_name = "name@provider";
  settings_.placeholder_password = "xyz";
  QString user;
  QString password;
  // The fields are read before Return, which accepts the prompt and closes it. The unedited texts
  // must then reach the modem, so pre-filled values count as real input.
  ui_.prompt_action = [&](TDLG_PPPPWD& d) {
    user = d.ED_Username->text();
    password = d.ED_Password->text();
    QTest::keyClick(d.focusWidget(), Qt::Key_Return);
  };
  Run({});
  EXPECT_EQ(user, "name@provider");
  EXPECT_EQ(password, "xyz");
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "name@provider");
  EXPECT_EQ(modem_->Stored(Modem()).ppp_password, "xyz");
}

TEST_F(StartupSequenceTest, HeadlessWritesTheCredentialsAndShowsNoWindow) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  ShownWindows shown;
  const StartupOutcome outcome = Run({"/Ualice@isp", "/Ps3cret"});
  EXPECT_TRUE(outcome.headless);
  EXPECT_TRUE(outcome.credentials_sent);
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "alice@isp");
  EXPECT_EQ(modem_->Stored(Modem()).ppp_password, "s3cret");
  EXPECT_EQ(PppPasswordChanged(), kCredentialsStored);
  EXPECT_EQ(shown.count, 0);
  EXPECT_EQ(ui_.prompts, 0);
  EXPECT_EQ(ui_.main_windows, 0);
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_EQ(outcome.exit_code, 0);
}

// The installer reads PPPPWDChanged: it may say 1 only once the modem has
// both taken the credentials and answered that it stored them. Each request
// the modem handles is recorded with what the modem and the registry hold at
// that moment.
TEST_F(StartupSequenceTest, HeadlessOrderIsCredentialsThenStoreThenRegistry) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  struct Moment {
    std::string running_user;
    std::string stored_user;
    std::optional<std::int32_t> registry;
  };
  std::vector<Moment> moments;
  // The handler runs while Run is still under way. At the credentials request the running name is
  // alice@isp, the stored one still empty and the registry 0; at the store request the stored name
  // has followed and the registry is still 0; only after that does the value change.
  QObject::connect(modem_.get(), &qbxsim::SimSegment::RequestHandled, [&] {
    moments.push_back({modem_->RunningConfig(Modem()).ppp_username,
                       modem_->Stored(Modem()).ppp_username, PppPasswordChanged()});
  });
  Run({"/Ualice@isp", "/Ps3cret"});
  ASSERT_EQ(moments.size(), 3u);  // discovery, credentials, Action 3
  EXPECT_EQ(moments[1].running_user, "alice@isp");
  EXPECT_EQ(moments[1].stored_user, "");
  EXPECT_EQ(moments[1].registry, 0);
  EXPECT_EQ(moments[2].stored_user, "alice@isp");
  EXPECT_EQ(moments[2].registry, 0) << "PPPPWDChanged written before the store was answered";
  EXPECT_EQ(PppPasswordChanged(), kCredentialsStored);
}

TEST_F(StartupSequenceTest, HeadlessWithoutPrefixesWritesEmptyTexts) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  Run({"/Ualice@isp", "/Ps3cret"});
  // A fresh modem has an empty stored name too, so the second run proves something only if a name
  // is there to be overwritten.
  ASSERT_EQ(modem_->Stored(Modem()).ppp_username, "alice@isp");
  // A lower-case /u is not the prefix and /P has no text after it, so both credentials are empty.
  // Two arguments still mean headless, and empty texts are sent like others.
  const StartupOutcome outcome = Run({"/ualice@isp", "/P"});
  EXPECT_TRUE(outcome.credentials_sent);
  EXPECT_EQ(modem_->Stored(Modem()).ppp_username, "");
  EXPECT_EQ(modem_->Stored(Modem()).ppp_password, "");
  EXPECT_EQ(PppPasswordChanged(), kCredentialsStored);
}

TEST_F(StartupSequenceTest, OneOrThreeArgumentsStartNormally) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000001\n");
  // Headless takes exactly two arguments. With one or three, even well-formed credentials are
  // ignored and the main window opens on an untouched modem.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/Ualice"},
        std::vector<std::string>{"/Ualice", "/Ps3cret", "/X"}}) {
    ui_.main_windows = 0;
    const StartupOutcome outcome = Run(args);
    EXPECT_FALSE(outcome.headless);
    EXPECT_FALSE(outcome.credentials_sent);
    EXPECT_EQ(ui_.main_windows, 1);
    EXPECT_EQ(modem_->RunningConfig(Modem()), qbxsim::ModemConfig::Factory());
  }
}

TEST_F(StartupSequenceTest, WithoutAModem) {
  // Nothing answers the discovery, which listens 3 s as start-up's does.
  MakeKey("\"PPPPWDChanged\"=dword:00000001\n");
  ShownWindows shown;
  RegistryStore registry(registry_path_);
  // Built only to read its default and never run: 300 units of 10 ms are 3 s.
  EXPECT_EQ(StartupSequence({}, {}, registry, settings_, ui_).DiscoveryTimeout10ms(), 300);
  // Headless, a missing modem is reported as a message and recorded as kNoModemOrSocket; the
  // normal start below reports an error with the web address and records kOtherFailure.
  StartupOutcome outcome = Run({"/Ualice", "/Ps3cret"}, StartupSequence::kDiscoveryTimeout10ms);
  EXPECT_EQ(outcome.error_code, -1009);
  EXPECT_EQ(ui_.messages, std::vector<std::string>{kCableMessage});
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_EQ(PppPasswordChanged(), kNoModemOrSocket);
  EXPECT_EQ(shown.count, 0);

  ui_.messages.clear();
  MakeKey("\"PPPPWDChanged\"=dword:00000001\n");
  settings_.web_address = "http://10.0.0.138";
  outcome = Run({});
  EXPECT_EQ(outcome.error_code, kNoDeviceCode);
  EXPECT_EQ(ui_.errors, std::vector<std::string>{NoDeviceMessage("http://10.0.0.138")});
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(PppPasswordChanged(), kOtherFailure);
  EXPECT_EQ(ui_.main_windows, 0);
  EXPECT_EQ(shown.count, 0);
}

TEST_F(StartupSequenceTest, ARefusedCredentialSetAsksAgainNextTime) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  // The modem refuses a user name longer than it can keep.
  const std::string too_long(qbxsim::kMaxCredentialLength + 1, 'u');
  const StartupOutcome outcome = Run({"/U" + too_long, "/Ps3cret"});
  EXPECT_EQ(outcome.error_code, -1012);
  EXPECT_EQ(ui_.errors, std::vector<std::string>{"(QxMVCP) Not Done!"});
  EXPECT_EQ(PppPasswordChanged(), kOtherFailure);
  EXPECT_EQ(modem_->Stored(Modem()), qbxsim::ModemConfig::Factory());
  EXPECT_EQ(ui_.main_windows, 0);

  ui_.errors.clear();
  // The recorded kOtherFailure brings the prompt on a normal start. Closing it, the default
  // action, sends nothing, so the main window opens.
  Run({});
  EXPECT_EQ(ui_.prompts, 1);
  EXPECT_EQ(ui_.main_windows, 1);
}

TEST_F(StartupSequenceTest, AWrongDevicePasswordAtThePromptEndsWithoutTheMainWindow) {
  StartModem();
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  // While the prompt is up the modem's password changes: the credentials
  // reach a modem that rejects the digest.
  ui_.prompt_action = [this](TDLG_PPPPWD& d) {
    // Discovery has already finished with the old password, so only the credentials meet the new
    // one. The password is set before StartModem because the new segment is given its options when
    // it is created.
    modem_.reset();
    options_.password = "changed";
    StartModem();
    ClickOkWith(d, "carol", "pw");
  };
  const StartupOutcome outcome = Run({});
  EXPECT_EQ(outcome.error_code, -1011);
  EXPECT_EQ(ui_.errors, std::vector<std::string>{"(QxMVCP) Password Error!"});
  EXPECT_EQ(PppPasswordChanged(), kOtherFailure);
  // Closing the prompt lets the main window open, but a failed send after OK does not.
  EXPECT_EQ(ui_.main_windows, 0);
  EXPECT_EQ(modem_->RunningConfig(Modem()), qbxsim::ModemConfig::Factory());
}

TEST_F(StartupSequenceTest, MessageFilesBesideTheProgramWinOverTheInstalledOnes) {
  StartModem();
  const std::string too_long = "/U" + std::string(qbxsim::kMaxCredentialLength + 1, 'u');
  // Only the data folder holds one: it stands in for the built-in table.
  WriteNotDoneText(DataDir(), "Installiert: das Modem hat abgelehnt.");
  MakeKey("\"PPPPWDChanged\"=dword:00000000\n");
  Run({too_long, "/P"});
  EXPECT_EQ(ui_.errors, std::vector<std::string>{"Installiert: das Modem hat abgelehnt."});

  // One beside the program as well: that one is taken.
  ResetMessageTables();
  ui_.errors.clear();
  // The data folder keeps its file, so this text shows that the program's folder is preferred, not
  // merely that it is searched.
  WriteNotDoneText(dir_.path(), "Das Modem hat abgelehnt.");
  Run({too_long, "/P"});
  EXPECT_EQ(ui_.errors, std::vector<std::string>{"Das Modem hat abgelehnt."});
}

// "Setup" opens the diagnostic dialog with BrandNo as start-up read it:
// brand 1 has no "User Details".
TEST_F(StartupSequenceTest, SetupOpensTheDiagnosticDialogWithTheBrandStartUpRead) {
  StartModem();
  for (const int brand : {1, 0}) {
    SCOPED_TRACE(brand);
    MakeKey(brand == 1 ? "\"BrandNo\"=dword:00000001\n\"PPPPWDChanged\"=dword:00000001\n"
                       : "\"BrandNo\"=dword:00000000\n\"PPPPWDChanged\"=dword:00000001\n");
    int dialogs = 0;
    bool user_details = false;
    ui_.main_window_action = [&](TFM_Main& window) {
      QTest::mouseClick(window.Label1, Qt::LeftButton);
      const auto opened = window.findChildren<TDLG_Diagnostic*>();
      dialogs = static_cast<int>(opened.size());
      if (!opened.isEmpty()) user_details = opened.front()->PageControl->isTabVisible(0);
      // Closed before its first refresh has run: the close still goes through.
      window.close();
    };
    const StartupOutcome outcome = Run({});
    EXPECT_EQ(outcome.brand_no, brand);
    // user_details also stays false if no dialog opened, so the count has to be checked with it.
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(user_details, brand != 1);
    EXPECT_TRUE(ui_.errors.empty());
  }
  // The stored action refers to variables of the loop body, which are gone by now, so the default
  // is put back before anything can call it.
  ui_.main_window_action = [](TFM_Main& w) { w.close(); };
}

}  // namespace
