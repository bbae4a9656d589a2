// The qbxsim executable as the utility's tests and the demo run it: as a
// child process, talking MVCP on a UDP port. Runs inside scripts/netns-run.

#include <gtest/gtest.h>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdlib>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "platform/messages.h"
#include "sim/tests/sim_test_support.h"

namespace qbxsim {
namespace {

using testing_support::Received;
using testing_support::RunUntil;
using testing_support::TestClient;

// qbxsim in a child process; stderr is collected as it comes.
class QbxsimProcess {
 public:
  explicit QbxsimProcess(const QStringList& arguments) {
    testing_support::App();
    process_.start(QBXSIM_EXECUTABLE, arguments);
  }
  ~QbxsimProcess() { Stop(); }

  // Waits for the start-up line and returns the port it names (0: none).
  std::uint16_t WaitForPort() {
    static const QRegularExpression kPort("UDP port (\\d+)");
    QRegularExpressionMatch match;
    RunUntil([&] {
      Collect();
      match = kPort.match(stderr_);
      return match.hasMatch() || process_.state() == QProcess::NotRunning;
    });
    return match.hasMatch() ? static_cast<std::uint16_t>(match.captured(1).toUInt()) : 0;
  }

  // Waits until stderr holds `count` lines that contain `text`.
  bool WaitForLog(const QString& text, int count = 1) {
    return RunUntil([&] {
      Collect();
      return stderr_.count(text) >= count;
    });
  }

  void Stop() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      process_.waitForFinished(10000);
    }
    Collect();
  }

  const QString& Stderr() const { return stderr_; }

 private:
  void Collect() { stderr_ += QString::fromLatin1(process_.readAllStandardError()); }

  QProcess process_;
  QString stderr_;
};

struct RunResult {
  int exit_code;
  QString out;
};

RunResult RunToEnd(const QStringList& arguments) {
  testing_support::App();
  QProcess process;
  process.start(QBXSIM_EXECUTABLE, arguments);
  EXPECT_TRUE(process.waitForFinished(20000));
  return {process.exitCode(),
          QString::fromLatin1(process.readAllStandardOutput() + process.readAllStandardError())};
}

TEST(QbxsimProcess, HelpNamesEveryKnob) {
  const RunResult result = RunToEnd({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option : {"--port", "--password", "--modems", "--other-models", "--seed",
                             "--drop", "--delay-ms", "--reply-mac-mismatch", "--status",
                             "--truncate", "--connect-ms", "--reboot-ms", "--state"}) {
    EXPECT_TRUE(result.out.contains(option)) << option;
  }
}

TEST(QbxsimProcess, RefusesBadOptionValues) {
  const QStringList bad[] = {
      {"--drop", "1.5"}, {"--drop", "x"},     {"--status", "16"},
      {"--modems", "0"}, {"--port", "70000"}, {"--connect-ms", "-1"},
  };
  for (const QStringList& arguments : bad) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const RunResult result = RunToEnd(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.out.contains(arguments[0])) << result.out.toStdString();
  }
}

TEST(QbxsimProcess, RefusesToServeANetworkWithRealInterfaces) {
  // The test binary runs in a namespace of its own with loopback only; an
  // empty bridge brought up in it stands for a real network card.
  if (std::system(
          "ip link add qbxsimtest0 type bridge 2>/dev/null && ip link set qbxsimtest0 up") != 0) {
    GTEST_SKIP() << "no privilege to add an interface in this namespace";
  }
  const RunResult result = RunToEnd({"--port", "0"});
  std::system("ip link del qbxsimtest0");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(result.out.contains("qbxsimtest0")) << result.out.toStdString();
}

