// The installer's use of the real program on a machine without any display:
// qbxdiag /U<user> /P<password> with no DISPLAY, no WAYLAND_DISPLAY and no Qt
// platform chosen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/startup_sequence.h"
#include "platform/registry_store.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace {

// A limit for a stuck run: discovery alone takes 3 s.
constexpr int kProcessLimitMs = 60000;

struct Finished {
  int exit_code = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QByteArray standard_error;
  QByteArray standard_output;
};

class HeadlessExecutableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TestApplication<QCoreApplication>();
    catalogue::Build();
  }

  void SetUp() override {
    registry_path_ = QDir(dir_.path()).filePath("qbx-460e.reg");
    QFile key(registry_path_);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("\"PPPPWDChanged\"=dword:ffffffff\n");
  }

  void StartModem() {
    modem_ = std::make_unique<qbxsim::SimSegment>(qbxsim::SimSegmentOptions::ConnectedQuiet());
    std::string error;
    ASSERT_TRUE(modem_->Start(&error)) << error;
  }

  // Runs the program while this process's event loop keeps the simulated
  // modem answering; `display` is added to an environment without any.
  Finished RunProgram(const QStringList& arguments,
                      const std::vector<std::pair<const char*, const char*>>& display = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    for (const auto& [name, value] : display) env.insert(name, value);
    env.insert("QBX_REGISTRY_FILE", registry_path_);
    env.insert("QBX_SETTINGS_FILE", QDir(dir_.path()).filePath("none.conf"));
    QProcess process;
    process.setProcessEnvironment(env);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kProcessLimitMs, &loop, &QEventLoop::quit);
    process.start(QStringLiteral(QBXDIAG_EXECUTABLE), arguments);
    if (!process.waitForStarted()) return {};
    loop.exec();
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
      return {};
    }
    return {process.exitCode(), process.exitStatus(), process.readAllStandardError(),
            process.readAllStandardOutput()};
  }

  std::optional<std::int32_t> PppPasswordChanged() const {
    return RegistryStore(registry_path_.toStdString()).ReadInt32(kRegPppPasswordChanged);
  }

  QTemporaryDir dir_;
  QString registry_path_;
  std::unique_ptr<qbxsim::SimSegment> modem_;
};

TEST_F(HeadlessExecutableTest, WritesTheCredentialsWithoutADisplay) {
  StartModem();
  const Finished run = RunProgram({"/Uinstaller@isp", "/Pfrom-setup"});
  ASSERT_EQ(run.status, QProcess::NormalExit) << run.standard_error.toStdString();
  EXPECT_EQ(run.exit_code, 0);
  const int modem = modem_->ModemIndex(0);
  EXPECT_EQ(modem_->Stored(modem).ppp_username, "installer@isp");
  EXPECT_EQ(modem_->Stored(modem).ppp_password, "from-setup");
  EXPECT_EQ(PppPasswordChanged(), kCredentialsStored);
  EXPECT_TRUE(run.standard_error.isEmpty()) << run.standard_error.toStdString();
  EXPECT_TRUE(run.standard_output.isEmpty()) << run.standard_output.toStdString();
}

TEST_F(HeadlessExecutableTest, WithoutAModemTellsStderrAndRecordsZero) {
  const Finished run = RunProgram({"/Uinstaller@isp", "/Pfrom-setup"});
  ASSERT_EQ(run.status, QProcess::NormalExit) << run.standard_error.toStdString();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.standard_error.contains(kCableMessage)) << run.standard_error.toStdString();
  // Its log names no secret: neither the device password nor the PPP one.
  EXPECT_FALSE(run.standard_error.contains("pelto"));
  EXPECT_FALSE(run.standard_error.contains("from-setup"));
  EXPECT_EQ(PppPasswordChanged(), kNoModemOrSocket);
}

// Displays that are named but cannot be opened: sudo, a dead ssh -X session,
// an installer running as a service. No X server or Wayland compositor runs
// in the test's private network, and nothing listens on these names.
const std::vector<std::pair<const char*, const char*>> kDeadDisplays[] = {
    {{"DISPLAY", ":4711"}},
    {{"WAYLAND_DISPLAY", "wayland-4711"}},
    {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":4711"}},
};

TEST_F(HeadlessExecutableTest, ADisplayThatCannotBeOpenedDoesNotStopTheInstaller) {
  StartModem();
  for (const auto& display : kDeadDisplays) {
    const std::string name = std::string(display.back().first) + "=" + display.back().second;
    const Finished run = RunProgram({"/Uinstaller@isp", "/Pfrom-setup"}, display);
    ASSERT_EQ(run.status, QProcess::NormalExit) << name << run.standard_error.toStdString();
    EXPECT_EQ(run.exit_code, 0) << name;
    EXPECT_EQ(modem_->Stored(modem_->ModemIndex(0)).ppp_password, "from-setup") << name;
    EXPECT_EQ(PppPasswordChanged(), kCredentialsStored) << name;
    QFile key(registry_path_);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("\"PPPPWDChanged\"=dword:ffffffff\n");
  }
}

// The window needs a desktop: without one a normal start says so and ends,
// before it looks for a modem or touches the registry.
TEST_F(HeadlessExecutableTest, ANormalStartWithoutAUsableDisplayEndsWithAMessage) {
  std::vector<std::vector<std::pair<const char*, const char*>>> cases(std::begin(kDeadDisplays),
                                                                      std::end(kDeadDisplays));
  cases.push_back({});
  for (const auto& display : cases) {
    const std::string name = display.empty()
                                 ? std::string("no display")
                                 : std::string(display.back().first) + "=" + display.back().second;
    const Finished run = RunProgram({}, display);
    ASSERT_EQ(run.status, QProcess::NormalExit) << name << run.standard_error.toStdString();
    EXPECT_EQ(run.exit_code, 0) << name;
    EXPECT_TRUE(run.standard_error.contains("qbxdiag: no display can be opened"))
        << name << run.standard_error.toStdString();
    EXPECT_EQ(PppPasswordChanged(), -1) << name;
  }
}

}  // namespace
