// The qbxsim executable as the utility's tests and the demo run it: as a
// child process, talking MVCP on a UDP port. Runs inside scripts/netns-run.

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>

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
    // The tests start qbxsim with port 0, which lets the system choose a free port, so the number
    // has to come from the log. The wait also ends when the process has quit, so a failed start
    // gives 0 without waiting further.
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
    // The text is counted over the whole log since the start, so lines written before the call
    // count as well.
    return RunUntil([&] {
      Collect();
      return stderr_.count(text) >= count;
    });
  }

  void Stop() {
    // On Unix terminate sends SIGTERM, which lets the process shut down by itself; it gets 10 s
    // for that. The Collect at the end picks up what it wrote on the way out. The destructor may
    // call this a second time, and then finds the process gone and skips the wait.
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      process_.waitForFinished(10000);
    }
    Collect();
  }

  // This is the log as of the last Collect, so a check for text that must be missing belongs after
  // Stop.
  const QString& Stderr() const { return stderr_; }
  qint64 Pid() const { return process_.processId(); }

 private:
  // Each read returns just the bytes that came since the one before, hence the append. Latin-1
  // turns each byte into one character, so a read may end anywhere in the text without damage.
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
  // A run still going after 20 s, for instance one that began to serve instead of refusing its
  // options, fails here.
  EXPECT_TRUE(process.waitForFinished(20000));
  return {process.exitCode(),
          QString::fromLatin1(process.readAllStandardOutput() + process.readAllStandardError())};
}

TEST(QbxsimProcess, HelpNamesEveryKnob) {
  const RunResult result = RunToEnd({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option :
       {"--port", "--password", "--modems", "--other-models", "--seed", "--drop", "--delay-ms",
        "--reply-mac-mismatch", "--status", "--truncate", "--connect-ms", "--reboot-ms", "--state",
        "--line-file", "--line-drop-s"}) {
    EXPECT_TRUE(result.out.contains(option)) << option;
  }
}

TEST(QbxsimProcess, RefusesBadOptionValues) {
  // Each pair holds a value that is out of range or no number at all. The refusal must name the
  // option, which is the first string of the pair.
  const QStringList bad[] = {
      {"--drop", "1.5"},   {"--drop", "x"},        {"--status", "16"},     {"--modems", "0"},
      {"--port", "70000"}, {"--connect-ms", "-1"}, {"--line-drop-s", "0"}, {"--line-drop-s", "x"},
  };
  for (const QStringList& arguments : bad) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const RunResult result = RunToEnd(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.out.contains(arguments[0])) << result.out.toStdString();
  }
}

TEST(QbxsimProcess, RefusesToStartInTheMachinesOwnNetworkNamespace) {
  // A new PID namespace with its own /proc makes this test's private network
  // namespace the one of PID 1, the machine's own as qbxsim sees it; the
  // real machine's namespace is never touched.
  testing_support::App();
  QProcess process;
  process.start("unshare", {"--pid", "--fork", "--mount-proc", QBXSIM_EXECUTABLE, "--port", "0"});
  ASSERT_TRUE(process.waitForFinished(20000));
  const QString out = QString::fromLatin1(process.readAllStandardError());
  // unshare reports its own failure with exit code 1 and its name in front, while a refusal by
  // qbxsim comes through as exit code 2. That keeps a missing privilege apart from a real result.
  if (process.exitCode() == 1 && out.startsWith("unshare:")) {
    GTEST_SKIP() << "no privilege for a PID namespace: " << out.toStdString();
  }
  EXPECT_EQ(process.exitCode(), 2) << out.toStdString();
  EXPECT_TRUE(out.contains("interfaces other than loopback")) << out.toStdString();
  EXPECT_TRUE(out.contains("run qbxsim inside a private network namespace")) << out.toStdString();
  EXPECT_FALSE(out.contains("UDP port")) << out.toStdString();
}

TEST(QbxsimProcess, ServesAPrivateNamespaceThatHasInterfacesOfItsOwn) {
  // The lab's modem namespace has a TAP and a veth; an empty bridge brought
  // up in this test's private namespace stands for them.
  if (std::system(
          "ip link add qbxsimtest0 type bridge 2>/dev/null && ip link set qbxsimtest0 up") != 0) {
    GTEST_SKIP() << "no privilege to add an interface in this namespace";
  }
  QbxsimProcess sim({"--port", "0"});
  const std::uint16_t port = sim.WaitForPort();
  // The bridge is removed before the check, so that a failed start leaves no interface behind for
  // other tests.
  std::system("ip link del qbxsimtest0");
  EXPECT_NE(port, 0) << sim.Stderr().toStdString();
}