TEST(QbxsimProcess, AnswersAndLogsEveryRequestWithoutSecrets) {
  QbxsimProcess sim(
      {"--port", "0", "--modems", "2", "--connect-ms", "0", "--password", "hunter2-device"});
  const std::uint16_t port = sim.WaitForPort();
  ASSERT_NE(port, 0) << sim.Stderr().toStdString();
  TestClient client;

  QxMVCPVarList discovery(catalogue::DiscoveryList());
  client.Send(
      BuildRequestDatagram(MVCP_CMD_DISCOVER, 0, MVCP_BROADCAST_MAC, discovery, "hunter2-device"),
      port);
  const std::vector<Received> answers = client.WaitFor(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Received& answer : answers) EXPECT_EQ(answer.from_port, port);
  ASSERT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, answers[0].bytes, discovery), 0);
  const std::string mac_text = discovery.Item(0).response_list->Member(1).value;
  const MacAddress mac = MacTextToBytes(mac_text);

  QxMVCPVarList credentials(catalogue::CredentialsList());
  credentials.Item(0).value = "dave";
  credentials.Item(1).value = "daves-ppp-secret";
  client.Send(BuildRequestDatagram(MVCP_CMD_SET, 1, mac, credentials, "hunter2-device"), port);
  ASSERT_EQ(client.WaitFor(1).size(), 1u);

  QxMVCPVarList lights(catalogue::LightList());
  client.Send(BuildRequestDatagram(MVCP_CMD_GET, 2, mac, lights, "wrong-device-password"), port);
  const std::vector<Received> refused = client.WaitFor(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(DecodeAnswer(MVCP_CMD_GET, refused[0].bytes, lights), MVCP_ERR_PASSWORD);

  ASSERT_TRUE(sim.WaitForLog("get seq=2"));
  sim.Stop();
  const QString log = sim.Stderr();
  EXPECT_TRUE(log.contains("discover seq=0 mac=FFFFFFFFFFFF ids=[] -> 2 answers"))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QString::fromStdString("set seq=1 mac=" + mac_text + " ids=[101,102]")))
      << log.toStdString();
  EXPECT_TRUE(log.contains("ids=[17,13,14,103,15,16,104,106,105] -> 1 answer, status 1"))
      << log.toStdString();
  EXPECT_FALSE(log.contains("hunter2")) << log.toStdString();
  EXPECT_FALSE(log.contains("daves-ppp-secret")) << log.toStdString();
  EXPECT_FALSE(log.contains("dave")) << log.toStdString();
}

TEST(QbxsimProcess, PasswordFileKeepsTheDevicePasswordOffTheCommandLine) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("device-password");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("from-a-file\r\n");
  file.close();
  QbxsimProcess sim({"--port", "0", "--quiet", "--password-file", path});
  const std::uint16_t port = sim.WaitForPort();
  ASSERT_NE(port, 0) << sim.Stderr().toStdString();
  TestClient client;
  for (const char* password : {"from-a-file", "pelto"}) {
    SCOPED_TRACE(password);
    QxMVCPVarList discovery(catalogue::DiscoveryList());
    client.Send(BuildRequestDatagram(MVCP_CMD_DISCOVER, 0, MVCP_BROADCAST_MAC, discovery, password),
                port);
    const std::vector<Received> answers = client.WaitFor(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, answers[0].bytes, discovery),
              std::string(password) == "pelto" ? MVCP_ERR_PASSWORD : 0);
  }
}

TEST(QbxsimProcess, StateFileKeepsWhatActionThreeStoredAcrossARestart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString state = dir.filePath("state.json");
  const QStringList arguments = {"--port", "0", "--quiet", "--state", state};
  TestClient client;
  MacAddress mac{};
  {
    QbxsimProcess sim(arguments);
    const std::uint16_t port = sim.WaitForPort();
    ASSERT_NE(port, 0) << sim.Stderr().toStdString();
    QxMVCPVarList discovery(catalogue::DiscoveryList());
    client.Send(BuildRequestDatagram(MVCP_CMD_DISCOVER, 0, MVCP_BROADCAST_MAC, discovery, "pelto"),
                port);
    const std::vector<Received> found = client.WaitFor(1);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(DecodeAnswer(MVCP_CMD_DISCOVER, found[0].bytes, discovery), 0);
    mac = MacTextToBytes(discovery.Item(0).response_list->Member(1).value);

    QxMVCPVarList credentials(catalogue::CredentialsList());
    credentials.Item(0).value = "erin";
    credentials.Item(1).value = "erins-secret";
    client.Send(BuildRequestDatagram(MVCP_CMD_SET, 1, mac, credentials, "pelto"), port);
    ASSERT_EQ(client.WaitFor(1).size(), 1u);
    QxMVCPVarList action(catalogue::ActionList());
    action.Item(0).value = "3";
    client.Send(BuildRequestDatagram(MVCP_CMD_SET, 2, mac, action, "pelto"), port);
    const std::vector<Received> stored = client.WaitFor(1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(DecodeAnswer(MVCP_CMD_SET, stored[0].bytes, action), 0);
  }
  QbxsimProcess again(arguments);
  const std::uint16_t port = again.WaitForPort();
  ASSERT_NE(port, 0) << again.Stderr().toStdString();
  QxMVCPVarList read(catalogue::CredentialsList());
  client.Send(BuildRequestDatagram(MVCP_CMD_GET, 3, mac, read, "pelto"), port);
  const std::vector<Received> answer = client.WaitFor(1);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(DecodeAnswer(MVCP_CMD_GET, answer[0].bytes, read), 0);
  EXPECT_EQ(read.Item(0).value, "erin");
  EXPECT_EQ(read.Item(1).value, "erins-secret");
}

}  // namespace
}  // namespace qbxsim