TEST(QbxsimProcess, SigusrOneDropsTheLineForLineDropSeconds) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("line");
  // A file that cannot be opened gives an empty string, which matches none of the prefixes, so the
  // waits below just try again.
  const auto line = [&] {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
  };
  // With a connect time of 0 the line comes back without training, so the time measured below is
  // that of the drop alone.
  QbxsimProcess sim(
      {"--port", "0", "--quiet", "--connect-ms", "0", "--line-file", path, "--line-drop-s", "1"});
  ASSERT_NE(sim.WaitForPort(), 0) << sim.Stderr().toStdString();
  ASSERT_TRUE(RunUntil([&] { return line().startsWith("line=up "); })) << line().toStdString();
  EXPECT_TRUE(line().endsWith(" mac=02:51:42:46:00:01\n")) << line().toStdString();

  QElapsedTimer clock;
  // The clock starts before the signal, so a drop of 1 s cannot measure as less than 1000 ms. The
  // upper limits leave 500 ms for the file to show the drop and one more second for the return.
  clock.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(sim.Pid()), SIGUSR1), 0);
  ASSERT_TRUE(RunUntil([&] { return line().startsWith("line=down down_bps=0 up_bps=0 "); }))
      << line().toStdString();
  EXPECT_LT(clock.elapsed(), 500);
  ASSERT_TRUE(RunUntil([&] { return line().startsWith("line=up "); })) << line().toStdString();
  EXPECT_GE(clock.elapsed(), 1000);
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_TRUE(sim.WaitForLog("SIGUSR1: modem 1's line drops for 1 s"));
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
  // One broadcast brings an answer from each of the two modems, both from the same port. Their
  // order does not matter: the rest of the test talks to whichever sent answers[0].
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

  // The log is judged after the last request has shown up in it and the process has ended, so the
  // checks for missing text cover the whole run.
  ASSERT_TRUE(sim.WaitForLog("get seq=2"));
  sim.Stop();
  const QString log = sim.Stderr();
  EXPECT_TRUE(log.contains("discover seq=0 mac=FFFFFFFFFFFF ids=[] -> 2 answers"))
      << log.toStdString();
  // The log gives the ids that were set, 101 and 102, and none of their values.
  EXPECT_TRUE(log.contains(QString::fromStdString("set seq=1 mac=" + mac_text + " ids=[101,102]")))
      << log.toStdString();
  EXPECT_TRUE(log.contains("ids=[17,13,14,103,15,16,104,106,105] -> 1 answer, status 1"))
      << log.toStdString();
  // The first and the last of these three look for the mere beginning of a password, so they also
  // catch one that is logged in part.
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
  // The line end must be stripped: the request below is signed with the bare text and would be
  // refused if the carriage return or newline counted as part of the password.
  file.write("from-a-file\r\n");
  file.close();
  QbxsimProcess sim({"--port", "0", "--quiet", "--password-file", path});
  const std::uint16_t port = sim.WaitForPort();
  ASSERT_NE(port, 0) << sim.Stderr().toStdString();
  TestClient client;
  // The second one is what qbxsim takes when no password option is given, as in the next test;
  // with a password file it must be refused. A refusal is an answer too, so both rounds wait for
  // one.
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
  // The address found in the first run is used in the second without a new discovery, so it must
  // stay the same across a restart.
  MacAddress mac{};
  {
    // The end of this block stops the process and waits for it, so the two runs do not use the
    // state file at the same time.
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
    // The set before this changes the running settings alone; Action 3 is what stores them. Its
    // answer is awaited and must be 0 before the process is stopped.
    action.Item(0).value = "3";
    client.Send(BuildRequestDatagram(MVCP_CMD_SET, 2, mac, action, "pelto"), port);
    const std::vector<Received> stored = client.WaitFor(1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(DecodeAnswer(MVCP_CMD_SET, stored[0].bytes, action), 0);
  }
  QbxsimProcess again(arguments);
  // Port 0 may bring a different port this time, so the new process is asked for its own.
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
